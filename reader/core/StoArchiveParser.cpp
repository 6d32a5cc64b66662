/*
 * Holds the state that format-specific parsing builds on: the source handle, an archive-wide
 * properties dictionary (name, volume paths, and encrypted, corrupted and solid flags), the
 * password, and a shared string source used to guess the encoding of names. Each entry dictionary
 * passed to addEntryWithDictionary is numbered, gets flags derived from its other keys, is linked
 * into its solid run through weak references, and is then handed to the delegate. Data is reached
 * either at a data or skip offset in the source, or as a slice of a solid stream that stays cached
 * while consecutive entries share the same solid object; setPassword discards that cache. The two
 * handle methods defined here return null, which the error-reporting wrapper turns into
 * StoNotSupportedError. Wrappers ending in WithoutExceptions or taking an error pointer turn
 * thrown exceptions into error codes.
 */
#include "reader/core/StoArchiveParser.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "reader/core/StoCRCHandle.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"
#include "reader/core/StoMultiHandle.h"
#include "reader/core/StoPathStrings.h"
#include "reader/core/StoPlatform.h"
#include "reader/core/StoPropertyList.h"
#include "reader/core/StoRegex.h"
#include "reader/core/StoSkipHandle.h"
#include "reader/core/StoStreamHandle.h"
#include "reader/core/StoSubHandle.h"

namespace {

const char* const finderInfoAttribute = "com.apple.FinderInfo";
const char* const finderCommentAttribute = "com.apple.metadata:kMDItemFinderComment";

// Reads four bytes with the most significant first, so 12 34 56 78 gives 0x12345678.
uint32_t bigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// A non-owning reference from one entry of a solid run to another.
struct EntryReference {
    // A weak pointer, so the first- and next-entry links between dictionaries of one solid run
    // cannot keep each other alive; a dangling link reads back as null.
    std::weak_ptr<StoDict> entry;
};

} // namespace

StoArchiveParser::StoArchiveParser()
    : stringsource_(std::make_shared<StoStringSource>())
{
}

StoArchiveParser::~StoArchiveParser() = default;

std::shared_ptr<StoHandle> StoArchiveParser::handleForEntryWithDictionary(const StoDict&, bool)
{
    // Returning null here makes the error-reporting overload give StoNotSupportedError and makes
    // linkDestinationForDictionary throw not-supported.
    return nullptr;
}

std::shared_ptr<StoHandle> StoArchiveParser::handleForSolidStreamWithObject(const StoObject&, bool)
{
    // Returning null makes subHandleFromSolidStreamForEntryWithDictionary return null and leaves
    // no stream cached.
    return nullptr;
}

// ---- set-up ----

void StoArchiveParser::setHandle(std::shared_ptr<StoHandle> handle)
{
    sourcehandle_ = std::move(handle);
    StoHandle* inner = sourcehandle_.get();
    // Looks through one level of sub-handle to its parent before testing the handle's type.
    if (auto* sub = dynamic_cast<StoSubHandle*>(inner)) inner = sub->parentHandle().get();
    // When the source is a stream handle, addEntryWithDictionary gives every entry the source
    // handle as its solid object, so all entries are chained into one solid run.
    forcesolid_ = dynamic_cast<StoStreamHandle*>(inner) != nullptr;
}

void StoArchiveParser::setName(const std::string& path)
{
    // Only the last path component is stored, so "/a/b.x" is named "b.x".
    properties_.set(StoArchiveName, StoLastPathComponent(path));
}

std::string StoArchiveParser::name() const
{
    const std::string* name = properties_.stringForKey(StoArchiveName);
    return name ? *name : std::string();
}

void StoArchiveParser::setFilename(const std::string& path)
{
    setAllFilenames({path});
}

std::string StoArchiveParser::filename() const
{
    std::vector<std::string> all = allFilenames();
    return all.empty() ? std::string() : all.front();
}

void StoArchiveParser::setAllFilenames(const std::vector<std::string>& paths)
{
    // Non-string values are never written, but allFilenames skips any it finds anyway.
    StoArray array;
    for (const std::string& path : paths)
        array.emplace_back(path);
    properties_.set(StoVolumes, std::move(array));
    // An empty list replaces the volumes but keeps the earlier name.
    if (!paths.empty()) setName(paths.front());
}

std::vector<std::string> StoArchiveParser::allFilenames() const
{
    std::vector<std::string> paths;
    if (auto array = properties_.arrayForKey(StoVolumes)) {
        for (const StoValue& value : *array)
            if (const std::string* path = value.getIf<std::string>()) paths.push_back(*path);
    }
    return paths;
}

std::string StoArchiveParser::currentFilename()
{
    // For a multi-volume source, this is the name of the volume being read right now rather than
    // the first one.
    if (auto* multi = dynamic_cast<StoMultiHandle*>(sourcehandle_.get()))
        return multi->currentHandle()->name();
    return filename();
}

void StoArchiveParser::addPropertiesFromDictionary(const StoDict& dict)
{
    // Keys already present are overwritten.
    for (const auto& [key, value] : dict)
        properties_.set(key, value);
}

// ---- passwords and encodings ----

std::string StoArchiveParser::password()
{
    // The delegate is asked only while no password is set and is expected to call setPassword. A
    // set empty string counts as known, so it is not asked again; if it sets nothing, the empty
    // string is returned.
    if (!password_ && delegate_) delegate_->archiveParserNeedsPassword(*this);
    return password_.value_or(std::string());
}

void StoArchiveParser::setPassword(std::optional<std::string> password)
{
    // Passing nullopt makes the next password() call ask the delegate again.
    password_ = std::move(password);
    // The open solid stream was decrypted with the old password.
    currsolidobj_.reset();
    // Dropping the cached stream forces the next solid read to reopen it with the new password.
    currsolidhandle_.reset();
}

std::string StoArchiveParser::passwordEncodingName()
{
    // An explicitly set password encoding overrides the encoding used for names.
    return passwordencodingname_ ? *passwordencodingname_ : encodingName();
}

StoData StoArchiveParser::encodedPassword()
{
    // Set on every call, before the password is read or converted.
    caresaboutpasswordencoding_ = true;
    std::string text = password();
    // If the password cannot be converted to that encoding, the result is empty data.
    return StoString::dataForString(text, passwordEncodingName()).value_or(StoData());
}

StoData StoArchiveParser::encodedCStringPassword()
{
    std::vector<uint8_t> bytes = encodedPassword().bytes();
    // Adds exactly one NUL terminator, so a two-byte password becomes three bytes ending in 00.
    bytes.push_back(0);
    return StoData(std::move(bytes));
}

// ---- names ----

StoStringRef StoArchiveParser::StoStringWithString(std::string string)
{
    return StoString::StoStringWithString(std::move(string));
}

StoStringRef StoArchiveParser::StoStringWithData(const StoData& data)
{
    // Without an encoding name, bytes are analysed through stringsource_, shared by every name of
    // this parser; the overloads that take a name decode with it directly.
    return StoString::analyzedStoStringWithData(data, stringsource_);
}

StoStringRef StoArchiveParser::StoStringWithBytes(const void* bytes, int32_t length)
{
    // A negative length is clamped to zero, giving an empty string.
    return StoStringWithData(StoData(bytes, static_cast<size_t>(std::max(length, 0))));
}

StoStringRef StoArchiveParser::StoStringWithCString(const char* string)
{
    // strlen stops at the first NUL and leaves it out.
    return StoStringWithBytes(string, static_cast<int32_t>(std::strlen(string)));
}

StoStringRef StoArchiveParser::StoStringWithData(const StoData& data, const std::string& encodingName)
{
    return StoString::decodedStoStringWithData(data, encodingName);
}

StoStringRef StoArchiveParser::StoStringWithBytes(
    const void* bytes, int32_t length, const std::string& encodingName)
{
    return StoStringWithData(StoData(bytes, static_cast<size_t>(std::max(length, 0))), encodingName);
}

StoStringRef StoArchiveParser::StoStringWithCString(const char* string, const std::string& encodingName)
{
    return StoStringWithBytes(string, static_cast<int32_t>(std::strlen(string)), encodingName);
}

StoPathRef StoArchiveParser::emptyPath()
{
    return StoPath::emptyPath();
}

StoPathRef StoArchiveParser::StoPathWithString(const std::string& string)
{
    return StoPath::separatedPathWithString(string);
}

StoPathRef StoArchiveParser::StoPathWithUnseparatedString(const std::string& string)
{
    return StoPath::pathWithString(string);
}

StoPathRef StoArchiveParser::StoPathWithData(const StoData& data, const char* separators)
{
    return StoPath::analyzedPathWithData(data, stringsource_, separators);
}

StoPathRef StoArchiveParser::StoPathWithBytes(const void* bytes, int32_t length, const char* separators)
{
    return StoPathWithData(StoData(bytes, static_cast<size_t>(std::max(length, 0))), separators);
}

StoPathRef StoArchiveParser::StoPathWithCString(const char* string, const char* separators)
{
    return StoPathWithBytes(string, static_cast<int32_t>(std::strlen(string)), separators);
}

StoPathRef StoArchiveParser::StoPathWithData(
    const StoData& data, const std::string& encodingName, const char* separators)
{
    return StoPath::decodedPathWithData(data, encodingName, separators);
}

StoPathRef StoArchiveParser::StoPathWithBytes(
    const void* bytes, int32_t length, const std::string& encodingName, const char* separators)
{
    return StoPathWithData(
        StoData(bytes, static_cast<size_t>(std::max(length, 0))), encodingName, separators);
}

StoPathRef StoArchiveParser::StoPathWithCString(
    const char* string, const std::string& encodingName, const char* separators)
{
    return StoPathWithBytes(string, static_cast<int32_t>(std::strlen(string)), encodingName, separators);
}

// ---- entries ----

bool StoArchiveParser::shouldKeepParsing()
{
    // With no delegate, parsing never stops and shouldstop_ is not consulted.
    if (!delegate_) return true;
    if (shouldstop_) return false;
    // Once the delegate says stop, the answer sticks and the delegate is not asked again;
    // parseWithoutExceptions then reports StoBreakError.
    shouldstop_ = delegate_->archiveParsingShouldStop(*this);
    return !shouldstop_;
}

void StoArchiveParser::reportInterestingFileWithReason(const std::string& reason)
{
    // The reason is prefixed with the format name and ": ".
    if (delegate_) delegate_->archiveParserFindsFileInterestingForReason(*this, formatName() + ": " + reason);
}

// Flags every entry gets from its other keys, before it reaches the delegate.
void StoArchiveParser::deriveFlags(StoDict& dict)
{
    // Archive-wide flags are raised as soon as any entry carries them and are never cleared here.
    if (dict.boolForKey(StoIsEncrypted)) properties_.set(StoIsEncrypted, true);
    if (dict.boolForKey(StoIsCorrupted)) properties_.set(StoIsCorrupted, true);
    if (dict.contains(StoLinkDestination)) dict.set(StoIsLink, true);

    if (auto mode = dict.int64ForKey(StoPosixPermissions)) {
        // Masks the file-type bits of a POSIX mode: 0xA1FF masks to 0xA000, a symbolic link.
        // Directory and regular-file types fall through to default and add no flag.
        switch (*mode & 0xF000) {
        case 0x1000:
            dict.set(StoIsFIFO, true);
            break;
        case 0x2000:
            dict.set(StoIsCharacterDevice, true);
            break;
        case 0x6000:
            dict.set(StoIsBlockDevice, true);
            break;
        case 0xA000:
            dict.set(StoIsLink, true);
            break;
        default:
            break;
        }
    }

    auto attributes = dict.int64ForKey(StoDOSFileAttributes);
    // DOS attributes take precedence; Windows attributes are read only when no DOS value exists.
    if (!attributes) attributes = dict.int64ForKey(StoWindowsFileAttributes);
    // Bit value 2 marks the entry hidden, so attributes 0x22 set StoIsHidden.
    if (attributes && (*attributes & 2)) dict.set(StoIsHidden, true);

    if (auto xattrs = dict.dictForKey(StoExtendedAttributes)) {
        // Finder info taken from extended attributes replaces any StoFinderInfo already in the
        // entry.
        if (const StoData* info = xattrs->dataForKey(finderInfoAttribute)) dict.set(StoFinderInfo, *info);
        const StoData* comment = xattrs->dataForKey(finderCommentAttribute);
        // A comment from the extended attribute is used only when the entry has none, and only if
        // it decodes as a property-list string.
        if (comment && !dict.contains(StoComment)) {
            if (auto text = StoPropertyListStringValue(*comment))
                dict.set(StoComment, StoStringWithString(*text));
        }
    }

    const StoData* info = dict.dataForKey(StoFinderInfo);
    // Needs at least ten bytes: type in bytes 0–3, creator in 4–7 (skipped for directories) and
    // flags in 8–9, all big-endian. Zero values are not stored.
    if (info && info->size() >= 10) {
        StoData finder = *info;
        if (!dict.boolForKey(StoIsDirectory)) {
            if (uint32_t type = bigEndian32(finder.data())) dict.set(StoFileType, static_cast<int64_t>(type));
            if (uint32_t creator = bigEndian32(finder.data() + 4))
                dict.set(StoFileCreator, static_cast<int64_t>(creator));
        }
        // Bytes 01 00 at offsets 8 and 9 give flags 256.
        if (int flags = (finder[8] << 8) | finder[9]) dict.set(StoFinderFlags, static_cast<int64_t>(flags));
    }
}

void StoArchiveParser::chainSolidEntry(const std::shared_ptr<StoDict>& dict)
{
    StoObject solid = dict->objectForKey(StoSolidObject);
    // An entry without a solid object ends the current run, so the next solid entry starts a new
    // one.
    if (!solid) {
        parsersolidobj_.reset();
        firstsoliddict_.reset();
        prevsoliddict_.reset();
        return;
    }
    // For entries 3, 4 and 5 sharing one object: 3 starts the run; 4 gets StoIsSolid and first
    // index 3, and 3 gets next index 4; 5 gets first index 3, and 4 gets next index 5. The first
    // entry of a run is not marked solid here.
    if (solid == parsersolidobj_ && firstsoliddict_ && prevsoliddict_) {
        dict->set(StoIsSolid, true);
        dict->set(StoFirstSolidIndex, firstsoliddict_->int64ForKey(StoIndex).value_or(0));
        dict->set(StoFirstSolidEntry, referenceToEntry(firstsoliddict_));
        prevsoliddict_->set(StoNextSolidIndex, dict->int64ForKey(StoIndex).value_or(0));
        prevsoliddict_->set(StoNextSolidEntry, referenceToEntry(dict));
    } else {
        parsersolidobj_ = solid;
        firstsoliddict_ = dict;
    }
    prevsoliddict_ = dict;
}

void StoArchiveParser::addEntryWithDictionary(const std::shared_ptr<StoDict>& dict, bool retainPosition)
{
    // A stopped parse drops the entry before it takes an index, so indexes stay consecutive.
    if (!shouldKeepParsing()) return;
    dict->set(StoIndex, static_cast<int64_t>(currindex_++));
    deriveFlags(*dict);
    // The forced solid object must be set before chainSolidEntry, which reads it.
    if (forcesolid_) dict->set(StoSolidObject, StoValue::object(sourcehandle_));
    chainSolidEntry(dict);
    if (dict->boolForKey(StoIsSolid)) properties_.set(StoIsSolid, true);

    if (!delegate_) return;
    // The source offset is saved and restored around the delegate call, so parsing resumes where
    // it was even if the delegate reads through the same handle.
    if (retainPosition && sourcehandle_) {
        int64_t position = sourcehandle_->offsetInFile();
        delegate_->archiveParserFoundEntryWithDictionary(*this, dict);
        sourcehandle_->seekToFileOffset(position);
    } else {
        delegate_->archiveParserFoundEntryWithDictionary(*this, dict);
    }
}

StoValue StoArchiveParser::referenceToEntry(const std::shared_ptr<StoDict>& entry)
{
    return StoValue::object(std::make_shared<EntryReference>(EntryReference {entry}));
}

std::shared_ptr<StoDict> StoArchiveParser::entryForReference(const StoDict& dict, const std::string& key)
{
    // Assumes the object under `key` is an EntryReference, as stored by referenceToEntry; a
    // missing key or a freed entry yields null.
    auto reference = std::static_pointer_cast<EntryReference>(dict.objectForKey(key));
    return reference ? reference->entry.lock() : nullptr;
}

// ---- handles ----

std::shared_ptr<StoHandle> StoArchiveParser::handleAtDataOffsetForDictionary(const StoDict& dict)
{
    std::shared_ptr<StoHandle> handle;
    std::optional<int64_t> length;
    // A skip offset takes precedence and is measured in the skip handle's coordinates rather than
    // the source's.
    if (auto skip = dict.int64ForKey(StoSkipOffset)) {
        handle = skipHandle();
        handle->seekToFileOffset(*skip);
        length = dict.int64ForKey(StoSkipLength);
    } else {
        handle = sourcehandle_;
        // A missing data offset means offset 0.
        handle->seekToFileOffset(dict.int64ForKey(StoDataOffset).value_or(0));
        length = dict.int64ForKey(StoDataLength);
    }
    // With a length, a sub-handle of that length from the current position is returned; without
    // one, the positioned handle itself, which reads to its end.
    if (length) return handle->nonCopiedSubHandleOfLength(*length);
    return handle;
}

std::shared_ptr<StoSkipHandle> StoArchiveParser::skipHandle()
{
    // Created on first use and then reused, always over the current source handle.
    if (!skiphandle_) skiphandle_ = std::make_shared<StoSkipHandle>(sourcehandle_);
    return skiphandle_;
}

std::shared_ptr<StoHandle> StoArchiveParser::zeroLengthHandleWithChecksum(bool checksum)
{
    std::shared_ptr<StoHandle> empty = StoMemoryHandle::memoryHandleForReadingData(StoData());
    if (!checksum) return empty;
    // The empty handle is wrapped in an IEEE CRC-32 handle so callers asking for a checksum get
    // one.
    return StoCRCHandle::IEEECRC32HandleWithHandle(empty, 0, 0, false);
}

std::shared_ptr<StoHandle> StoArchiveParser::subHandleFromSolidStreamForEntryWithDictionary(
    const StoDict& dict)
{
    StoObject solid = dict.objectForKey(StoSolidObject);
    // The stream is reopened only when this entry's solid object differs from the cached one; an
    // entry without one discards the cache.
    if (!solid || solid != currsolidobj_) {
        currsolidobj_.reset();
        // Both are cleared before reopening, so a failed open leaves nothing stale cached.
        currsolidhandle_.reset();
        currsolidhandle_ = handleForSolidStreamWithObject(solid, true);
        if (currsolidhandle_) currsolidobj_ = solid;
    }
    if (!currsolidhandle_) return nullptr;
    // The slice starts at the entry's solid offset (default 0), and its length defaults to
    // StoUnknownSize.
    return currsolidhandle_->nonCopiedSubHandleFrom(dict.int64ForKey(StoSolidOffset).value_or(0),
        dict.int64ForKey(StoSolidLength).value_or(StoUnknownSize));
}

std::vector<std::shared_ptr<StoHandle>> StoArchiveParser::volumes()
{
    if (auto* multi = dynamic_cast<StoMultiHandle*>(sourcehandle_.get())) return multi->handles();
    return {};
}

int64_t StoArchiveParser::offsetForVolume(int volume, int64_t offset)
{
    std::vector<std::shared_ptr<StoHandle>> all = volumes();
    // Turns a volume-relative offset into an absolute one by adding the sizes of the earlier
    // volumes: volume 2 at offset 100, after volumes of 1000 and 1500 bytes, gives 2600. A volume
    // past the last adds every size.
    if (all.empty() || volume <= 0) return offset;
    for (int i = 0; i < volume && i < static_cast<int>(all.size()); i++)
        offset += all[i]->fileSize();
    return offset;
}

// ---- queries ----

bool StoArchiveParser::testChecksum()
{
    if (!hasChecksum()) return true;
    // Seeking to the end reads the remaining data, so the checksum covers the whole source.
    sourcehandle_->seekToEndOfFile();
    return sourcehandle_->isChecksumCorrect();
}

int StoArchiveParser::testChecksumWithoutExceptions()
{
    try {
        // A wrong checksum becomes StoChecksumError; any thrown exception becomes its parsed code.
        return testChecksum() ? StoNoError : StoChecksumError;
    } catch (...) {
        return StoException::parseException(std::current_exception());
    }
}

StoStringRef StoArchiveParser::linkDestinationForDictionary(const StoDict& dict)
{
    if (!dict.boolForKey(StoIsLink)) return nullptr;
    // A stored destination is preferred; otherwise the entry's own data is read in full, checked,
    // and decoded through the shared string source.
    if (auto destination = dict.StoStringForKey(StoLinkDestination)) return destination;
    std::shared_ptr<StoHandle> handle = handleForEntryWithDictionary(dict, true);
    if (!handle) StoException::raiseNotSupportedException();
    StoData bytes = handle->remainingFileContents();
    if (handle->hasChecksum() && !handle->isChecksumCorrect()) StoException::raiseChecksumException();
    return StoStringWithData(bytes);
}

StoStringRef StoArchiveParser::linkDestinationForDictionary(const StoDict& dict, int* error)
{
    return StoCallReturningError(error, [&] { return linkDestinationForDictionary(dict); });
}

std::shared_ptr<const StoDict> StoArchiveParser::extendedAttributesForDictionary(const StoDict& dict)
{
    std::shared_ptr<const StoDict> attributes = dict.dictForKey(StoExtendedAttributes);
    // Attributes that already contain Finder info are returned unchanged.
    if (attributes && attributes->contains(finderInfoAttribute)) return attributes;
    std::optional<StoData> finderInfo = finderInfoForDictionary(dict);
    if (!finderInfo) return attributes;
    // Synthesised Finder info goes into a copy, so the entry's own attribute dictionary is never
    // modified.
    auto completed = std::make_shared<StoDict>(attributes ? *attributes : StoDict());
    completed->set(finderInfoAttribute, *finderInfo);
    return completed;
}

std::optional<StoData> StoArchiveParser::finderInfoForDictionary(const StoDict& dict)
{
    if (const StoData* explicitInfo = dict.dataForKey(StoFinderInfo)) {
        // Shorter Finder info is zero-padded to 32 bytes; longer data is kept whole.
        if (explicitInfo->size() >= 32) return *explicitInfo;
        std::vector<uint8_t> padded = explicitInfo->bytes();
        padded.resize(32, 0);
        return StoData(std::move(padded));
    }
    std::vector<uint8_t> info(32, 0);
    auto putBigEndian = [&](size_t at, uint64_t value, int width) {
        for (int i = 0; i < width; i++)
            info[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    };
    if (!dict.boolForKey(StoIsDirectory)) {
        putBigEndian(0, dict.uint64ForKey(StoFileType).value_or(0), 4);
        putBigEndian(4, dict.uint64ForKey(StoFileCreator).value_or(0), 4);
    }
    // Flags 0x0100 become bytes 01 00 at offsets 8 and 9.
    putBigEndian(8, dict.uint64ForKey(StoFinderFlags).value_or(0), 2);
    // With no type, creator or flags, there is no Finder info and the result is nullopt.
    if (std::all_of(info.begin(), info.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
    return StoData(std::move(info));
}

int StoArchiveParser::parseWithoutExceptions()
{
    try {
        parse();
    } catch (...) {
        return StoException::parseException(std::current_exception());
    }
    // Reports StoBreakError whenever the delegate stopped parsing, even though no exception was
    // thrown.
    return shouldstop_ ? StoBreakError : StoNoError;
}

std::shared_ptr<StoHandle> StoArchiveParser::handleForEntryWithDictionary(
    const StoDict& dict, bool wantChecksum, int* error)
{
    std::shared_ptr<StoHandle> handle
        = StoCallReturningError(error, [&] { return handleForEntryWithDictionary(dict, wantChecksum); });
    // A null handle with no error recorded is reported as StoNotSupportedError, but only when an
    // error pointer is given.
    if (!handle && error && *error == StoNoError) *error = StoNotSupportedError;
    return handle;
}

// ---- volumes ----

std::vector<std::string> StoArchiveParser::scanForVolumesWithFilename(
    const std::string& filename, StoRegex& regex, const std::optional<std::string>& firstFileExtension)
{
    size_t slash = filename.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : filename.substr(0, slash);
    // A file in the root directory would otherwise get an empty directory, which is read as the
    // current directory.
    if (slash == 0) directory = "/";
    auto names = StoPlatform::contentsOfDirectoryAtPath(directory.empty() ? "." : directory);
    // An unreadable directory yields no volumes.
    if (!names) return {};

    std::vector<std::string> paths;
    for (const std::string& entry : *names) {
        std::string path = StoJoinPath(directory, entry);
        // The regex is matched against the joined path, not the bare name.
        if (regex.matchesString(path)) paths.push_back(path);
    }
    auto endsWithExtension = [&](const std::string& path) {
        const std::string& ext = *firstFileExtension;
        return path.size() >= ext.size()
            && strcasecmp(path.c_str() + path.size() - ext.size(), ext.c_str()) == 0;
    };
    // Paths ending in the first-file extension, compared case-insensitively, sort first, and the
    // rest follow in case-insensitive order; with extension ".x", "a.2", "a.x", "a.1" become
    // "a.x", "a.1", "a.2".
    std::sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
        if (firstFileExtension) {
            bool aFirst = endsWithExtension(a), bFirst = endsWithExtension(b);
            if (aFirst != bFirst) return aFirst;
        }
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    return paths;
}
