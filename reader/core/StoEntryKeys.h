// The keys of entry dictionaries and archive properties, and the texts in which they and their
// values are shown to a person: labels, display order and value formatting.
#pragma once

#include "reader/core/StoDict.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* StoFileName = "StoFileName";
inline constexpr const char* StoComment = "StoComment";
inline constexpr const char* StoFileSize = "StoFileSize";
inline constexpr const char* StoCompressedSize = "StoCompressedSize";
inline constexpr const char* StoCompressionName = "StoCompressionName";
inline constexpr const char* StoIsDirectory = "StoIsDirectory";
inline constexpr const char* StoIsResourceFork = "StoIsResourceFork";
inline constexpr const char* StoIsArchive = "StoIsArchive";
inline constexpr const char* StoIsHidden = "StoIsHidden";
inline constexpr const char* StoIsLink = "StoIsLink";
inline constexpr const char* StoIsHardLink = "StoIsHardLink";
inline constexpr const char* StoLinkDestination = "StoLinkDestination";
inline constexpr const char* StoIsCharacterDevice = "StoIsCharacterDevice";
inline constexpr const char* StoIsBlockDevice = "StoIsBlockDevice";
inline constexpr const char* StoDeviceMajor = "StoDeviceMajor";
inline constexpr const char* StoDeviceMinor = "StoDeviceMinor";
inline constexpr const char* StoIsFIFO = "StoIsFIFO";
inline constexpr const char* StoIsEncrypted = "StoIsEncrypted";
inline constexpr const char* StoIsCorrupted = "StoIsCorrupted";
inline constexpr const char* StoLastModificationDate = "StoLastModificationDate";
inline constexpr const char* StoLastAccessDate = "StoLastAccessDate";
inline constexpr const char* StoLastAttributeChangeDate = "StoLastAttributeChangeDate";
inline constexpr const char* StoLastBackupDate = "StoLastBackupDate";
inline constexpr const char* StoCreationDate = "StoCreationDate";
inline constexpr const char* StoExtendedAttributes = "StoExtendedAttributes";
inline constexpr const char* StoFileType = "StoFileType";
inline constexpr const char* StoFileCreator = "StoFileCreator";
inline constexpr const char* StoFinderFlags = "StoFinderFlags";
inline constexpr const char* StoFinderInfo = "StoFinderInfo";
inline constexpr const char* StoPosixPermissions = "StoPosixPermissions";
inline constexpr const char* StoPosixUser = "StoPosixUser";
inline constexpr const char* StoPosixGroup = "StoPosixGroup";
inline constexpr const char* StoPosixUserName = "StoPosixUserName";
inline constexpr const char* StoPosixGroupName = "StoPosixGroupName";
inline constexpr const char* StoDOSFileAttributes = "StoDOSFileAttributes";
inline constexpr const char* StoWindowsFileAttributes = "StoWindowsFileAttributes";
inline constexpr const char* StoAmigaProtectionBits = "StoAmigaProtectionBits";
inline constexpr const char* StoIndex = "StoIndex";
inline constexpr const char* StoDataOffset = "StoDataOffset";
inline constexpr const char* StoDataLength = "StoDataLength";
inline constexpr const char* StoSkipOffset = "StoSkipOffset";
inline constexpr const char* StoSkipLength = "StoSkipLength";
inline constexpr const char* StoIsSolid = "StoIsSolid";
inline constexpr const char* StoFirstSolidIndex = "StoFirstSolidIndex";
inline constexpr const char* StoFirstSolidEntry = "StoFirstSolidEntry";
inline constexpr const char* StoNextSolidIndex = "StoNextSolidIndex";
inline constexpr const char* StoNextSolidEntry = "StoNextSolidEntry";
inline constexpr const char* StoSolidObject = "StoSolidObject";
inline constexpr const char* StoSolidOffset = "StoSolidOffset";
inline constexpr const char* StoSolidLength = "StoSolidLength";

// Archive properties.
inline constexpr const char* StoArchiveName = "StoArchiveName";
inline constexpr const char* StoVolumes = "StoVolumes";
inline constexpr const char* StoDiskLabel = "StoDiskLabel";
inline constexpr const char* StoVolumeScanningFailed = "StoVolumeScanningFailed";

// Keys that belong to the resource-fork and Mac-merging code.
inline constexpr const char* StoResourceData = "StoResourceData";
inline constexpr const char* StoIsMacBinary = "StoIsMacBinary";
inline constexpr const char* StoMightBeMacBinary = "StoMightBeMacBinary";
inline constexpr const char* StoDisableMacForkExpansionKey = "StoDisableMacForkExpansionKey";

// How a dictionary is shown. Parsers derive from this and may describe their own keys.
class StoEntryDescriber {
public:
    virtual ~StoEntryDescriber() = default;

    // The key's label, or the key itself when it has none.
    virtual std::string descriptionOfKey(std::string_view key) const;
    // Keys with a rank by rank, then the others in plain string order.
    virtual std::vector<std::string> descriptiveOrderingOfKeysInDictionary(const StoDict& dict) const;
    // Nothing when the key is absent.
    virtual std::optional<std::string> descriptionOfValueInDictionary(
        const StoDict& dict, std::string_view key) const;
};

// One row per key, "label: value", with the values aligned.
std::string StoDescriptionOfEntryDictionary(const StoDict& dict, const StoEntryDescriber& describer);

// "1.23 MB" and the like, in powers of 1000.
std::string StoShortSizeDescription(int64_t size);
// The generic text of a value: dates, data, arrays and dictionaries laid out for reading.
std::string StoDescriptionOfValue(const StoValue& value);
