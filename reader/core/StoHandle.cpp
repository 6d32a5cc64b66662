/*
 * Provides the default behaviour of the handle base class and the reading and writing helpers
 * built on its few virtual primitives. Subclasses supply readAtMost, writeBytes, seeking,
 * offsetInFile and fileSize, and the base versions raise NotImplemented. Whole-data reads,
 * fixed-width integers, bit fields, lines, sub-handles and pattern scanning are all composed from
 * those calls. Bit reading keeps a partly used byte together with the offset just after it, so
 * that state is discarded whenever the handle has moved by other means. Failures are raised as
 * StoException with the demangled class name and the handle's name in the reason.
 */
#include "reader/core/StoHandle.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "reader/core/StoException.h"
#include "reader/core/StoSubHandle.h"

namespace {

constexpr int32_t chunkSize = 16384;
constexpr int32_t scanBufferSize = 65536;

std::string demangledName(const std::type_info& type)
{
    int status = 0;
    // Falls back to the mangled name when demangling fails; the demangled buffer is released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

} // namespace

StoHandle::StoHandle(std::string name)
    : name_(std::move(name))
{
}

StoHandle::StoHandle(const StoHandle& other)
    : std::enable_shared_from_this<StoHandle>()
    , name_(other.name_ + " (copy)")
    , bitoffs_(other.bitoffs_)
    , readbyte_(other.readbyte_)
    , readbitsleft_(other.readbitsleft_)
    , writebyte_(other.writebyte_)
    , writebitsleft_(other.writebitsleft_)
{
}

StoHandle::~StoHandle() = default;

std::shared_ptr<StoHandle> StoHandle::copy()
{
    // Handles that cannot duplicate themselves raise NotSupported; the nonCopied sub-handle forms
    // do not call this.
    raiseNotSupported("copyWithZone:");
}

std::string StoHandle::className() const
{
    return demangledName(typeid(*this));
}

std::string StoHandle::description()
{
    return className() + " for \"" + name_ + "\", position " + std::to_string(offsetInFile());
}

bool StoHandle::hasChecksum()
{
    return false;
}
bool StoHandle::isChecksumCorrect()
{
    return true;
}

double StoHandle::estimatedProgress()
{
    int64_t size = fileSize();
    // An unknown or non-positive size gives 0 rather than being divided by.
    if (size == StoUnknownSize || size <= 0) return 0;
    return static_cast<double>(offsetInFile()) / static_cast<double>(size);
}

void StoHandle::close() { }
int64_t StoHandle::fileSize()
{
    return StoUnknownSize;
}
int64_t StoHandle::offsetInFile()
{
    raiseNotImplemented("offsetInFile");
}
bool StoHandle::atEndOfFile()
{
    raiseNotImplemented("atEndOfFile");
}
void StoHandle::seekToFileOffset(int64_t)
{
    raiseNotImplemented("seekToFileOffset:");
}
void StoHandle::seekToEndOfFile()
{
    raiseNotImplemented("seekToEndOfFile");
}
void StoHandle::pushBackByte(int)
{
    raiseNotImplemented("pushBackByte:");
}
int32_t StoHandle::readAtMost(int32_t, void*)
{
    raiseNotImplemented("readAtMost:toBuffer:");
}
void StoHandle::writeBytes(int32_t, const void*)
{
    raiseNotImplemented("writeBytes:fromBuffer:");
}

// ---- data ----

StoData StoHandle::fileContents()
{
    seekToFileOffset(0);
    return remainingFileContents();
}

StoData StoHandle::remainingFileContents()
{
    std::vector<uint8_t> bytes;
    int64_t size = fileSize();
    if (size != StoUnknownSize) {
        int64_t remaining = size - offsetInFile();
        // The reserve is only a hint and is made only for remainders under 1 GiB. The loop reads
        // 16 KiB chunks until readAtMost returns 0 or less, whatever fileSize said.
        if (remaining > 0 && remaining < (int64_t(1) << 30)) bytes.reserve(static_cast<size_t>(remaining));
    }
    for (;;) {
        size_t old = bytes.size();
        bytes.resize(old + chunkSize);
        int32_t got = readAtMost(chunkSize, bytes.data() + old);
        // Each chunk is cut back to what actually arrived.
        bytes.resize(old + std::max(got, 0));
        if (got <= 0) break;
    }
    return StoData(std::move(bytes));
}

StoData StoHandle::readDataOfLength(int32_t n)
{
    return copyDataOfLength(n);
}
StoData StoHandle::readDataOfLengthAtMost(int32_t n)
{
    return copyDataOfLengthAtMost(n);
}

// The count may come from a hostile header: never allocate more than the handle can hold, and
// for large counts grow in steps as the bytes actually arrive.
StoData StoHandle::copyDataOfLength(int32_t n)
{
    if (n < 0) raiseNotSupported("copyDataOfLength:");
    int64_t size = fileSize();
    // When too few bytes remain, the rest are consumed before EndOfFile is raised, so the handle
    // ends at the end of its data.
    if (size != StoUnknownSize && n > size - offsetInFile()) {
        readAndDiscardAtMost(n);
        raiseEOF();
    }
    std::vector<uint8_t> bytes;
    // A known size can still be a declared one (a window or a stream whose header gave its
    // length), so only small counts are allocated at once.
    if (size != StoUnknownSize && n <= chunkSize) {
        bytes.resize(static_cast<size_t>(n));
        readBytes(n, bytes.data());
        return StoData(std::move(bytes));
    }
    int32_t done = 0;
    while (done < n) {
        // Steps grow with what has already arrived. For n = 100000 they are 16384, 16384, 32768
        // and 34464, so memory never runs far ahead of the bytes actually read.
        int32_t step = std::min(n - done, std::max(chunkSize, done));
        bytes.resize(static_cast<size_t>(done) + step);
        int32_t got = readAtMost(step, bytes.data() + done);
        done += std::max(got, 0);
        // A short step means the data ran out; the bytes read so far stay consumed.
        if (got < step) raiseEOF();
    }
    return StoData(std::move(bytes));
}

StoData StoHandle::copyDataOfLengthAtMost(int32_t n)
{
    if (n < 0) raiseNotSupported("copyDataOfLengthAtMost:");
    int64_t size = fileSize();
    // A known size caps n at the bytes left, never below 0. Unlike copyDataOfLength, a short read
    // ends the loop instead of raising.
    if (size != StoUnknownSize) n = static_cast<int32_t>(std::clamp<int64_t>(size - offsetInFile(), 0, n));
    std::vector<uint8_t> bytes;
    int32_t done = 0;
    while (done < n) {
        int32_t step = std::min(n - done, std::max(chunkSize, done));
        bytes.resize(static_cast<size_t>(done) + step);
        int32_t got = readAtMost(step, bytes.data() + done);
        done += std::max(got, 0);
        if (got < step) break;
    }
    bytes.resize(static_cast<size_t>(done));
    return StoData(std::move(bytes));
}

int64_t StoHandle::readAndDiscardAtMost(int64_t n)
{
    uint8_t scratch[chunkSize];
    int64_t done = 0;
    while (done < n) {
        int32_t want = static_cast<int32_t>(std::min<int64_t>(n - done, chunkSize));
        int32_t got = readAtMost(want, scratch);
        // Stops early at the end of data and returns the count skipped, which readAndDiscardBytes
        // compares with n.
        if (got <= 0) break;
        done += got;
    }
    return done;
}

void StoHandle::readAndDiscardBytes(int64_t n)
{
    if (readAndDiscardAtMost(n) != n) raiseEOF();
}

uint64_t StoHandle::readBigEndian(int width)
{
    uint8_t b[8];
    readBytes(width, b);
    uint64_t value = 0;
    // Bytes are combined first to last: for width 3 and bytes 01 02 03 the result is 0x010203,
    // while readLittleEndian gives 0x030201.
    for (int i = 0; i < width; i++)
        value = (value << 8) | b[i];
    return value;
}

uint64_t StoHandle::readLittleEndian(int width)
{
    uint8_t b[8];
    readBytes(width, b);
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; i--)
        value = (value << 8) | b[i];
    return value;
}

void StoHandle::writeBigEndian(uint32_t value, int width)
{
    uint8_t b[4];
    // Emits the low width bytes of value, most significant first: value 0x1234 with width 2 gives
    // 12 34.
    for (int i = 0; i < width; i++)
        b[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    writeBytes(width, b);
}

void StoHandle::writeLittleEndian(uint32_t value, int width)
{
    uint8_t b[4];
    for (int i = 0; i < width; i++)
        b[i] = static_cast<uint8_t>(value >> (8 * i));
    writeBytes(width, b);
}

void StoHandle::writeData(const StoData& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // writeBytes takes an int32_t count, so data larger than INT32_MAX goes out in several
        // calls.
        int32_t step = static_cast<int32_t>(std::min<size_t>(data.size() - done, INT32_MAX));
        writeBytes(step, data.data() + done);
        done += step;
    }
}

// ---- bits ----

// Loads the next byte for bit reading when the current one is used up.
bool StoHandle::fetchBitByte()
{
    // Does nothing while bits remain. bitoffs_ records the offset just after the loaded byte, and
    // readBits compares against it to detect movement.
    if (readbitsleft_ != 0) return false;
    readbyte_ = readUInt8();
    bitoffs_ = offsetInFile();
    readbitsleft_ = 8;
    return true;
}

uint32_t StoHandle::readBits(int n)
{
    // If anything moved the handle since the last bit read, leftover bits are dropped and reading
    // restarts at a byte boundary. Counts below 1 give 0 and counts above 32 are cut to 32.
    if (offsetInFile() != bitoffs_) readbitsleft_ = 0;
    if (n < 1) return 0;
    n = std::min(n, 32);
    uint64_t result = 0;
    while (n > 0) {
        fetchBitByte();
        int k = std::min<int>(n, readbitsleft_);
        // Most significant bits come first: 12 bits from AB CD give 0xABC and leave the low 4 bits
        // of CD for the next call.
        uint32_t bits = (readbyte_ >> (readbitsleft_ - k)) & ((1u << k) - 1);
        result = (result << k) | bits;
        readbitsleft_ -= k;
        n -= k;
    }
    return static_cast<uint32_t>(result);
}

uint32_t StoHandle::readBitsLE(int n)
{
    if (offsetInFile() != bitoffs_) readbitsleft_ = 0;
    if (n < 1) return 0;
    n = std::min(n, 32);
    uint64_t result = 0;
    int collected = 0;
    while (collected < n) {
        fetchBitByte();
        int k = std::min<int>(n - collected, readbitsleft_);
        // Least significant bits come first, each group placed above those already collected. 12
        // bits from AB CD give 0xDAB and leave the high 4 bits of CD.
        uint32_t bits = (readbyte_ >> (8 - readbitsleft_)) & ((1u << k) - 1);
        result |= static_cast<uint64_t>(bits) << collected;
        readbitsleft_ -= k;
        collected += k;
    }
    return static_cast<uint32_t>(result);
}

static int32_t signExtend(uint32_t value, int n)
{
    if (n < 1) return 0;
    if (n >= 32) return static_cast<int32_t>(value);
    // Flips and then subtracts the sign bit: for n = 3, value 5 gives (5 ^ 4) - 4 = -3, while
    // value 3 stays 3.
    uint32_t sign = 1u << (n - 1);
    return static_cast<int32_t>((value ^ sign) - sign);
}

int32_t StoHandle::readSignedBits(int n)
{
    return signExtend(readBits(n), n);
}
int32_t StoHandle::readSignedBitsLE(int n)
{
    return signExtend(readBitsLE(n), n);
}

void StoHandle::writeBits(int n, uint32_t value)
{
    while (n > 0) {
        // A filled byte is written only once a further bit needs room, so the last byte of a run
        // stays in writebyte_ until flushWriteBits.
        if (writebitsleft_ == 0) {
            writeUInt8(writebyte_);
            writebyte_ = 0;
            writebitsleft_ = 8;
        }
        int k = std::min<int>(n, writebitsleft_);
        // Takes the top k of the n bits still to write: writeBits(3, 5) on an empty byte sets
        // writebyte_ to 0xA0 and leaves 5 bits free.
        uint32_t bits = static_cast<uint32_t>(static_cast<uint64_t>(value) >> (n - k)) & ((1u << k) - 1);
        writebyte_ |= static_cast<uint8_t>(bits << (writebitsleft_ - k));
        n -= k;
        writebitsleft_ -= k;
    }
}

void StoHandle::flushWriteBits()
{
    // Writes the current byte, padded with zero bits, whenever any of its bits are used, including
    // a completely filled one.
    if (writebitsleft_ != 8) writeUInt8(writebyte_);
    writebyte_ = 0;
    writebitsleft_ = 8;
}

// ---- lines ----

StoData StoHandle::readLine()
{
    std::vector<uint8_t> line;
    uint8_t b;
    bool any = false;
    // Reads one byte per call until a line feed, which is not kept. A last line without one is
    // returned as it is.
    while (readAtMost(1, &b) == 1) {
        any = true;
        if (b == '\n') break;
        line.push_back(b);
    }
    // EndOfFile is raised only when not a single byte was left; an empty line before a line feed
    // returns empty data. A trailing carriage return is removed.
    if (!any) raiseEOF();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return StoData(std::move(line));
}

std::optional<std::string> StoHandle::readUTF8Line()
{
    StoData line = readLine();
    // Invalid UTF-8 gives nothing, and the line has already been consumed by then.
    if (!StoIsValidUTF8(line.data(), line.size())) return std::nullopt;
    return line.string();
}

std::optional<std::string> StoHandle::readLineWithEncoding(StoStringEncoding encoding)
{
    StoData line = readLine();
    return StoEncodings::decode(line.data(), line.size(), encoding);
}

// ---- sub-handles ----

std::shared_ptr<StoSubHandle> StoHandle::subHandleOfLength(int64_t length)
{
    // The sub-handle works on a copy, so reading it leaves this handle's position unchanged; it
    // starts at the current offset.
    return std::make_shared<StoSubHandle>(copy(), offsetInFile(), length);
}

std::shared_ptr<StoSubHandle> StoHandle::subHandleFrom(int64_t start, int64_t length)
{
    return std::make_shared<StoSubHandle>(copy(), start, length);
}

std::shared_ptr<StoSubHandle> StoHandle::subHandleToEndOfFileFrom(int64_t start)
{
    int64_t size = fileSize();
    // An unknown size gives an unknown length instead of a negative one.
    return subHandleFrom(start, size == StoUnknownSize ? StoUnknownSize : size - start);
}

std::shared_ptr<StoSubHandle> StoHandle::nonCopiedSubHandleOfLength(int64_t length)
{
    // Wraps this handle itself rather than a copy, which suits handles whose copy() raises. The
    // sub-handle and this handle then act on one object.
    return std::make_shared<StoSubHandle>(sharedSelf(), offsetInFile(), length);
}

std::shared_ptr<StoSubHandle> StoHandle::nonCopiedSubHandleFrom(int64_t start, int64_t length)
{
    return std::make_shared<StoSubHandle>(sharedSelf(), start, length);
}

std::shared_ptr<StoSubHandle> StoHandle::nonCopiedSubHandleToEndOfFileFrom(int64_t start)
{
    int64_t size = fileSize();
    return nonCopiedSubHandleFrom(start, size == StoUnknownSize ? StoUnknownSize : size - start);
}

// ---- scanning ----

namespace {

struct ByteString {
    const uint8_t* bytes;
    int length;
};

int matchByteString(const uint8_t* bytes, int available, int64_t, void* context)
{
    auto* wanted = static_cast<ByteString*>(context);
    // A match needs at least the pattern's length available; the 0 or 1 returned is what the scan
    // reports.
    return available >= wanted->length && std::memcmp(bytes, wanted->bytes, wanted->length) == 0;
}

} // namespace

bool StoHandle::scanForByteString(const void* bytes, int length)
{
    ByteString wanted {static_cast<const uint8_t*>(bytes), length};
    return scanUsingMatchingFunction(matchByteString, length, &wanted) != 0;
}

int StoHandle::scanUsingMatchingFunction(StoMatchingFunction function, int maximumLength, void* context)
{
    // The buffer carries the last m - 1 bytes of each fill to its front for the next one, so a
    // match spanning two reads is still found. m is kept between 1 and the buffer size.
    int m = std::clamp(maximumLength, 1, scanBufferSize);
    std::vector<uint8_t> buffer(scanBufferSize);
    int count = readAtMost(scanBufferSize, buffer.data());
    int64_t counter = 0;
    while (count >= m) {
        // Only offsets with at least m bytes after them are tried here. counter is the offset of k
        // from where scanning began, and it is passed to the function.
        for (int k = 0; k <= count - m; k++, counter++) {
            int result = function(buffer.data() + k, count - k, counter, context);
            if (result) {
                // The handle has read all count bytes of the buffer; k - count is the distance,
                // zero or negative, from there back to the match.
                skipBytes(k - count);
                return result;
            }
        }
        // Carries the m - 1 untried tail bytes over. With m = 4 and count = 65536, bytes 65533 to
        // 65535 move to the front and the next read fills from index 3.
        std::memmove(buffer.data(), buffer.data() + count - (m - 1), m - 1);
        int got = readAtMost(scanBufferSize - (m - 1), buffer.data() + m - 1);
        count = m - 1 + got;
        if (got <= 0) break;
    }
    // After the final read, the last m - 1 bytes, or all of a short first read, are offered with
    // fewer than m bytes available, so the function must check the count it is given.
    for (int j = 0; j < count; j++) {
        int result = function(buffer.data() + j, count - j, counter + j, context);
        if (result) {
            skipBytes(j - count);
            return result;
        }
    }
    // 0 means no match, and the handle is then past all the data it read.
    return 0;
}

// ---- raising ----

void StoHandle::raiseMemory()
{
    throw StoException(StoExceptionName::OutOfMemory,
        "Out of memory while attempting to read from file \"" + name_ + "\" (" + className() + ").");
}

void StoHandle::raiseEOF()
{
    throw StoException(StoExceptionName::EndOfFile,
        "Attempted to read past the end of file \"" + name_ + "\" (" + className() + ").");
}

void StoHandle::raiseNotImplemented(const char* selector)
{
    throw StoException(StoExceptionName::NotImplemented,
        "Attempted to use unimplemented method +[" + className() + " " + selector
            + "] when reading from file \"" + name_ + "\".");
}

void StoHandle::raiseNotSupported(const char* selector)
{
    throw StoException(StoExceptionName::NotSupported,
        "Attempted to use unsupported method +[" + className() + " " + selector
            + "] when reading from file \"" + name_ + "\".");
}
