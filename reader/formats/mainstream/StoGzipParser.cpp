/*
 * Treats a gzip file as an archive of one entry. The parser reads the first member's header for
 * the entry's name, date and properties, and the entry's data comes from StoGzipHandle, which
 * decodes every concatenated member in turn. The handle is a state machine over parent_ that goes
 * from header to deflate data to trailer, then to the next header or to finished, keeping a CRC-32
 * per member and remembering whether any member failed. The self-extracting parser only shifts the
 * start: recognition records where the gzip data begins, and parsing and the entry handle seek
 * there first.
 */
#include "reader/formats/mainstream/StoGzipParser.h"

#include <algorithm>
#include <optional>

#include "reader/codecs/StoZlibHandle.h"
#include "reader/core/StoCRC.h"
#include "reader/core/StoException.h"
#include "reader/formats/mainstream/StoCompressedFileName.h"

namespace {

constexpr int gzipFixedHeaderSize = 10;
constexpr uint8_t deflateMethod = 8;
// A variant whose members carry no optional fields, whatever the flags say.
constexpr uint16_t plainMagic = 0x1FA1;

enum GzipFlags : uint8_t {
    flagHeaderCRC = 0x02,
    flagExtra = 0x04,
    flagName = 0x08,
    flagComment = 0x10,
};

struct GzipHeader {
    uint16_t magic;
    uint8_t method;
    uint8_t flags;
    uint32_t time;
    uint8_t extraflags;
    uint8_t os;
    std::optional<StoData> filename;
    std::optional<StoData> comment;
};

// Decodes the ten fixed header bytes: the magic is taken high byte first so it compares as 0x1F8B,
// and the time is little-endian.
GzipHeader headerFromBytes(const uint8_t* b)
{
    GzipHeader header {};
    header.magic = static_cast<uint16_t>(b[0] << 8 | b[1]);
    header.method = b[2];
    header.flags = b[3];
    header.time = static_cast<uint32_t>(b[4] | b[5] << 8 | b[6] << 16) | static_cast<uint32_t>(b[7]) << 24;
    header.extraflags = b[8];
    header.os = b[9];
    return header;
}

bool isGzipMagic(uint16_t magic)
{
    return magic == 0x1F8B || magic == 0x1F9E || magic == plainMagic;
}

// Whether the bytes agree with the start of a member as far as they go: a magic, then the method.
bool beginsMember(const uint8_t* bytes, int32_t length)
{
    // Fewer bytes than a header are judged only as far as they reach: a lone 0x1F counts as a
    // member start, and so does 0x1F 0x8B with no third byte, while a zero first byte does not.
    if (length < 1 || bytes[0] != 0x1F) return false;
    if (length >= 2 && !isGzipMagic(static_cast<uint16_t>(0x1F00 | bytes[1]))) return false;
    return length < 3 || bytes[2] == deflateMethod;
}

// Header strings end at a zero byte; without `keep` they are only skipped.
std::optional<StoData> readZeroTerminated(StoHandle& handle, bool keep)
{
    std::vector<uint8_t> bytes;
    for (uint8_t b = handle.readUInt8(); b != 0; b = handle.readUInt8())
        if (keep) bytes.push_back(b);
    if (!keep) return std::nullopt;
    return StoData(std::move(bytes));
}

void readOptionalFields(StoHandle& handle, GzipHeader& header, bool keepStrings)
{
    if (header.magic == plainMagic) return;
    // The optional fields come in this fixed order: an extra field led by its little-endian
    // length, the name, the comment, then a two-byte header CRC that is skipped unchecked.
    if (header.flags & flagExtra) handle.readAndDiscardBytes(handle.readUInt16LE());
    if (header.flags & flagName) header.filename = readZeroTerminated(handle, keepStrings);
    if (header.flags & flagComment) header.comment = readZeroTerminated(handle, keepStrings);
    if (header.flags & flagHeaderCRC) handle.readAndDiscardBytes(2);
}

std::string entryNameForArchiveName(const std::string& name)
{
    using namespace StoCompressedFileName;
    // The extension is compared in lower case but the base keeps its case. "Data.TGZ" gives
    // "Data.tar", "notes.txt.gz" gives "notes.txt", and a name without an extension is kept whole.
    std::string extension = lowercased(pathExtension(name));
    std::string base = deletingPathExtension(name);
    if (extension == "tgz") return base + ".tar";
    if (extension == "adz") return base + ".adf";
    if (extension == "cpgz") return base + ".cpio";
    return base;
}

} // namespace

// ---- StoGzipParser ----

bool StoGzipParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&)
{
    if (firstBytes.size() < 3) return false;
    const uint8_t* b = firstBytes.data();
    if (b[0] != 0x1F) return false;
    // The third byte must be the deflate method for the two usual magics; the 0xA1 variant is
    // accepted on its first two bytes alone.
    return ((b[1] == 0x8B || b[1] == 0x9E) && b[2] == deflateMethod) || b[1] == 0xA1;
}

void StoGzipParser::parse()
{
    std::shared_ptr<StoHandle> fh = handle();
    uint8_t fixed[gzipFixedHeaderSize];
    fh->readBytes(gzipFixedHeaderSize, fixed);
    GzipHeader header = headerFromBytes(fixed);
    if (header.method != deflateMethod) StoException::raiseIllegalDataException();
    readOptionalFields(*fh, header, true);

    // Only the first member's header is read here; later members matter only to the decoding
    // handle.
    std::string entryName = entryNameForArchiveName(name());
    auto dict = std::make_shared<StoDict>();
    dict->set(StoFileName, StoPathWithUnseparatedString(entryName));
    // A time of zero means the compressor had none to store.
    if (header.time != 0)
        dict->set(StoLastModificationDate, StoDate::dateWithTimeIntervalSince1970(header.time));
    dict->set(StoCompressionName, "Deflate");
    dict->set(GzipExtraFlags, static_cast<unsigned>(header.extraflags));
    dict->set(GzipOS, static_cast<unsigned>(header.os));
    if (StoCompressedFileName::namesArchive(entryName)) dict->set(StoIsArchive, true);
    // The compressed size is the whole file, stub included for the self-extracting form.
    int64_t size = fh->fileSize();
    if (size != StoUnknownSize) dict->set(StoCompressedSize, size);
    if (header.filename) dict->set(GzipFilename, StoStringWithData(*header.filename));
    if (header.comment) dict->set(StoComment, StoStringWithData(*header.comment));
    addEntryWithDictionary(dict);
}

std::shared_ptr<StoHandle> StoGzipParser::handleForEntryWithDictionary(const StoDict&, bool)
{
    // The seek must come first, because the new handle takes its start offset from the parent's
    // current position.
    handle()->seekToFileOffset(gzipDataOffset());
    return std::make_shared<StoGzipHandle>(handle());
}

// ---- StoGzipSFXParser ----

bool StoGzipSFXParser::recognizeFileWithHandle(const std::shared_ptr<StoHandle>&, const StoData& firstBytes,
    const std::string&, StoDict& propertiesToAdd)
{
    const uint8_t* b = firstBytes.data();
    int64_t length = static_cast<int64_t>(firstBytes.size());
    if (length < 5 || b[0] != '#' || b[1] != '!') return false;
    // The stub is searched within the first requiredHeaderSize bytes, stopping three bytes short
    // so that b[i + 2] stays inside the data. The offset found becomes GzipSFXOffset.
    int64_t end = std::min<int64_t>(length, requiredHeaderSize()) - 3;
    for (int64_t i = 2; i < end; i++) {
        if (b[i] == 0x1F && (b[i + 1] == 0x8B || b[i + 1] == 0x9E) && b[i + 2] == deflateMethod) {
            propertiesToAdd.set(GzipSFXOffset, i);
            return true;
        }
    }
    return false;
}

void StoGzipSFXParser::parse()
{
    // The base parse reads the header from wherever the handle stands, so it must start at the
    // recorded offset.
    handle()->seekToFileOffset(gzipDataOffset());
    StoGzipParser::parse();
}

int64_t StoGzipSFXParser::gzipDataOffset()
{
    return properties().int64ForKey(GzipSFXOffset).value_or(0);
}

// ---- StoGzipHandle ----

StoGzipHandle::StoGzipHandle(std::shared_ptr<StoHandle> handle)
    : StoStreamHandle(handle->name())
    , parent_(std::move(handle))
    , startoffs_(parent_->offsetInFile())
{
}

bool StoGzipHandle::isChecksumCorrect()
{
    // Stays false while members remain, so a stream read only in part is never reported as
    // checked.
    return state_ == finished && checksumscorrect_;
}

void StoGzipHandle::resetStream()
{
    // Rewinding parent_ and dropping the member handle lets the stream be decoded again from its
    // first member.
    parent_->seekToFileOffset(startoffs_);
    currhandle_.reset();
    state_ = readingHeader;
    checksumscorrect_ = true;
    firstmember_ = true;
}

int32_t StoGzipHandle::streamAtMost(int32_t n, uint8_t* buffer)
{
    int32_t total = 0;
    // Steps through the states until n bytes are out or the stream is done; the header and trailer
    // steps produce no bytes themselves.
    while (total < n && state_ != finished) {
        if (state_ == readingHeader) {
            readMemberHeader();
        } else if (state_ == copyingData) {
            int32_t got = currhandle_->readAtMost(n - total, buffer + total);
            // The CRC runs over the decoded bytes as they are handed out, so every byte is covered
            // before the trailer is compared; a zero-byte read means the member's deflate data has
            // ended.
            crc_ = StoCRCOfBytes(crc_, buffer + total, got, StoIEEECRC32Table);
            total += got;
            if (got == 0) state_ = readingTrailer;
        } else {
            readMemberTrailer();
        }
    }
    if (state_ == finished) {
        endStream();
        currhandle_.reset();
    }
    return total;
}

void StoGzipHandle::readMemberHeader()
{
    uint8_t fixed[gzipFixedHeaderSize];
    int32_t got = parent_->readAtMost(gzipFixedHeaderSize, fixed);
    if (!firstmember_ && !beginsMember(fixed, got)) {
        // Padding or other bytes behind the last complete member are not a member: every
        // member before them was decoded and checked, so the data ends here. Bytes that start
        // like a member are a member cut short, whose loss must not pass unnoticed.
        state_ = finished;
        return;
    }
    // A later member cut short before ten bytes, and a first member shorter than ten bytes, end
    // the stream with an error.
    if (got < gzipFixedHeaderSize) parent_->raiseEOF();
    GzipHeader header = headerFromBytes(fixed);
    if (header.method != deflateMethod) StoException::raiseIllegalDataException();
    readOptionalFields(*parent_, header, false);

    auto deflate = StoZlibHandle::deflateHandleWithHandle(parent_);
    // The trailer is read from parent_ right after this handle ends, so parent_ must then stand
    // just behind the deflate data; the handle is asked to seek back for that.
    deflate->setSeekBackAtEOF(true);
    currhandle_ = std::move(deflate);
    // Each member's CRC starts at all ones, and the trailer is compared with its inverse.
    crc_ = 0xFFFFFFFF;
    firstmember_ = false;
    state_ = copyingData;
}

void StoGzipHandle::readMemberTrailer()
{
    currhandle_.reset();
    uint8_t trailer[8];
    try {
        // A trailer cut short marks the checksum as failed and ends the stream instead of raising,
        // so the decoded data is still delivered.
        parent_->readBytes(8, trailer);
    } catch (const StoException&) {
        checksumscorrect_ = false;
        state_ = finished;
        return;
    }
    // Only the first four trailer bytes, the little-endian CRC-32, are checked; the stored length
    // is not used.
    uint32_t storedcrc = static_cast<uint32_t>(trailer[0] | trailer[1] << 8 | trailer[2] << 16)
        | static_cast<uint32_t>(trailer[3]) << 24;
    if (storedcrc != ~crc_) checksumscorrect_ = false;
    // More bytes after a trailer are taken as a further member, and readMemberHeader decides
    // whether they really start one.
    state_ = parent_->atEndOfFile() ? finished : readingHeader;
}
