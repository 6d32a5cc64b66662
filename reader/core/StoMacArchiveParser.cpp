/*
 * Turns the Mac fork carriers that a format's entries may contain into fork entries of the files
 * they belong to. Each entry a format adds passes through addEntryWithDictionary. Directories
 * update a stack of enclosing directories, MacBinary files split into data- and resource-fork
 * entries, and "._" AppleDouble companions become resource-fork entries named after their target.
 * A companion whose target is not yet known is queued until the next entry or the end of parse().
 * Fork entries carry the original dictionary plus an offset and length, which
 * handleForEntryWithDictionary turns into a window over the original's data or over bytes or a
 * stream cached during the hand-off.
 */
#include "reader/core/StoMacArchiveParser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "reader/core/StoAppleDouble.h"
#include "reader/core/StoCRC.h"
#include "reader/core/StoDate.h"
#include "reader/core/StoException.h"
#include "reader/core/StoLocalizedString.h"
#include "reader/core/StoMemoryHandle.h"
#include "reader/core/StoStreamHandle.h"

namespace {

// AppleDouble files are read whole into memory; anything larger is left as it is.
constexpr int64_t largestAppleDoubleSize = 0x1010000;
constexpr int macBinaryHeaderSize = 128;
// The name follows its length byte at offset 1 and fills bytes 2 to 64.
constexpr int longestMacBinaryName = 63;
constexpr const char* utf8 = "UTF-8";
constexpr const char* macOSXFolder = "__MACOSX";

uint32_t bigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t bigEndian16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// MacBinary pads every part to whole 128-byte blocks.
int64_t padded(int64_t size)
{
    // Rounds up to a multiple of 128: 200 gives 256, 128 stays 128 and 0 stays 0.
    return (size + 127) & ~int64_t(127);
}

bool allZero(const uint8_t* bytes, int count)
{
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

// The XMODEM CRC: polynomial 0x1021, initial 0, most significant bit first.
uint16_t macBinaryCRC(const uint8_t* bytes, int count)
{
    // The table routine's result is byte-swapped before it is compared with the big-endian value
    // stored at offset 124.
    return uint16_t(StoSwapBytes16(int(StoCRCOfBytes(0, bytes, count, StoCCITTCRC16Table))));
}

StoDict attributeDictionary(const StoExtendedAttributeDictionary& attributes)
{
    // Copies each name and value pair as is; callers pass only non-empty attribute sets.
    StoDict dict;
    for (const auto& [name, value] : attributes)
        dict.set(name, value);
    return dict;
}

void removeKeys(StoDict& dict, std::initializer_list<const char*> keys)
{
    for (const char* key : keys)
        dict.remove(key);
}

// "__MACOSX/a/._x" and "a/._x" both belong to "a/x".
StoPathRef companionTargetName(const StoPath& name, const std::string& lastComponent)
{
    // For "__MACOSX/a/._x" the parent is "__MACOSX/a". The folder is stripped to give "a", and the
    // name minus its "._" gives "a/x".
    StoPathRef parent = name.pathByDeletingLastPathComponentWithEncodingName(utf8);
    // Only a leading __MACOSX is removed; one deeper in the path stays.
    if (parent->firstPathComponentWithEncodingName(utf8) == macOSXFolder)
        parent = parent->pathByDeletingFirstPathComponentWithEncodingName(utf8);
    return parent->pathByAppendingStoStringComponent(StoString(lastComponent.substr(2)));
}

[[noreturn]] void raiseAppleDoubleFailure()
{
    throw StoException(StoExceptionName::Sto, "Failed to read AppleDouble format", StoIllegalDataError);
}

// Where a MacBinary file keeps its forks, from its header.
struct MacBinaryLayout {
    int64_t dataOffset;
    int64_t dataLength;
    int64_t resourceOffset;
    int64_t resourceLength;
};

MacBinaryLayout macBinaryLayout(const uint8_t* header)
{
    MacBinaryLayout layout;
    // Both fork lengths are stored big-endian at offsets 83 and 87.
    layout.dataLength = bigEndian32(header + 83);
    layout.resourceLength = bigEndian32(header + 87);
    // The data fork follows the header and a padded secondary header whose length sits at 120.
    // With a length of 0 and a data length of 300, data starts at 128 and the resource fork at 128
    // + 384 = 512.
    layout.dataOffset = macBinaryHeaderSize + padded(bigEndian16(header + 120));
    layout.resourceOffset = layout.dataOffset + padded(layout.dataLength);
    return layout;
}

// A header whose forks reach past the entry's end describes some other file.
bool layoutFits(const MacBinaryLayout& layout, int64_t size)
{
    // An unknown size cannot be checked, so the layout is accepted.
    if (size == StoUnknownSize) return true;
    // An empty fork is not checked, since its offset is never read.
    if (layout.dataLength && layout.dataOffset + layout.dataLength > size) return false;
    if (layout.resourceLength && layout.resourceOffset + layout.resourceLength > size) return false;
    return true;
}

} // namespace

// ---- overridables ----

std::shared_ptr<StoHandle> StoMacArchiveParser::rawHandleForEntryWithDictionary(const StoDict&, bool)
{
    // Without an override, AppleDouble candidates fall back to plain entries, MacBinary candidates
    // are rejected and entries that are not forks open to null.
    return nullptr;
}

void StoMacArchiveParser::inspectEntryDictionary(StoDict&) { }

// ---- passing entries ----

void StoMacArchiveParser::parse()
{
    parseWithSeparateMacForks();
    // A companion still queued after the format's last entry would otherwise never be delivered.
    if (queueddittoentry_) addQueuedDittoDictionaryAndRetainPosition(false);
}

void StoMacArchiveParser::addEntryWithDictionary(const std::shared_ptr<StoDict>& dict, bool retainPosition)
{
    if (retainPosition) StoException::raiseNotSupportedException();
    // With expansion disabled, known MacBinary files are only marked as archives and every entry
    // passes unchanged.
    if (properties().boolForKey(StoDisableMacForkExpansionKey)) {
        if (dict->boolForKey(StoIsMacBinary)) dict->set(StoIsArchive, true);
        StoArchiveParser::addEntryWithDictionary(dict, false);
        return;
    }

    StoPathRef name = dict->pathForKey(StoFileName);
    bool isdir = dict->boolForKey(StoIsDirectory);

    // The queued companion is settled before this entry. If this entry is its target, the fork
    // takes this entry's exact name and directory flag and goes out first. Otherwise it goes out
    // under its derived name.
    if (queueddittoentry_) {
        StoPathRef queuedName = queueddittoentry_->pathForKey(StoFileName);
        if (name && queuedName && queuedName->isCanonicallyEqual(*name))
            addQueuedDittoDictionaryWithName(name, isdir, false);
        else
            addQueuedDittoDictionaryAndRetainPosition(false);
    }

    if (isdir) {
        // Directories inside __MACOSX are dropped entirely, not just left off the stack.
        if (name && name->firstPathComponentWithEncodingName(utf8) == macOSXFolder) return;
        if (name) {
            // Popping to this directory's ancestors before pushing keeps each stack element a
            // canonical prefix of the one above it.
            popDittoDirectoryStackUntilCanonicalPrefixFor(*name);
            pushDittoDirectory(name);
        }
    } else {
        // MacBinary is tried before AppleDouble; whichever consumes the entry ends the call here,
        // so the entry itself is not handed on.
        if (parseMacBinaryWithDictionary(dict, name)) return;
        if (parseAppleDoubleWithDictionary(dict, name)) return;
    }

    // Only entries handed on as themselves become the previous name a following companion can
    // match.
    previousname_ = name;
    StoArchiveParser::addEntryWithDictionary(dict, false);
}

// ---- AppleDouble ----

bool StoMacArchiveParser::parseAppleDoubleWithDictionary(
    const std::shared_ptr<StoDict>& dict, const StoPathRef& name)
{
    if (!name || !name->canDecodeWithEncodingName(utf8)) return false;
    std::optional<int64_t> size = dict->int64ForKey(StoFileSize);
    // A missing, negative or oversized size leaves the entry as an ordinary file.
    if (!size || *size < 0 || *size > largestAppleDoubleSize) return false;
    std::string last = name->lastPathComponentWithEncodingName(utf8);
    // A bare "._" names no file to attach a fork to.
    if (!last.starts_with("._") || last.size() == 2) return false;

    StoPathRef forkName = companionTargetName(*name, last);

    bool matched = false, directoryFork = false;
    // The previous entry's own path object is reused, so the fork carries exactly the spelling its
    // target was delivered with.
    if (previousname_ && previousname_->isCanonicallyEqual(*forkName, utf8)) {
        forkName = previousname_;
        matched = true;
    }
    // The stack is first trimmed to the target's ancestors. If the target itself is then on top,
    // the companion belongs to that directory.
    popDittoDirectoryStackUntilCanonicalPrefixFor(*forkName);
    if (StoPathRef top = topOfDittoDirectoryStack(); top && top->isCanonicallyEqual(*forkName)) {
        forkName = top;
        matched = directoryFork = true;
    }

    // Only reading and parsing fall back to the plain entry: an exception from the delegate
    // during the hand-off must not deliver the entry a second time.
    StoData contents;
    std::shared_ptr<StoDict> fork;
    try {
        std::shared_ptr<StoHandle> fh = rawHandleForEntryWithDictionary(*dict, true);
        if (!fh) raiseAppleDoubleFailure();
        // One byte beyond the limit is requested, so data longer than the size check allowed is
        // detected: 0x1010001 bytes read fails.
        contents = fh->readDataOfLengthAtMost(int32_t(largestAppleDoubleSize + 1));
        if (int64_t(contents.size()) > largestAppleDoubleSize) raiseAppleDoubleFailure();
        // Damaged bytes would otherwise become a fork that no later check can catch.
        if (fh->hasChecksum() && !fh->isChecksumCorrect()) StoException::raiseChecksumException();
        fork = appleDoubleForkDictionary(dict, contents, forkName, directoryFork);
    } catch (const std::exception&) {
        // The three-argument form goes straight to the parser base, so the failed companion is
        // delivered once as a plain file and not examined again. Whatever bytes were read are
        // offered with it.
        addEntryWithDictionary(dict, false, contents);
        return true;
    }

    // A known target gets its fork at once. Otherwise the fork waits for the next entry to show
    // whether that entry is the target.
    if (matched) {
        inspectEntryDictionary(*fork);
        addEntryWithDictionary(fork, false, contents);
    } else {
        queueDittoDictionary(fork, contents);
    }
    return true;
}

std::shared_ptr<StoDict> StoMacArchiveParser::appleDoubleForkDictionary(
    const std::shared_ptr<StoDict>& dict, const StoData& contents, const StoPathRef& name, bool directoryFork)
{
    // The companion is parsed from the bytes already read, so the archive is not read a second
    // time.
    auto memory = StoMemoryHandle::memoryHandleForReadingData(contents);
    int64_t offset = 0, length = 0;
    std::optional<StoExtendedAttributeDictionary> attributes;
    if (!StoAppleDouble::parseAppleDoubleWithHandle(*memory, &offset, &length, &attributes))
        raiseAppleDoubleFailure();

    auto fork = std::make_shared<StoDict>(*dict);
    // Keeping the original dictionary is what marks the result as a fork for
    // handleForEntryWithDictionary and lets it reopen the companion.
    fork->set(StoMacOriginalDictionary, std::shared_ptr<const StoDict>(dict));
    // The offset and length locate the resource fork inside the companion's bytes, and the
    // reported file size becomes the fork's length.
    fork->set(StoMacDataOffset, offset);
    fork->set(StoMacDataLength, length);
    fork->set(StoFileSize, length);
    fork->set(StoIsResourceFork, true);
    fork->set(StoFileName, name);
    // The stored-data location and POSIX ownership of the companion file are not carried over to
    // the fork.
    removeKeys(*fork,
        {StoDataLength, StoDataOffset, StoPosixPermissions, StoPosixUser, StoPosixUserName, StoPosixGroup,
            StoPosixGroupName});
    if (attributes && !attributes->empty())
        fork->set(StoExtendedAttributes, attributeDictionary(*attributes));
    if (directoryFork) fork->set(StoIsDirectory, true);
    return fork;
}

// ---- MacBinary ----

bool StoMacArchiveParser::parseMacBinaryWithDictionary(
    const std::shared_ptr<StoDict>& dict, const StoPathRef& name)
{
    bool known = dict->boolForKey(StoIsMacBinary);
    bool maybe = dict->boolForKey(StoMightBeMacBinary);
    if (!known && !maybe) return false;
    // Probing would make a stream-only archive decode every candidate twice.
    if (!known && dynamic_cast<StoStreamHandle*>(handle().get())) return false;

    // A candidate that cannot even be opened is left for the delegate to report.
    std::shared_ptr<StoHandle> fh;
    StoData header;
    int64_t size = StoUnknownSize;
    try {
        fh = rawHandleForEntryWithDictionary(*dict, true);
        // A null stream leaves the entry as it is; nothing was read yet.
        if (!fh) return false;
        header = fh->readDataOfLengthAtMost(macBinaryHeaderSize);
        size = fh->fileSize();
    } catch (const std::exception&) {
        return false;
    }
    // Fewer than 128 bytes rule out MacBinary even for an entry marked as known.
    if (header.size() < size_t(macBinaryHeaderSize)) return false;
    // Only a candidate's header is validated; a known file is taken on trust.
    if (!known && macBinaryVersionForHeader(header) == 0) return false;
    // When the stream cannot tell its size, the dictionary's recorded size is used if there is
    // one.
    if (size == StoUnknownSize) size = dict->int64ForKey(StoFileSize).value_or(StoUnknownSize);
    MacBinaryLayout layout = macBinaryLayout(header.data());
    if (!layoutFits(layout, size)) return false;

    std::shared_ptr<StoDict> common = macBinaryCommonDictionary(dict, header, name);
    // A data entry is made when the data fork has bytes or when both forks are empty. With lengths
    // 0 and 500 only the resource entry appears; with 0 and 0 one empty data entry appears.
    if (layout.dataLength != 0 || layout.resourceLength == 0) {
        auto data = std::make_shared<StoDict>(*common);
        data->set(StoMacDataOffset, layout.dataOffset);
        data->set(StoMacDataLength, layout.dataLength);
        data->set(StoFileSize, layout.dataLength);
        // The compressed size counts the padding to whole 128-byte blocks as stored.
        data->set(StoCompressedSize, padded(layout.dataLength));
        inspectEntryDictionary(*data);
        // Both forks are handed on with the same open stream, so the delegate reads them from it
        // instead of reopening the entry.
        addEntryWithDictionary(data, false, fh);
    }
    if (layout.resourceLength != 0) {
        auto resource = std::make_shared<StoDict>(*common);
        resource->set(StoMacDataOffset, layout.resourceOffset);
        resource->set(StoMacDataLength, layout.resourceLength);
        resource->set(StoFileSize, layout.resourceLength);
        resource->set(StoCompressedSize, padded(layout.resourceLength));
        resource->set(StoIsResourceFork, true);
        inspectEntryDictionary(*resource);
        addEntryWithDictionary(resource, false, fh);
    }
    return true;
}

std::shared_ptr<StoDict> StoMacArchiveParser::macBinaryCommonDictionary(
    const std::shared_ptr<StoDict>& dict, const StoData& header, const StoPathRef& name)
{
    const uint8_t* h = header.data();
    // Only a probed header has its name length checked; the name field holds 63 bytes.
    int nameLength = std::min<int>(h[1], longestMacBinaryName);
    StoPathRef forkName;
    // An empty header name keeps the entry's own name. Otherwise the header's name replaces the
    // last path component, or stands alone when the entry has no name.
    if (name && nameLength == 0)
        forkName = name;
    else if (name)
        forkName = name->pathByDeletingLastPathComponent()->pathByAppendingStoStringComponent(
            *StoStringWithBytes(h + 2, nameLength));
    else
        forkName = StoPathWithBytes(h + 2, nameLength, "");

    auto common = std::make_shared<StoDict>(*dict);
    common->set(StoMacOriginalDictionary, std::shared_ptr<const StoDict>(dict));
    common->set(StoFileName, forkName);
    common->set(StoFileType, int64_t(bigEndian32(h + 65)));
    common->set(StoFileCreator, int64_t(bigEndian32(h + 69)));
    // The high byte comes from offset 73 and the low byte from 101: 0x01 and 0x20 give 0x0120.
    common->set(StoFinderFlags, int64_t(h[73] * 256 + h[101]));
    // Both dates are seconds since 1904, stored at offsets 91 and 95.
    common->set(StoCreationDate, StoDate::StoDateWithTimeIntervalSince1904(bigEndian32(h + 91)));
    common->set(StoLastModificationDate, StoDate::StoDateWithTimeIntervalSince1904(bigEndian32(h + 95)));
    // The fork entries no longer describe a MacBinary file or the archive's stored-data location.
    removeKeys(*common, {StoDataLength, StoDataOffset, StoIsMacBinary, StoMightBeMacBinary});
    return common;
}

int StoMacArchiveParser::macBinaryVersionForHeader(const StoData& header)
{
    if (header.size() < size_t(macBinaryHeaderSize)) return 0;
    const uint8_t* h = header.data();
    // Offsets 0, 74 and 82 must be zero in every version, as must the eight bytes from 108.
    if (h[0] != 0 || h[74] != 0 || h[82] != 0) return 0;
    if (!allZero(h + 108, 8)) return 0;
    int nameLength = h[1];
    // A name of 1 to 63 bytes with no NUL inside is required.
    if (nameLength < 1 || nameLength > longestMacBinaryName) return 0;
    if (std::memchr(h + 2, 0, nameLength)) return 0;

    // A matching checksum over the first 124 bytes means version 2, or 3 when "mBIN" sits at
    // offset 102.
    if (macBinaryCRC(h, 124) == bigEndian16(h + 124)) return std::memcmp(h + 102, "mBIN", 4) == 0 ? 3 : 2;
    // Without a checksum, version 1 needs bytes 99 to 125 zero, both fork lengths below 2^31 and
    // both dates nonzero.
    if (!allZero(h + 99, 27)) return 0;
    if ((h[83] & 0x80) || (h[87] & 0x80)) return 0;
    if (bigEndian32(h + 91) == 0 || bigEndian32(h + 95) == 0) return 0;
    return 1;
}

// ---- directory stack and queue ----

StoPathRef StoMacArchiveParser::topOfDittoDirectoryStack() const
{
    return dittodirectorystack_.empty() ? nullptr : dittodirectorystack_.back();
}

void StoMacArchiveParser::popDittoDirectoryStackUntilCanonicalPrefixFor(const StoPath& path)
{
    // Stops at the first directory that is a canonical prefix of path; an empty stack ends the
    // loop.
    while (!dittodirectorystack_.empty() && !path.hasCanonicalPrefix(*dittodirectorystack_.back()))
        dittodirectorystack_.pop_back();
}

void StoMacArchiveParser::queueDittoDictionary(std::shared_ptr<StoDict> dict, StoData data)
{
    // Reached from addEntryWithDictionary only after any earlier queued companion was delivered,
    // so nothing is overwritten there.
    queueddittoentry_ = std::move(dict);
    queueddittodata_ = std::move(data);
}

void StoMacArchiveParser::addQueuedDittoDictionaryAndRetainPosition(bool retainPosition)
{
    addQueuedDittoDictionaryWithName(nullptr, false, retainPosition);
}

void StoMacArchiveParser::addQueuedDittoDictionaryWithName(
    const StoPathRef& name, bool isDirectory, bool retainPosition)
{
    // Emptied first, so that an entry added from inside the hand-off does not see it again.
    std::shared_ptr<StoDict> dict = std::exchange(queueddittoentry_, nullptr);
    StoData data = std::exchange(queueddittodata_, StoData());
    // The matching entry's name and directory flag replace the derived ones.
    if (name) dict->set(StoFileName, name);
    if (isDirectory) dict->set(StoIsDirectory, true);
    inspectEntryDictionary(*dict);
    // The three-argument form skips the fork logic, so the queued fork is not examined again.
    addEntryWithDictionary(dict, retainPosition, data);
}

// ---- handing on ----

void StoMacArchiveParser::addEntryWithDictionary(
    const std::shared_ptr<StoDict>& dict, bool retainPosition, const StoData& data)
{
    handOn(dict, retainPosition, data, nullptr);
}

void StoMacArchiveParser::addEntryWithDictionary(
    const std::shared_ptr<StoDict>& dict, bool retainPosition, const std::shared_ptr<StoHandle>& handle)
{
    handOn(dict, retainPosition, std::nullopt, handle);
}

void StoMacArchiveParser::handOn(const std::shared_ptr<StoDict>& dict, bool retainPosition,
    std::optional<StoData> data, std::shared_ptr<StoHandle> handle)
{
    // The guard clears the cache even when the hand-off throws, so a stale pointer never outlives
    // it.
    struct ClearCache {
        StoMacArchiveParser& parser;
        ~ClearCache()
        {
            parser.cachedentry_ = nullptr;
            parser.cacheddata_.reset();
            parser.cachedhandle_.reset();
        }
    } clear {*this};
    // Entries are recognised by address: handleForEntryWithDictionary compares the dictionary it
    // receives with this pointer.
    cachedentry_ = dict.get();
    cacheddata_ = std::move(data);
    cachedhandle_ = std::move(handle);
    StoArchiveParser::addEntryWithDictionary(dict, retainPosition);
}

// ---- opening entries ----

std::shared_ptr<StoHandle> StoMacArchiveParser::handleForEntryWithDictionary(
    const StoDict& dict, bool wantChecksum)
{
    std::shared_ptr<const StoDict> original = dict.dictForKey(StoMacOriginalDictionary);
    // Entries that are not forks open as the archive stores them.
    if (!original) return rawHandleForEntryWithDictionary(dict, wantChecksum);

    int64_t length = dict.int64ForKey(StoMacDataLength).value_or(0);
    // An empty fork opens as an empty stream before offset and length are checked.
    if (length == 0) return zeroLengthHandleWithChecksum(wantChecksum);
    int64_t offset = dict.int64ForKey(StoMacDataOffset).value_or(0);
    if (offset < 0 || length < 0) StoException::raiseIllegalDataException();

    std::shared_ptr<StoHandle> source;
    // During the hand-off, the cached stream is preferred, then the cached bytes. Otherwise the
    // original entry is opened again.
    if (&dict == cachedentry_ && cachedhandle_)
        source = cachedhandle_;
    else if (&dict == cachedentry_ && cacheddata_)
        source = StoMemoryHandle::memoryHandleForReadingData(*cacheddata_);
    else
        source = rawHandleForEntryWithDictionary(*original, wantChecksum);
    if (!source) return nullptr;
    // The window does not copy the source, so reading it moves the source's position; both
    // MacBinary forks share one cached stream this way.
    return source->nonCopiedSubHandleFrom(offset, length);
}

// ---- descriptions ----

std::string StoMacArchiveParser::descriptionOfKey(std::string_view key) const
{
    static const std::map<std::string_view, const char*> texts = {
        {StoIsMacBinary, "Is an embedded MacBinary file"},
        {StoMightBeMacBinary, "Check for MacBinary"},
        {StoDisableMacForkExpansionKey, "Mac OS fork handling is disabled"},
        {StoMacOriginalDictionary, "Original archive entry"},
        {StoMacDataOffset, "Start of embedded data"},
        {StoMacDataLength, "Length of embedded data"},
    };
    auto found = texts.find(key);
    if (found != texts.end()) return StoLocalizedString(found->second);
    return StoArchiveParser::descriptionOfKey(key);
}

std::optional<std::string> StoMacArchiveParser::descriptionOfValueInDictionary(
    const StoDict& dict, std::string_view key) const
{
    const StoValue* value = dict.find(key);
    if (value && key == StoMacOriginalDictionary) {
        auto nested = value->getIf<std::shared_ptr<const StoDict>>();
        // A nested original entry is described in full rather than as a single value.
        if (nested && *nested) return StoDescriptionOfEntryDictionary(**nested, *this);
    }
    if (value && key == StoMightBeMacBinary && value->isNumber()) {
        int64_t n = value->int64Value().value_or(0);
        // 0 and 1 read as No and Yes; any other number appears in hex, so 255 shows as "ff".
        if (n == 0) return StoLocalizedString("No");
        if (n == 1) return StoLocalizedString("Yes");
        char text[32];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(n));
        return std::string(text);
    }
    return StoArchiveParser::descriptionOfValueInDictionary(dict, key);
}
