// Zip and zip64 archives: the central directory (or, without one, the chain of local headers)
// becomes entry dictionaries, and each entry's stored bytes become a stream through the
// entry's decryption, decompressor and CRC or authentication check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reader/core/StoMacArchiveParser.h"

class StoZipReader;
struct StoZipLegacyNames;

inline constexpr const char* ZipExtractVersion = "ZipExtractVersion";
inline constexpr const char* ZipFlags = "ZipFlags";
inline constexpr const char* ZipCompressionMethod = "ZipCompressionMethod";
inline constexpr const char* ZipCRC32 = "ZipCRC32";
inline constexpr const char* ZipLocalDate = "ZipLocalDate";
inline constexpr const char* ZipFileAttributes = "ZipFileAttributes";
inline constexpr const char* ZipOS = "ZipOS";
inline constexpr const char* ZipOSName = "ZipOSName";
inline constexpr const char* ZipRegularFilename = "ZipRegularFilename";
inline constexpr const char* Zip64 = "Zip64";
inline constexpr const char* MacOSBackupDate = "MacOSBackupDate";
inline constexpr const char* WinZipAESVersion = "WinZipAESVersion";
inline constexpr const char* WinZipAESVendor = "WinZipAESVendor";
inline constexpr const char* WinZipAESKeySize = "WinZipAESKeySize";
inline constexpr const char* WinZipAESCompressionMethod = "WinZipAESCompressionMethod";

// What a central or local header says about one entry, gathered before it becomes a dictionary.
struct StoZipEntryFields {
    int system = -1; // host system, -1 when unknown
    int extractVersion = 0;
    int flags = 0;
    int compressionMethod = 0;
    uint32_t date = 0;
    uint32_t crc = 0;
    uint32_t localDate = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint32_t extendedFileAttributes = 0xFFFFFFFF; // all ones when unknown
    std::shared_ptr<StoDict> extraDictionary;
    int64_t dataOffset = 0;
    std::optional<StoData> nameData;
    std::optional<StoData> commentData;
    bool isLastEntry = false;
};

class StoZipParser : public StoMacArchiveParser {
public:
    static int requiredHeaderSize() { return 8; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);
    static std::optional<std::vector<std::string>> volumesForHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);

    std::string formatName() override { return "Zip"; }
    void parseWithSeparateMacForks() override;
    std::shared_ptr<StoHandle> rawHandleForEntryWithDictionary(
        const StoDict& dict, bool wantChecksum) override;

    // Offsets of the end-of-central-directory record and of the zip64 locator (-1 for none).
    void parseWithCentralDirectoryAtOffset(int64_t centralOffset, int64_t zip64Offset);
    void parseWithoutCentralDirectory();
    // Reads the data descriptor behind the entry whose data starts at the handle's position,
    // leaving the handle after it. Any pointer may be null.
    void findEndOfStreamMarkerWithZip64Flag(
        bool zip64, uint64_t* uncompressedSize, uint64_t* compressedSize, uint32_t* crc);
    void findNextEntry();
    void addZipEntryWithSystem(StoZipEntryFields fields);

    // The handle stands at the first field and is left after the area. Size pointers may be null.
    std::shared_ptr<StoDict> parseZipExtraWithLength(
        int length, const StoData& nameData, uint64_t* uncompressedSize, uint64_t* compressedSize);
    std::shared_ptr<StoDict> parseZipExtraWithBytes(const uint8_t* bytes, int length, const StoData& nameData,
        uint64_t* uncompressedSize, uint64_t* compressedSize);
    // The input itself for stored data; null for a method without a decoder.
    std::shared_ptr<StoHandle> decompressionHandleWithHandle(
        std::shared_ptr<StoHandle> handle, int method, int flags, int64_t size);

protected:
    // An empty file entry may be a directory without its final "/"; the next name tells.
    void rememberEntry(std::shared_ptr<StoDict> dict, StoData name);
    void addRemeberedEntryAndForget();

private:
    bool parseCentralEntry(
        StoZipReader& directory, StoZipReader& locals, int64_t& position, bool isLastEntry);
    // Reads the central header at `position` and moves past it; false when there is none.
    bool readCentralHeader(StoZipReader& directory, int64_t& position, StoZipEntryFields& fields,
        int64_t& localOffset, int64_t& disk);
    int64_t localHeaderStart(StoZipReader& locals, int64_t localOffset, int64_t disk);
    static bool hasSignatureAt(StoZipReader& reader, int64_t offset, uint32_t signature);
    void findShiftedDirectory(StoZipReader& directory, StoZipReader& locals, int64_t endOffset, uint64_t size,
        uint64_t count, int64_t& position);
    bool shiftedEntriesFit(
        StoZipReader& directory, StoZipReader& locals, int64_t position, int64_t endOffset, uint64_t count);
    void readMacintoshField(const uint8_t* bytes, int size, StoDict& dict);
    std::shared_ptr<StoDict> parseLocalExtra(const uint8_t* bytes, int length, const StoData& nameData,
        uint64_t* uncompressedSize, uint64_t* compressedSize);
    StoPathRef pathForName(const StoData& name, int system, int flags);
    std::shared_ptr<StoHandle> decryptionHandle(
        const StoDict& dict, std::shared_ptr<StoHandle> handle, int& method, bool& authenticated);
    uint16_t defaultPermissions();
    StoDate dateForMSDOSDateTime(uint32_t date);

    std::shared_ptr<StoDict> prevdict_;
    std::optional<StoData> prevname_;
    std::shared_ptr<StoZipLegacyNames> legacynames_;
    std::optional<uint16_t> defaultpermissions_;
    int64_t localshift_ = 0;
    bool walkedentry_ = false;
    std::optional<std::pair<uint32_t, StoDate>> lastdate_;
};
