/*
 * Exposes an RPM package as one entry, its payload. parse reads the 96-byte lead, skips the
 * signature and reads the main header's index for the name, payload format and compressor, leaving
 * the handle at the payload; its offset and remaining length become the entry. The helpers bound
 * header sizes by what the file can hold and read NUL-ended strings from a header's data store.
 */
#include "reader/formats/mainstream/StoRPMParser.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "reader/core/StoException.h"
#include "reader/formats/mainstream/StoBoundedRead.h"

namespace {

constexpr uint32_t leadMagic = 0xEDABEEDB;
constexpr uint32_t headerMagic = 0x8EADE801;
constexpr uint32_t nameTag = 1000;
constexpr uint32_t payloadFormatTag = 1124;
constexpr uint32_t payloadCompressorTag = 1125;
constexpr int64_t largestString = 64 << 10;

struct HeaderSizes {
    int64_t count;
    int64_t storeSize;
};

HeaderSizes readHeaderSizes(StoHandle& fh, bool withMagic)
{
    // With magic, four bytes of magic and four skipped bytes come before the two counts. Each
    // index entry is 16 bytes, so count 10 with store 300 needs 460 bytes, which the file must be
    // able to hold before any of it is used.
    if (withMagic) {
        if (fh.readUInt32BE() != headerMagic) StoException::raiseIllegalDataException();
        fh.skipBytes(4);
    }
    HeaderSizes sizes {fh.readUInt32BE(), fh.readUInt32BE()};
    if (!StoBoundedRead::archiveCanHold(fh, sizes.count * 16 + sizes.storeSize)) fh.raiseEOF();
    return sizes;
}

// A string of the data store: from its offset to its first zero byte or the end of the store.
std::optional<std::string> readStoreString(StoHandle& fh, int64_t store, int64_t storeSize, uint64_t offset)
{
    // An offset outside the store gives no string rather than an error.
    if (offset >= static_cast<uint64_t>(storeSize)) return std::nullopt;
    fh.seekToFileOffset(store + static_cast<int64_t>(offset));
    std::string text;
    int64_t left = storeSize - static_cast<int64_t>(offset);
    char piece[256];
    // The store is read in 256-byte pieces up to the first zero or the store's end; text longer
    // than largestString without a zero is illegal data.
    while (left > 0) {
        auto n = static_cast<int32_t>(std::min<int64_t>(left, sizeof(piece)));
        fh.readBytes(n, piece);
        const void* zero = std::memchr(piece, 0, n);
        size_t used = zero ? static_cast<size_t>(static_cast<const char*>(zero) - piece) : n;
        text.append(piece, used);
        if (zero) break;
        if (static_cast<int64_t>(text.size()) > largestString) StoException::raiseIllegalDataException();
        left -= n;
    }
    return text;
}

std::string compressorExtension(const std::optional<std::string>& compressor)
{
    // Maps the compressor tag to a file extension; an unknown or absent compressor gives no
    // extension.
    if (!compressor) return "";
    if (*compressor == "xz") return "xz";
    if (*compressor == "bzip2") return "bz2";
    if (*compressor == "gzip") return "gz";
    if (*compressor == "lzma") return "lzma";
    return "";
}

} // namespace

bool StoRPMParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&)
{
    const uint8_t* b = firstBytes.data();
    return firstBytes.size() > 5 && (uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]) == leadMagic;
}

void StoRPMParser::parse()
{
    std::shared_ptr<StoHandle> fh = handle();
    uint8_t lead[96];
    fh->readBytes(sizeof(lead), lead);
    // The lead's name field starts at byte 10 and is at most 66 bytes, ending early at a NUL;
    // bytes 78 and 79 hold the signature type, big-endian.
    std::string name(
        reinterpret_cast<const char*>(lead + 10), strnlen(reinterpret_cast<const char*>(lead + 10), 66));
    skipSignature(lead[78] << 8 | lead[79]);

    int major = lead[4];
    // Version 2 headers carry no magic and later ones do. Before version 2 there is no main
    // header, and the payload is named as gzip-compressed cpio.
    if (major >= 2)
        name = readMainHeader(major > 2, name);
    else
        name += ".cpio.gz";

    int64_t payload = fh->offsetInFile();
    auto dict = std::make_shared<StoDict>();
    dict->set(StoFileName, StoPathWithData(StoData(name), "/"));
    dict->set(StoDataOffset, payload);
    dict->set(StoIsArchive, true);
    int64_t size = fh->fileSize();
    if (size != StoUnknownSize) {
        // The payload runs from here to the end of the file; the length is clamped at zero for a
        // file cut short inside the header.
        int64_t length = std::max<int64_t>(size - payload, 0);
        dict->set(StoFileSize, length);
        dict->set(StoCompressedSize, length);
        dict->set(StoDataLength, length);
    }
    addEntryWithDictionary(dict);
}

void StoRPMParser::skipSignature(int type)
{
    std::shared_ptr<StoHandle> fh = handle();
    if (type == 0) return;
    // Type 1 is a fixed 256 bytes and type 5 a header structure; any other type is reported and
    // refused.
    if (type == 1) return fh->skipBytes(256);
    if (type != 5) {
        reportInterestingFileWithReason("Unsupported signature type " + std::to_string(type));
        StoException::raiseNotSupportedException();
    }
    HeaderSizes sizes = readHeaderSizes(*fh, true);
    // A header-style signature is padded to a multiple of eight: count 7 with store 100 takes 212
    // bytes, skipped as 216.
    fh->skipBytes((sizes.count * 16 + sizes.storeSize + 7) & ~int64_t(7));
}

std::string StoRPMParser::readMainHeader(bool withMagic, const std::string& leadName)
{
    StoHandle& fh = *handle();
    HeaderSizes sizes = readHeaderSizes(fh, withMagic);
    int64_t index = fh.offsetInFile();
    int64_t store = index + sizes.count * 16;

    // The last entry of each tag decides; its string is read once the index has been walked.
    std::optional<uint64_t> offsets[3];
    const uint32_t tags[3] = {nameTag, payloadFormatTag, payloadCompressorTag};
    for (int64_t i = 0; i < sizes.count; i++) {
        // Each index entry holds a tag, a type, an offset into the store and a count; only the tag
        // and offset are kept.
        uint32_t tag = fh.readUInt32BE();
        fh.skipBytes(4);
        uint32_t offset = fh.readUInt32BE();
        fh.skipBytes(4);
        for (int t = 0; t < 3; t++)
            if (tag == tags[t]) offsets[t] = offset;
    }
    std::optional<std::string> values[3];
    for (int t = 0; t < 3; t++)
        if (offsets[t]) values[t] = readStoreString(fh, store, sizes.storeSize, *offsets[t]);

    // An absent tag falls back to the lead's name, cpio and gz, while a present but unrecognized
    // format or compressor adds no extension. So name foo with format cpio and compressor xz gives
    // foo.cpio.xz.
    std::string name = offsets[0] ? values[0].value_or("") : leadName;
    std::string format = offsets[1] ? (values[1] == "cpio" ? "cpio" : "") : "cpio";
    std::string compressor = offsets[2] ? compressorExtension(values[2]) : "gz";
    if (!format.empty()) name += "." + format;
    if (!compressor.empty()) name += "." + compressor;
    // The payload begins right after the store, and the handle is left there for parse.
    fh.seekToFileOffset(store + sizes.storeSize);
    return name;
}

std::shared_ptr<StoHandle> StoRPMParser::handleForEntryWithDictionary(const StoDict& dict, bool)
{
    // The payload is handed out as stored, without decompression.
    return handleAtDataOffsetForDictionary(dict);
}
