// What lies around and inside a zip entry's data: the local extra fields, the decompressor by
// method number, and the entry's stream through decryption and the CRC or authentication check.
#include <cstdio>

#include "reader/codecs/StoBzip2Handle.h"
#include "reader/codecs/StoDeflateHandle.h"
#include "reader/codecs/StoWinZipAESHandle.h"
#include "reader/codecs/StoZipCryptHandle.h"
#include "reader/codecs/StoZipImplodeHandle.h"
#include "reader/codecs/StoZipShrinkHandle.h"
#include "reader/codecs/StoZlibHandle.h"
#include "reader/core/StoCRC.h"
#include "reader/core/StoCRCHandle.h"
#include "reader/core/StoChecksumHandle.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"
#include "reader/formats/mainstream/StoZipParser.h"
#include "reader/formats/mainstream/StoZipReader.h"

namespace {

using Cursor = StoZipReader::Cursor;

constexpr uint32_t zipItTag = 0x5A504954; // "ZPIT"
constexpr int winZipAESMethod = 99;
constexpr int winZipAESVendor = 0x4541; // "AE"
constexpr int flagSizesFollowData = 0x08;
constexpr int flagStrongEncryption = 0x40;
// Mac times below one day are placeholders, not dates.
constexpr int64_t smallestMacTime = 86400;
// Finder flags, 24 bytes of Finder data and three times with their offsets at most.
constexpr int macAttributeBytes = 2 + 24 + 3 * 8 + 3 * 4;

uint32_t bigEndian32(Cursor& c)
{
    return c.id();
}

// Reads two bytes high byte first, so 0x12 then 0x34 gives 0x1234. The pointer is taken before the
// cursor is advanced past them.
uint16_t bigEndian16(Cursor& c)
{
    const uint8_t* p = c.bytes();
    c.skip(2);
    return uint16_t(p[0] << 8 | p[1]);
}

// The seconds are unsigned 32-bit, so every result falls between 1970 and 2^32-1 seconds after it,
// and none comes before 1970.
StoDate dateSince1970(uint32_t seconds)
{
    return StoDate::dateWithTimeIntervalSince1970(double(seconds));
}

// The field is taken by value, so the caller's cursor does not move. Flag bits 0, 1 and 2 select
// modification, access and creation. Only the selected times are stored, packed in that order:
// flags 0x05 means the first word is the modification time and the second is the creation time.
void readExtendedTimestamp(Cursor field, StoDict& dict)
{
    int flags = field.uint8();
    const char* keys[] = {StoLastModificationDate, StoLastAccessDate, StoCreationDate};
    for (int bit = 0; bit < 3; bit++) {
        if (!(flags & (1 << bit))) continue;
        // The central copy of this field announces times it does not hold.
        if (field.remaining() < 4) return;
        dict.set(keys[bit], dateSince1970(field.uint32()));
    }
}

// The caller guarantees 8 bytes, which hold the access time and then the modification time. The
// user id needs a size of at least 10 and the group id at least 12.
void readUnixFirstKind(Cursor field, int size, StoDict& dict)
{
    dict.set(StoLastAccessDate, dateSince1970(field.uint32()));
    dict.set(StoLastModificationDate, dateSince1970(field.uint32()));
    if (size >= 10) dict.set(StoPosixUser, unsigned(field.uint16()));
    if (size >= 12) dict.set(StoPosixGroup, unsigned(field.uint16()));
}

void readUnixVariableWidth(Cursor field, StoDict& dict)
{
    // Only version 1 is read. After the version byte, the user id and then the group id each come
    // as a width byte followed by that many bytes.
    if (field.uint8() != 1) return;
    for (const char* key : {StoPosixUser, StoPosixGroup}) {
        int width = field.uint8();
        if (width == 8) {
            dict.set(key, uint64_t(field.uint64()));
        } else if (width == 4) {
            dict.set(key, uint64_t(field.uint32()));
        } else if (width == 2) {
            dict.set(key, uint64_t(field.uint16()));
        } else {
            field.skip(width);
        }
    }
}

void readZipItFile(Cursor field, int size, StoDict& dict)
{
    // The caller guarantees 12 bytes: the tag, then the type and creator words, each stored
    // big-endian. Finder flags need 14 bytes, that is 4+4+4+2.
    if (bigEndian32(field) != zipItTag) return;
    dict.set(StoFileType, bigEndian32(field));
    dict.set(StoFileCreator, bigEndian32(field));
    if (size >= 14) dict.set(StoFinderFlags, unsigned(bigEndian16(field)));
}

void readZipItFolder(Cursor field, StoDict& dict)
{
    if (bigEndian32(field) != zipItTag) return;
    dict.set(StoFinderFlags, unsigned(bigEndian16(field)));
}

void readUnicodePath(Cursor field, int size, const StoData& nameData, StoArchiveParser& parser, StoDict& dict)
{
    // A version byte of 1 and a CRC come first, and the rest of the field (size - 5 bytes) is the
    // UTF-8 name.
    if (field.uint8() != 1) return;
    uint32_t crc = field.uint32();
    uint32_t nameCRC = ~StoCRCOfBytes(0xFFFFFFFF, nameData.data(), int(nameData.size()), StoIEEECRC32Table);
    // The stored CRC must match the CRC-32 of the raw header name. On a mismatch the name is left
    // as parsed from the header.
    if (crc != nameCRC) return;
    StoData name = field.sub(size - 5).data();
    dict.set(StoFileName, parser.StoPathWithData(name, "UTF-8", "/\\"));
}

void readWinZipAES(Cursor field, StoDict& dict)
{
    // Needs 7 bytes (2+2+1+2). The last value is the entry's real compression method, which
    // decryptionHandle uses in place of the AES method number.
    dict.set(WinZipAESVersion, int(field.uint16()));
    dict.set(WinZipAESVendor, int(field.uint16()));
    dict.set(WinZipAESKeySize, int(field.uint8()));
    dict.set(WinZipAESCompressionMethod, int(field.uint16()));
}

// The times of the Mac attribute data, each added to its offset unless the offsets are absent.
void readMacTimes(StoHandle& attributes, int flags, StoDict& dict)
{
    dict.set(StoFinderFlags, unsigned(attributes.readUInt16LE()));
    // The 24 bytes after the Finder flags are skipped.
    attributes.skipBytes(24);
    int64_t times[3];
    for (int64_t& time : times)
        time = (flags & 0x08) ? attributes.readInt64LE() : int64_t(attributes.readUInt32LE());
    // With flag 0x10 clear, three signed 32-bit offsets follow all three times and are added to
    // them in the same order.
    if (!(flags & 0x10)) {
        for (int64_t& time : times)
            time += attributes.readInt32LE();
    }
    const char* keys[] = {StoCreationDate, StoLastModificationDate, MacOSBackupDate};
    // The times count seconds since 1904. Values under one day are dropped, so a zero time sets no
    // key.
    for (int i = 0; i < 3; i++)
        if (times[i] >= smallestMacTime)
            dict.set(keys[i], StoDate::StoDateWithTimeIntervalSince1904(double(times[i])));
}

} // namespace

// ---- extra fields ----

std::shared_ptr<StoDict> StoZipParser::parseZipExtraWithLength(
    int length, const StoData& nameData, uint64_t* uncompressedSize, uint64_t* compressedSize)
{
    // The whole extra area is read at once, and the handle is then put exactly past it, whatever
    // the parsing consumed.
    std::shared_ptr<StoHandle> fh = handle();
    int64_t start = fh->offsetInFile();
    StoData extra = fh->readDataOfLength(length);
    auto dict = parseZipExtraWithBytes(extra.data(), length, nameData, uncompressedSize, compressedSize);
    fh->seekToFileOffset(start + length);
    return dict;
}

std::shared_ptr<StoDict> StoZipParser::parseZipExtraWithBytes(const uint8_t* bytes, int length,
    const StoData& nameData, uint64_t* uncompressedSize, uint64_t* compressedSize)
{
    auto dict = std::make_shared<StoDict>();
    Cursor area(bytes, length);
    // Each field is a 2-byte id, a 2-byte size and its data. The scan stops once fewer than 10
    // bytes remain, so a last field that is shorter than that in total is not read.
    while (area.remaining() >= 10) {
        int id = area.uint16();
        int size = area.uint16();
        // A size running past the area ends the scan, and the fields already parsed are kept.
        if (size > area.remaining()) break;
        // Handlers read from this field-sized cursor, never from the area cursor itself.
        Cursor field = area.sub(size);
        switch (id) {
        case 0x0001:
            // The Zip64 key is set even when no size pointers are given.
            dict->set(Zip64, true);
            if (!uncompressedSize || !compressedSize) break;
            // A size is replaced only when it holds the 32-bit marker 0xFFFFFFFF. The replacements
            // are taken in order, so if only the compressed size is marked, the first 8 bytes go
            // to it.
            if (*uncompressedSize == 0xFFFFFFFF && field.remaining() >= 8) *uncompressedSize = field.uint64();
            if (*compressedSize == 0xFFFFFFFF && field.remaining() >= 8) *compressedSize = field.uint64();
            break;
        case 0x5455:
            if (size >= 5) readExtendedTimestamp(field, *dict);
            break;
        case 0x5855:
            if (size >= 8) readUnixFirstKind(field, size, *dict);
            break;
        case 0x7855:
            if (size >= 4) {
                dict->set(StoPosixUser, unsigned(field.uint16()));
                dict->set(StoPosixGroup, unsigned(field.uint16()));
            }
            break;
        case 0x7875:
            if (size >= 8) readUnixVariableWidth(field, *dict);
            break;
        case 0x334D:
            if (size >= 14) readMacintoshField(field.bytes(), size, *dict);
            break;
        case 0x2605:
            if (size >= 13 && bigEndian32(field) == zipItTag) dict->set(StoIsMacBinary, true);
            break;
        case 0x2705:
            if (size >= 12) readZipItFile(field, size, *dict);
            break;
        case 0x2805:
            if (size >= 6) readZipItFolder(field, *dict);
            break;
        case 0x7075:
            if (size >= 6) readUnicodePath(field, size, nameData, *this, *dict);
            break;
        case 0x9901:
            if (size >= 7) readWinZipAES(field, *dict);
            break;
        default:
            break;
        }
    }
    return dict;
}

void StoZipParser::readMacintoshField(const uint8_t* bytes, int size, StoDict& dict)
{
    Cursor field(bytes, size);
    // The leading word is the full attribute length, used as the decompressed size. The type and
    // creator are stored before anything can fail, so they survive an unsupported method.
    uint32_t length = field.uint32();
    int flags = field.uint16();
    dict.set(StoFileType, bigEndian32(field));
    dict.set(StoFileCreator, bigEndian32(field));

    std::shared_ptr<StoHandle> attributes;
    // With flag 0x04 clear, the attribute data is packed: a method number, 4 skipped bytes, then
    // the compressed data.
    if (!(flags & 0x04)) {
        int method = field.uint16();
        field.skip(4);
        auto packed = StoMemoryHandle::memoryHandleForReadingData(field.data());
        attributes = decompressionHandleWithHandle(packed, method, 0, length);
        // An unsupported method has already been reported by decompressionHandleWithHandle, and no
        // times are read.
        if (!attributes) return;
    } else {
        attributes = StoMemoryHandle::memoryHandleForReadingData(field.data());
    }
    // Fewer than 26 bytes (2 flag bytes and 24 Finder bytes) leaves no room for any time, so
    // nothing more is read.
    if (length < 26) return;
    // Only the first bytes matter, however long the data claims to be.
    StoData head = attributes->readDataOfLengthAtMost(macAttributeBytes);
    auto memory = StoMemoryHandle::memoryHandleForReadingData(head);
    readMacTimes(*memory, flags, dict);
}

// ---- decoders and streams ----

std::shared_ptr<StoHandle> StoZipParser::decompressionHandleWithHandle(
    std::shared_ptr<StoHandle> handle, int method, int flags, int64_t size)
{
    // Method 0 hands back the same handle, unwrapped. Flag bits 2 and 4 reach only the implode
    // decoder.
    switch (method) {
    case 0:
        return handle;
    case 1:
        return std::make_shared<StoZipShrinkHandle>(std::move(handle), size);
    case 6:
        return std::make_shared<StoZipImplodeHandle>(std::move(handle), size, flags & 2, flags & 4);
    case 8:
        return StoZlibHandle::deflateHandleWithHandle(std::move(handle));
    case 9:
        return std::make_shared<StoDeflateHandle>(std::move(handle), size, StoDeflateVariantDeflate64);
    case 12:
        return StoBzip2Handle::bzip2HandleWithHandle(std::move(handle), size);
    // Any other method is reported and gives nullptr, which rawHandleForEntryWithDictionary
    // returns as is.
    default: {
        char reason[64];
        std::snprintf(reason, sizeof(reason), "Unsupported compression method %d", method);
        reportInterestingFileWithReason(reason);
        return nullptr;
    }
    }
}

std::shared_ptr<StoHandle> StoZipParser::decryptionHandle(
    const StoDict& dict, std::shared_ptr<StoHandle> handle, int& method, bool& authenticated)
{
    // The compressed size is the length of the encrypted stream, and 0 when it is absent.
    int64_t length = dict.int64ForKey(StoCompressedSize).value_or(0);
    if (method == winZipAESMethod) {
        // The method is changed for the caller. If the AES field is missing it becomes -1, which
        // the decompressor then reports as unsupported.
        method = int(dict.int64ForKey(WinZipAESCompressionMethod).value_or(-1));
        int64_t version = dict.int64ForKey(WinZipAESVersion).value_or(0);
        int64_t vendor = dict.int64ForKey(WinZipAESVendor).value_or(0);
        int64_t keySize = dict.int64ForKey(WinZipAESKeySize).value_or(0);
        if ((version != 1 && version != 2) || vendor != winZipAESVendor || keySize < 1 || keySize > 3)
            StoException::raiseNotSupportedException();
        // Version 2 entries are checked by the AES handle rather than by CRC.
        authenticated = version == 2;
        return std::make_shared<StoWinZipAESHandle>(
            std::move(handle), length, encodedPassword(), int32_t(8 * keySize + 8));
    }
    int flags = int(dict.int64ForKey(ZipFlags).value_or(0));
    if (flags & flagStrongEncryption) StoException::raiseNotSupportedException();
    // When the sizes follow the data, the test byte is bits 8 to 15 of the local date. Otherwise
    // it is the top byte of the CRC, so a CRC of 0xA1B2C3D4 gives 0xA1.
    uint8_t testByte = (flags & flagSizesFollowData)
        ? uint8_t(dict.uint64ForKey(ZipLocalDate).value_or(0) >> 8)
        : uint8_t(dict.uint64ForKey(ZipCRC32).value_or(0) >> 24);
    return std::make_shared<StoZipCryptHandle>(std::move(handle), length, encodedPassword(), testByte);
}

std::shared_ptr<StoHandle> StoZipParser::rawHandleForEntryWithDictionary(
    const StoDict& dict, bool wantChecksum)
{
    // The decryption and decompression layers are stacked on the handle at the entry's data
    // offset.
    std::shared_ptr<StoHandle> fh = handleAtDataOffsetForDictionary(dict);
    int method = int(dict.int64ForKey(ZipCompressionMethod).value_or(0));
    int flags = int(dict.int64ForKey(ZipFlags).value_or(0));
    int64_t size = dict.int64ForKey(StoFileSize).value_or(StoUnknownSize);

    std::shared_ptr<StoHandle> decrypted;
    bool authenticated = false;
    if (dict.boolForKey(StoIsEncrypted)) {
        // The method is passed by reference, so an AES entry's real method is known before the
        // decoder is chosen.
        decrypted = decryptionHandle(dict, fh, method, authenticated);
        fh = decrypted;
    }
    std::shared_ptr<StoHandle> decoder = decompressionHandleWithHandle(fh, method, flags, size);
    // A failed decoder or a request without a check returns the bare decoder.
    if (!decoder || !wantChecksum) return decoder;
    // Authenticated AES entries are verified through the decryption handle, and their stored CRC
    // is not used.
    if (authenticated) return std::make_shared<StoChecksumWrapperHandle>(decoder, decrypted);
    uint32_t crc = uint32_t(dict.uint64ForKey(ZipCRC32).value_or(0));
    // The CRC is checked over the decoder's full output against the stored value.
    return StoCRCHandle::IEEECRC32HandleWithHandle(decoder, decoder->fileSize(), crc, true);
}
