/*
 * Reads zip archives into entry dictionaries. After recognition and volume discovery,
 * parseWithSeparateMacForks searches the file's tail for the end record. If found, it reads the
 * central directory, including zip64 records and archives whose offsets are shifted by prepended
 * data. Otherwise it walks the local headers one after another from offset 0. Both paths fill a
 * StoZipEntryFields and hand it to addZipEntryWithSystem, which turns it into a dictionary. That
 * function holds back a zero-length entry in prevdict_ until the next name shows whether it was a
 * directory, so every parse must finish with addRemeberedEntryAndForget. Unflagged DOS and Windows
 * names share one legacynames_ object per archive.
 */
#include "reader/formats/mainstream/StoZipParser.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "reader/core/StoException.h"
#include "reader/core/StoRegex.h"
#include "reader/formats/mainstream/StoZipNames.h"
#include "reader/formats/mainstream/StoZipReader.h"

namespace {

// Signatures are compared as big-endian words, so each constant is the bytes 'P', 'K' and two
// digits in file order.
constexpr uint32_t localSignature = 0x504B0304;
constexpr uint32_t centralSignature = 0x504B0102;
constexpr uint32_t endSignature = 0x504B0506;
constexpr uint32_t zip64LocatorSignature = 0x504B0607;
constexpr uint32_t zip64EndSignature = 0x504B0606;
constexpr uint32_t descriptorSignature = 0x504B0708;
constexpr uint32_t splitMarkerSignature = 0x504B3030;

// How many final bytes are searched, backwards, for the end record.
constexpr int64_t endSearchLength = 65553;
// Fixed part of a central header; the name, extra field and comment follow it.
constexpr int centralHeaderSize = 46;
// Fixed part of a local header; the name and extra field follow it.
constexpr int localHeaderSize = 30;
// The directory is read in large blocks; local headers, often far apart, in small ones.
constexpr int directoryBlockSize = 64 * 1024;
// Block sizes for the two StoZipReader buffers that parseWithCentralDirectoryAtOffset keeps over
// the same handle.
constexpr int localBlockSize = 8 * 1024;
constexpr int flagEncrypted = 0x01;
constexpr int flagUTF8 = 0x800;
constexpr int caseInsensitive = 2;
constexpr const char* utf8 = "UTF-8";

// Values of the host byte in the central header; they also index hostNames.
enum ZipHost { hostMSDOS = 0, hostAmiga = 1, hostUnix = 3, hostWindowsNTFS = 10, hostVFAT = 14 };

// Indexed by host number; values past the last of these 20 entries get no ZipOSName.
const char* const hostNames[] = {"MS-DOS", "Amiga", "OpenVMS", "Unix", "VM/CMS", "Atari ST", "OS/2 H.P.F.S.",
    "Macintosh", "Z-System", "CP/M", "Windows NTFS", "MVS (OS/390 - Z/OS)", "VSE", "Acorn Risc", "VFAT",
    "alternate MVS", "BeOS", "Tandem", "OS/400", "OS X (Darwin)"};

// Returns nullptr for unlisted methods, and addZipEntryWithSystem then sets no compression name.
const char* methodName(int method)
{
    switch (method) {
    case 0:
        return "None";
    case 1:
        return "Shrink";
    case 2:
        return "Reduce 1";
    case 3:
        return "Reduce 2";
    case 4:
        return "Reduce 3";
    case 5:
        return "Reduce 4";
    case 6:
        return "Implode";
    case 8:
        return "Deflate";
    case 9:
        return "Deflate64";
    case 12:
        return "Bzip2";
    case 14:
        return "LZMA";
    case 96:
        return "Compressed JPEG";
    case 97:
        return "WavPack";
    case 98:
        return "PPMd";
    default:
        return nullptr;
    }
}

// Names of these hosts are in an OEM code page when they lack the UTF-8 flag.
bool isDOSOrWindowsHost(int system)
{
    return system == hostMSDOS || system == hostWindowsNTFS || system == hostVFAT;
}

// Stored offsets are unsigned 64-bit; values past INT64_MAX, for example 2^63, become INT64_MAX
// and so land past any real file.
int64_t clampedOffset(uint64_t value)
{
    return value > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(value);
}

// Where the end-of-central-directory record and the zip64 locator lie, -1 for none.
struct DirectoryLocation {
    int64_t end = -1;
    int64_t zip64 = -1;
};

// Reads the tail once and scans it backwards, so the end record nearest the file's end wins. The
// zip64 locator is searched only at or before that record.
DirectoryLocation locateDirectory(StoHandle& fh, int64_t fileSize)
{
    DirectoryLocation location;
    int64_t n = std::min(fileSize, endSearchLength);
    // Fewer than 4 bytes cannot hold any signature.
    if (n < 4) return location;
    fh.seekToFileOffset(fileSize - n);
    StoData tail = fh.readDataOfLength(int32_t(n));
    const uint8_t* b = tail.data();
    int64_t i = n - 4;
    for (; i >= 0; i--)
        if (StoZipReader::bigEndian32(b + i) == endSignature) break;
    if (i < 0) return location;
    // Converts the index in the tail buffer back to a file offset: a 1000-byte file with the
    // record at tail index 978 gives 978.
    location.end = fileSize - n + i;
    for (int64_t j = i; j >= 0; j--) {
        if (StoZipReader::bigEndian32(b + j) == zip64LocatorSignature) {
            location.zip64 = fileSize - n + j;
            break;
        }
    }
    return location;
}

// The fields of the end-of-central-directory record that locate and size the directory.
struct DirectoryEnd {
    int64_t disk = 0;
    uint64_t count = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// A header start needs at least 6 bytes: 'P' 'K', one of the pairs 1/2, 3/4 or 5/6, and a zero
// sixth byte.
bool isHeaderStart(const uint8_t* b, int available)
{
    if (available < 6 || b[0] != 'P' || b[1] != 'K' || b[5] != 0) return false;
    return (b[2] == 1 && b[3] == 2) || (b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6);
}

// Match callback for findNextEntry; the offset and context arguments are not used.
int matchNextEntry(const uint8_t* bytes, int available, int64_t, void*)
{
    return isHeaderStart(bytes, available);
}

// `zip64` selects the descriptor layout; `signatureForm` is an output that tells the caller to
// skip the leading signature.
struct DescriptorSearch {
    bool zip64;
    bool signatureForm = false;
};

// A descriptor is believed when the size it records equals the distance from the data start
// and a header signature follows it (or the file ends).
int matchDescriptor(const uint8_t* b, int available, int64_t offset, void* context)
{
    // Fewer bytes than the caller needs after the match count as the file's end, so a descriptor
    // right at the end can still match.
    auto* search = static_cast<DescriptorSearch*>(context);
    auto followedByHeader = [&](int at) { return available < at + 2 || (b[at] == 'P' && b[at + 1] == 'K'); };
    // Zip64 layout: an optional 4-byte signature, a CRC, then 8-byte sizes, so 24 or 20 bytes,
    // with the compressed size at byte 8 or 4.
    if (search->zip64) {
        if (available < 20) return 0;
        if (available >= 24 && StoZipReader::bigEndian32(b) == descriptorSignature
            && StoZipReader::littleEndian64(b + 8) == uint64_t(offset) && followedByHeader(24)) {
            search->signatureForm = true;
            return 1;
        }
        return StoZipReader::littleEndian64(b + 4) == uint64_t(offset) && followedByHeader(20);
    }
    // 32-bit layout: 16 bytes with the signature, 12 without, with the compressed size at byte 8
    // or 4.
    if (available < 12) return 0;
    if (available >= 16 && StoZipReader::bigEndian32(b) == descriptorSignature
        && StoZipReader::littleEndian32(b + 8) == uint32_t(offset) && followedByHeader(16)) {
        search->signatureForm = true;
        return 1;
    }
    return StoZipReader::littleEndian32(b + 4) == uint32_t(offset) && followedByHeader(12);
}

} // namespace

// ---- recognition and volumes ----

bool StoZipParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&)
{
    // Eight bytes are required because the third test reads bytes 4 to 7. Accepted are: a local
    // header first, an end record first, or a local header after a four-byte prefix.
    if (firstBytes.size() < 8) return false;
    const uint8_t* b = firstBytes.data();
    uint32_t first = StoZipReader::bigEndian32(b);
    return first == localSignature || first == endSignature
        || StoZipReader::bigEndian32(b + 4) == localSignature;
}

std::optional<std::vector<std::string>> StoZipParser::volumesForHandle(
    const std::shared_ptr<StoHandle>&, const StoData&, const std::string& name)
{
    // For "backup.z03" the capture is "backup", and the volumes are every "backup.zip" or
    // "backup.zNN" found.
    StoRegex numbered("^(.*)\\.(z[0-9]{2})$", caseInsensitive);
    if (auto captures = numbered.capturedSubstringsOfString(name); captures && captures->size() >= 2) {
        std::string pattern = "^";
        pattern += StoRegex::patternForLiteralString((*captures)[1]);
        StoRegex volumes(pattern + "\\.(zip|z[0-9]{2})$", caseInsensitive);
        return scanForVolumesWithFilename(name, volumes, std::string("z01"));
    }
    // Numbered parts such as "backup.001" collect every "backup.NNN".
    StoRegex split("^(.*)\\.[0-9]{3}$", caseInsensitive);
    if (auto captures = split.capturedSubstringsOfString(name); captures && captures->size() >= 2) {
        std::string pattern = "^";
        pattern += StoRegex::patternForLiteralString((*captures)[1]);
        StoRegex volumes(pattern + "\\.[0-9]{3}$", caseInsensitive);
        return scanForVolumesWithFilename(name, volumes, std::nullopt);
    }
    return std::nullopt;
}

// ---- locating the directory ----

void StoZipParser::parseWithSeparateMacForks()
{
    // A fresh names object for each parse, so the encoding verdict covers only this archive's
    // names.
    legacynames_ = std::make_shared<StoZipLegacyNames>(stringSource());
    std::shared_ptr<StoHandle> fh = handle();
    int64_t size = fh->fileSize();
    DirectoryLocation location;
    // With an unknown size the tail cannot be read, so location.end stays -1 and the local headers
    // are walked.
    if (size != StoUnknownSize) location = locateDirectory(*fh, size);

    if (location.end < 0) {
        parseWithoutCentralDirectory();
    } else if (location.zip64 >= 0) {
        parseWithCentralDirectoryAtOffset(location.end, location.zip64);
    } else if (size > 0x100000000LL) {
        // Without zip64 records the 32-bit offsets cannot reach the directory.
        parseWithoutCentralDirectory();
    } else {
        parseWithCentralDirectoryAtOffset(location.end, -1);
    }
}

// ---- parsing with the central directory ----

void StoZipParser::parseWithCentralDirectoryAtOffset(int64_t centralOffset, int64_t zip64Offset)
{
    std::shared_ptr<StoHandle> fh = handle();
    // Skips the signature and this disk's number, then reads the disk holding the directory; the
    // skipped 2 bytes are this disk's entry count.
    fh->seekToFileOffset(centralOffset + 6);
    DirectoryEnd end;
    end.disk = fh->readUInt16LE();
    fh->skipBytes(2);
    end.count = fh->readUInt16LE();
    end.size = fh->readUInt32LE();
    end.offset = fh->readUInt32LE();
    int commentLength = fh->readUInt16LE();
    if (commentLength) {
        // A comment cut short by the file's end is kept as far as it goes.
        StoData comment = fh->readDataOfLengthAtMost(commentLength);
        if (!comment.empty()) setObject(StoStringWithData(comment), StoComment);
    }

    if (zip64Offset >= 0) {
        // The locator holds, after its signature, the disk and the 64-bit offset of the zip64 end
        // record.
        fh->seekToFileOffset(zip64Offset + 4);
        int64_t disk = fh->readUInt32LE();
        int64_t offset = clampedOffset(fh->readUInt64LE());
        fh->seekToFileOffset(offsetForVolume(int(std::min<int64_t>(disk, INT32_MAX)), offset));
        // If no zip64 end record is there, the 32-bit values read above stand. Otherwise the 16
        // skipped bytes are the record size, two versions and this disk's number, and the 8
        // skipped before the count are this disk's entry count.
        if (fh->readID() == zip64EndSignature) {
            fh->skipBytes(16);
            end.disk = fh->readUInt32LE();
            fh->skipBytes(8);
            end.count = fh->readUInt64LE();
            end.size = fh->readUInt64LE();
            end.offset = fh->readUInt64LE();
        }
    }

    int64_t position
        = offsetForVolume(int(std::min<int64_t>(end.disk, INT32_MAX)), clampedOffset(end.offset));
    StoZipReader directory(fh, directoryBlockSize);
    StoZipReader locals(fh, localBlockSize);
    // The shift search is tried only without zip64 records, whose offsets are taken as stated.
    if (zip64Offset < 0)
        findShiftedDirectory(directory, locals, centralOffset, end.size, end.count, position);
    for (uint64_t i = 0; i < end.count; i++) {
        if (!shouldKeepParsing()) break;
        // The last index is flagged so a zero-length final entry is not held back waiting for a
        // next one.
        if (parseCentralEntry(directory, locals, position, i == end.count - 1)) continue;
        // A count that promises more headers than there are: keep what was found.
        if (i == 0) StoException::raiseIllegalDataException();
        setObject(true, StoIsCorrupted);
        break;
    }
    // Releases an entry still held back after the last header.
    if (prevdict_) addRemeberedEntryAndForget();
}

namespace {

// The zip64 field of a central header replaces the values that hold their all-ones marker.
void readCentralZip64(
    StoZipReader::Cursor extra, StoZipEntryFields& fields, int64_t& localOffset, int64_t& disk)
{
    // Walks (id, size) records; it stops at fewer than 10 remaining bytes, at a size past the end,
    // or after the first record with id 1.
    while (extra.remaining() >= 10) {
        int id = extra.uint16();
        int size = extra.uint16();
        if (size > extra.remaining()) return;
        if (id != 1) {
            extra.skip(size);
            continue;
        }
        // Values appear in the fixed order uncompressed, compressed, offset, disk, each present
        // only when its 32-bit field holds the all-ones marker.
        StoZipReader::Cursor field = extra.sub(size);
        if (fields.uncompressedSize == 0xFFFFFFFF && field.remaining() >= 8)
            fields.uncompressedSize = field.uint64();
        if (fields.compressedSize == 0xFFFFFFFF && field.remaining() >= 8)
            fields.compressedSize = field.uint64();
        if (localOffset == 0xFFFFFFFF && field.remaining() >= 8) localOffset = clampedOffset(field.uint64());
        if (disk == 0xFFFF && field.remaining() >= 4) disk = field.uint32();
        return;
    }
}

} // namespace

// Negative or unreadable offsets give false instead of throwing.
bool StoZipParser::hasSignatureAt(StoZipReader& reader, int64_t offset, uint32_t signature)
{
    try {
        return offset >= 0 && reader.cursorAt(offset, 4).id() == signature;
    } catch (const StoException&) {
        return false;
    }
}

void StoZipParser::findShiftedDirectory(StoZipReader& directory, StoZipReader& locals, int64_t endOffset,
    uint64_t size, uint64_t count, int64_t& position)
{
    // Data put in front of an archive without its offsets adjusted: the directory still ends
    // where the end record begins, and the local headers move by as much as it did.
    if (size > uint64_t(endOffset) || hasSignatureAt(directory, position, centralSignature)) return;
    int64_t actual = endOffset - int64_t(size);
    if (!hasSignatureAt(directory, actual, centralSignature)) return;
    // Stated offset 1000 with the directory really at 1500 gives a shift of 500, later tried on
    // every local header offset.
    localshift_ = actual - position;
    if (shiftedEntriesFit(directory, locals, actual, endOffset, count))
        position = actual;
    else
        localshift_ = 0;
}

bool StoZipParser::shiftedEntriesFit(
    StoZipReader& directory, StoZipReader& locals, int64_t position, int64_t endOffset, uint64_t count)
{
    // A trailing volume of a split archive also ends in a directory of the right size, but
    // its entries start before it: their headers and data are not in this file.
    for (uint64_t i = 0; i < count && position < endOffset; i++) {
        StoZipEntryFields fields;
        int64_t localOffset = 0, disk = 0;
        if (!readCentralHeader(directory, position, fields, localOffset, disk)) break;
        int64_t start = localHeaderStart(locals, localOffset, disk);
        if (i == 0 && !hasSignatureAt(locals, start, localSignature)) return false;
        // Example: end record at 10000 gives last 9970; an entry at 9900 with 100 compressed bytes
        // fails, since 100 > 70.
        int64_t last = endOffset - localHeaderSize;
        if (start > last || fields.compressedSize > uint64_t(last - start)) return false;
    }
    return true;
}

// Advances position past the header and its name, extra field and comment only on success; on
// failure position is unchanged.
bool StoZipParser::readCentralHeader(StoZipReader& directory, int64_t& position, StoZipEntryFields& fields,
    int64_t& localOffset, int64_t& disk)
{
    try {
        StoZipReader::Cursor header = directory.cursorAt(position, centralHeaderSize);
        if (header.id() != centralSignature) return false;
        // The first byte after the signature is skipped; the second is the host system. The 4-byte
        // date holds time and date together.
        header.skip(1);
        fields.system = header.uint8();
        fields.extractVersion = header.uint16();
        fields.flags = header.uint16();
        fields.compressionMethod = header.uint16();
        fields.date = header.uint32();
        fields.crc = header.uint32();
        fields.compressedSize = header.uint32();
        fields.uncompressedSize = header.uint32();
        int nameLength = header.uint16();
        int extraLength = header.uint16();
        int commentLength = header.uint16();
        disk = header.uint16();
        // Skips the 2-byte internal attributes.
        header.skip(2);
        fields.extendedFileAttributes = header.uint32();
        localOffset = header.uint32();

        // Fields running past the end of the file count as a missing header.
        int64_t extraStart = position + centralHeaderSize + nameLength;
        if (extraLength)
            readCentralZip64(directory.cursorAt(extraStart, extraLength), fields, localOffset, disk);
        if (commentLength)
            fields.commentData = directory.cursorAt(extraStart + extraLength, commentLength).data();
        position = extraStart + extraLength + commentLength;
        return true;
    } catch (const StoException&) {
        return false;
    }
}

int64_t StoZipParser::localHeaderStart(StoZipReader& locals, int64_t localOffset, int64_t disk)
{
    // Nearly every entry is on the first disk, whose offsets need no volume lookup.
    int64_t start = disk == 0 ? localOffset : offsetForVolume(int(disk), localOffset);
    // A writer that left a data descriptor out of its offsets shifted only the later headers.
    int64_t shifted = 0;
    // The shift is used only if it does not overflow and a local signature sits at the shifted
    // place; otherwise the stated offset stays.
    if (localshift_ && !__builtin_add_overflow(start, localshift_, &shifted)
        && hasSignatureAt(locals, shifted, localSignature))
        start = shifted;
    return start;
}

// Returns false only when the central header itself is unreadable. A bad local header marks the
// archive corrupted and returns true, so parsing goes on.
bool StoZipParser::parseCentralEntry(
    StoZipReader& directory, StoZipReader& locals, int64_t& position, bool isLastEntry)
{
    StoZipEntryFields fields;
    int64_t localOffset = 0, disk = 0;
    if (!readCentralHeader(directory, position, fields, localOffset, disk)) return false;
    fields.isLastEntry = isLastEntry;

    try {
        int64_t start = localHeaderStart(locals, localOffset, disk);
        StoZipReader::Cursor local = locals.cursorAt(start, localHeaderSize);
        uint32_t signature = local.id();
        // The end signature is let through here as in the header walk, and the entry is still
        // built from it.
        if (signature != localSignature && signature != endSignature) {
            setObject(true, StoIsCorrupted);
            return true;
        }
        // Skips version, flags and method to reach the date, then CRC and both sizes; sizes come
        // from the central header unless the extra field replaces them.
        local.skip(6);
        fields.localDate = local.uint32();
        local.skip(12);
        int localNameLength = local.uint16();
        int localExtraLength = local.uint16();
        int64_t nameStart = start + localHeaderSize;
        StoData name = locals.cursorAt(nameStart, localNameLength).data();
        StoZipReader::Cursor extra = locals.cursorAt(nameStart + localNameLength, localExtraLength);
        // Sizes are passed by pointer so the local extra field can replace the central values.
        fields.extraDictionary = parseLocalExtra(
            extra.bytes(), localExtraLength, name, &fields.uncompressedSize, &fields.compressedSize);
        fields.dataOffset = nameStart + localNameLength + localExtraLength;
        // An empty name is none: the entry is named after the archive.
        if (localNameLength) fields.nameData = std::move(name);
    } catch (const StoException&) {
        // A local header outside the archive: the entry is lost, the others are not.
        setObject(true, StoIsCorrupted);
        return true;
    }
    addZipEntryWithSystem(std::move(fields));
    return true;
}

// Any std::exception from extra parsing yields a null dictionary and a corruption mark; the entry
// itself is still added.
std::shared_ptr<StoDict> StoZipParser::parseLocalExtra(const uint8_t* bytes, int length,
    const StoData& nameData, uint64_t* uncompressedSize, uint64_t* compressedSize)
{
    try {
        return parseZipExtraWithBytes(bytes, length, nameData, uncompressedSize, compressedSize);
    } catch (const std::exception& e) {
        setObject(true, StoIsCorrupted);
        std::fprintf(stderr, "Error parsing Zip extra fields: %s\n", e.what());
        return nullptr;
    }
}

// ---- parsing without the central directory ----

void StoZipParser::parseWithoutCentralDirectory()
{
    // The walk reads each local header in sequence from offset 0. Local headers carry no host, so
    // fields.system is never set here.
    std::shared_ptr<StoHandle> fh = handle();
    fh->seekToFileOffset(0);
    while (shouldKeepParsing()) {
        uint32_t signature;
        try {
            signature = fh->readID();
        } catch (const StoException&) {
            break;
        }
        if (signature == localSignature || signature == endSignature) {
            int64_t next = -1;
            StoZipEntryFields fields;
            fields.extractVersion = fh->readUInt16LE();
            fields.flags = fh->readUInt16LE();
            fields.compressionMethod = fh->readUInt16LE();
            // Only the local header is read here, so its date fills both the modification and
            // local date.
            fields.date = fields.localDate = fh->readUInt32LE();
            fields.crc = fh->readUInt32LE();
            fields.compressedSize = fh->readUInt32LE();
            fields.uncompressedSize = fh->readUInt32LE();
            int nameLength = fh->readUInt16LE();
            int extraLength = fh->readUInt16LE();
            int64_t nameStart = fh->offsetInFile();
            StoData name = fh->readDataOfLength(nameLength);
            StoData extra = fh->readDataOfLength(extraLength);
            fields.extraDictionary = parseLocalExtra(
                extra.data(), extraLength, name, &fields.uncompressedSize, &fields.compressedSize);
            fields.dataOffset = nameStart + nameLength + extraLength;
            // Flag bit 3: the sizes and CRC follow the data in a descriptor, which is found by
            // scanning instead of skipping.
            if (fields.flags & 0x08) {
                bool zip64 = fields.extraDictionary && fields.extraDictionary->boolForKey(Zip64);
                try {
                    findEndOfStreamMarkerWithZip64Flag(
                        zip64, &fields.uncompressedSize, &fields.compressedSize, &fields.crc);
                } catch (const StoException&) {
                    // A file cut inside its last entry: the entries before it stand.
                    if (!walkedentry_) throw;
                    setObject(true, StoIsCorrupted);
                    break;
                }
                // The handle now sits after the descriptor, where the next header should begin.
                next = fh->offsetInFile();
            } else {
                // A size past the end of any file simply ends the walk.
                next = fields.compressedSize > uint64_t(INT64_MAX - fields.dataOffset)
                    ? INT64_MAX
                    : fields.dataOffset + int64_t(fields.compressedSize);
            }
            if (nameLength) fields.nameData = std::move(name);
            addZipEntryWithSystem(std::move(fields));
            walkedentry_ = true;
            // Clamped to the file size so an oversized entry ends the walk at end of file.
            fh->seekToFileOffset(std::min(next, fh->fileSize()));
        } else if (signature == centralSignature) {
            // Reaching the central directory means every local header has been walked.
            break;
        } else if (signature == descriptorSignature || signature == splitMarkerSignature) {
            // A stray descriptor or split marker is expected, so it is skipped without marking the
            // archive corrupted.
            findNextEntry();
        } else {
            setObject(true, StoIsCorrupted);
            findNextEntry();
        }
    }
    if (prevdict_) addRemeberedEntryAndForget();
}

void StoZipParser::findEndOfStreamMarkerWithZip64Flag(
    bool zip64, uint64_t* uncompressedSize, uint64_t* compressedSize, uint32_t* crc)
{
    std::shared_ptr<StoHandle> fh = handle();
    DescriptorSearch search {zip64};
    // The window is the descriptor plus 2 bytes for a following "PK": 26 for zip64, 18 otherwise.
    if (!fh->scanUsingMatchingFunction(matchDescriptor, zip64 ? 26 : 18, &search))
        StoException::raiseIllegalDataException();
    // The scan leaves the handle at the match start, so a leading signature must be skipped before
    // the CRC.
    if (search.signatureForm) fh->skipBytes(4);
    uint32_t storedCRC = fh->readUInt32LE();
    uint64_t compressed = zip64 ? fh->readUInt64LE() : fh->readUInt32LE();
    uint64_t uncompressed = zip64 ? fh->readUInt64LE() : fh->readUInt32LE();
    if (crc) *crc = storedCRC;
    if (compressedSize) *compressedSize = compressed;
    if (uncompressedSize) *uncompressedSize = uncompressed;
}

void StoZipParser::findNextEntry()
{
    std::shared_ptr<StoHandle> fh = handle();
    // With no further header, seeking to the end makes the next readID fail and ends the walk.
    if (!fh->scanUsingMatchingFunction(matchNextEntry, 4)) fh->seekToEndOfFile();
}

// ---- building entries ----

StoPathRef StoZipParser::pathForName(const StoData& name, int system, int flags)
{
    // Only MS-DOS hosts treat backslash as a separator; NTFS and VFAT names split on '/' alone.
    const char* separators = system == hostMSDOS ? "/\\" : "/";
    // The UTF-8 flag wins over every host.
    if (flags & flagUTF8) return StoPathWithData(name, utf8, separators);
    if (isDOSOrWindowsHost(system)) {
        // Created here as well, so names built before parseWithSeparateMacForks set legacynames_
        // still share one object.
        if (!legacynames_) legacynames_ = std::make_shared<StoZipLegacyNames>(stringSource());
        return StoZipLegacyPath::pathWithData(name, legacynames_, separators);
    }
    return StoPathWithData(name, separators);
}

uint16_t StoZipParser::defaultPermissions()
{
    // The mask can only be read by setting it; do that once, not for every entry.
    if (!defaultpermissions_) {
        // umask(0) returns the old mask, which is set back at once; a mask of 022 gives 0755.
        mode_t mask = ::umask(0);
        ::umask(mask);
        defaultpermissions_ = uint16_t(~mask & 0777);
    }
    return *defaultpermissions_;
}

// Only the most recent date is cached, so runs of equal dates convert once.
StoDate StoZipParser::dateForMSDOSDateTime(uint32_t date)
{
    // Converting local time is costly and entries of one archive often share their time.
    if (!lastdate_ || lastdate_->first != date)
        lastdate_.emplace(date, StoDate::StoDateWithMSDOSDateTime(date));
    return lastdate_->second;
}

void StoZipParser::addZipEntryWithSystem(StoZipEntryFields f)
{
    auto dict = std::make_shared<StoDict>();
    dict->reserve(24); // the keys of a zip entry and of its extra fields
    dict->set(ZipExtractVersion, f.extractVersion);
    dict->set(ZipFlags, f.flags);
    dict->set(ZipCompressionMethod, f.compressionMethod);
    dict->set(StoLastModificationDate, dateForMSDOSDateTime(f.date));
    dict->set(ZipCRC32, f.crc);
    dict->set(ZipLocalDate, f.localDate);
    dict->set(
        ZipFileAttributes, f.extendedFileAttributes == 0xFFFFFFFF ? -1 : int64_t(f.extendedFileAttributes));
    dict->set(StoCompressedSize, uint64_t(f.compressedSize));
    dict->set(StoFileSize, uint64_t(f.uncompressedSize));
    dict->set(StoDataOffset, f.dataOffset);
    dict->set(StoDataLength, uint64_t(f.compressedSize));
    if (f.flags & flagEncrypted) dict->set(StoIsEncrypted, true);

    if (f.system != -1) {
        dict->set(ZipOS, f.system);
        // Bounds check against the 20 hostNames entries; -1 or larger numbers get only ZipOS.
        if (f.system >= 0 && f.system < int(std::size(hostNames))) dict->set(ZipOSName, hostNames[f.system]);
    }
    if (const char* name = methodName(f.compressionMethod)) {
        dict->set(StoCompressionName, name);
        // Methods 2 to 5 are Reduce 1 to 4, so method 3 reports "Reduce 2 compression".
        if (f.compressionMethod >= 2 && f.compressionMethod <= 5) {
            char reason[64];
            std::snprintf(reason, sizeof(reason), "Reduce %d compression", f.compressionMethod - 1);
            reportInterestingFileWithReason(reason);
        }
    }

    if (f.nameData) {
        const StoData& name = *f.nameData;
        dict->set(StoFileName, pathForName(name, f.system, f.flags));
        // A zero-length entry whose name ends in '/' is a directory.
        if (f.uncompressedSize == 0 && !name.empty() && name[name.size() - 1] == '/')
            dict->set(StoIsDirectory, true);
        // If the previous held-back name "docs" is a prefix of "docs/a.txt" followed by '/', that
        // entry is marked a directory before it is added below.
        if (prevdict_ && prevname_ && prevname_->size() < name.size()
            && std::equal(prevname_->begin(), prevname_->end(), name.begin())
            && name[prevname_->size()] == '/')
            prevdict_->set(StoIsDirectory, true);
        // A case-sensitive ".bin" suffix with at least one byte before it.
        if (name.size() >= 5 && std::memcmp(name.data() + name.size() - 4, ".bin", 4) == 0)
            dict->set(StoMightBeMacBinary, true);
    } else {
        // Without a name the archive's own name is used: "/x/backup.zip" gives "backup", while a
        // leading dot as in ".zip" keeps the name whole.
        std::string own = name();
        size_t slash = own.rfind('/');
        std::string base = slash == std::string::npos ? own : own.substr(slash + 1);
        size_t dot = base.rfind('.');
        if (dot != std::string::npos && dot > 0) base.resize(dot);
        dict->set(StoFileName, StoPathWithUnseparatedString(base));
    }

    if (f.commentData) {
        // The comment is decoded as UTF-8 only when the entry's flag says so.
        dict->set(StoComment,
            (f.flags & flagUTF8) ? StoStringWithData(*f.commentData, utf8)
                                 : StoStringWithData(*f.commentData));
    }

    if (f.extendedFileAttributes != 0xFFFFFFFF) {
        uint32_t attributes = f.extendedFileAttributes;
        if (f.system == hostUnix) {
            // Unix modes live in the high 16 bits: 0x81A40000 gives 0x81A4, a regular file with
            // mode 0644.
            if (attributes >= 0x10000) dict->set(StoPosixPermissions, attributes >> 16);
        } else if (f.system == hostAmiga) {
            dict->set(StoAmigaProtectionBits, attributes);
        } else if (f.system == hostMSDOS) {
            // DOS attribute bit 0x10 marks a directory.
            if (attributes & 0x10) dict->set(StoIsDirectory, true);
            dict->set(StoDOSFileAttributes, attributes);
        }
    }
    // Entries with no stored mode get the process's default permissions.
    if (!dict->contains(StoPosixPermissions)) dict->set(StoPosixPermissions, unsigned(defaultPermissions()));

    if (f.extraDictionary) {
        for (const auto& [key, value] : *f.extraDictionary) {
            // Extra-field values override the header's. MacBinary is dropped for directories, and
            // a replaced file name is kept under ZipRegularFilename.
            if (key == StoIsMacBinary && dict->boolForKey(StoIsDirectory)) continue;
            if (key == StoFileName) {
                if (const StoValue* old = dict->find(StoFileName)) dict->set(ZipRegularFilename, *old);
            }
            dict->set(key, value);
        }
    }

    // The held-back entry is added only now, after the prefix test above could mark it as a
    // directory.
    if (prevdict_) addRemeberedEntryAndForget();

    // A zero-length named entry that is not last and not a directory is held back until the next
    // name decides whether it is one; others are added at once.
    if (f.uncompressedSize == 0 && !f.isLastEntry && f.nameData && !dict->contains(StoIsDirectory)) {
        rememberEntry(dict, *f.nameData);
    } else {
        addEntryWithDictionary(dict);
    }
}

void StoZipParser::rememberEntry(std::shared_ptr<StoDict> dict, StoData name)
{
    prevdict_ = std::move(dict);
    prevname_ = std::move(name);
}

void StoZipParser::addRemeberedEntryAndForget()
{
    // Clears the held-back state before adding, so addEntryWithDictionary never sees the entry
    // still remembered.
    std::shared_ptr<StoDict> dict = std::move(prevdict_);
    prevdict_.reset();
    prevname_.reset();
    if (dict) addEntryWithDictionary(dict);
}
