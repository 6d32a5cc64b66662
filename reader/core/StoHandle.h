// The random-access byte stream every parser, decoder and checksum check reads through.
// Subclasses supply the position, seek and block read operations; everything else
// (typed integers, bits, lines, data, sub-handles, scanning) is built here on top of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/StoEncodings.h"
#include "reader/core/StoData.h"

class StoSubHandle;

// The size of a handle whose length is not known.
inline constexpr int64_t StoUnknownSize = INT64_MAX;

// Scan callback: the candidate's bytes, how many are available from there, the candidate's
// offset relative to where the scan began, and the caller's context. Nonzero accepts.
using StoMatchingFunction = int (*)(const uint8_t* bytes, int available, int64_t offset, void* context);

class StoHandle : public std::enable_shared_from_this<StoHandle> {
public:
    explicit StoHandle(std::string name);
    // Copies take the other handle's name with " (copy)" and its bit-reading state.
    StoHandle(const StoHandle& other);
    StoHandle& operator=(const StoHandle&) = delete;
    virtual ~StoHandle();

    // A new handle over the same data with its own position.
    virtual std::shared_ptr<StoHandle> copy();

    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    std::string className() const;
    std::string description();

    // Checksum protocol: handles that check their data answer here after the last byte.
    virtual bool hasChecksum();
    virtual bool isChecksumCorrect();
    virtual double estimatedProgress();

    virtual void close();
    virtual int64_t fileSize();
    virtual int64_t offsetInFile();
    virtual bool atEndOfFile();
    virtual void seekToFileOffset(int64_t offset);
    virtual void seekToEndOfFile();
    virtual void pushBackByte(int byte);
    // Reads up to n bytes; fewer only at the end of the data, 0 meaning the end.
    virtual int32_t readAtMost(int32_t n, void* buffer);
    virtual void writeBytes(int32_t n, const void* buffer);

    virtual StoData fileContents();
    virtual StoData remainingFileContents();
    virtual StoData readDataOfLength(int32_t n);
    virtual StoData readDataOfLengthAtMost(int32_t n);
    virtual StoData copyDataOfLength(int32_t n);
    virtual StoData copyDataOfLengthAtMost(int32_t n);

    void skipBytes(int64_t n) { seekToFileOffset(offsetInFile() + n); }
    void readBytes(int32_t n, void* buffer)
    {
        if (readAtMost(n, buffer) != n) raiseEOF();
    }
    int64_t readAndDiscardAtMost(int64_t n);
    void readAndDiscardBytes(int64_t n);

    // Fixed-width reads; each raises end-of-file unless the full width came.
    int8_t readInt8() { return static_cast<int8_t>(readUInt8()); }
    uint8_t readUInt8()
    {
        uint8_t b;
        readBytes(1, &b);
        return b;
    }
    uint16_t readUInt16BE() { return static_cast<uint16_t>(readBigEndian(2)); }
    uint32_t readUInt32BE() { return static_cast<uint32_t>(readBigEndian(4)); }
    uint64_t readUInt64BE() { return readBigEndian(8); }
    uint16_t readUInt16LE() { return static_cast<uint16_t>(readLittleEndian(2)); }
    uint32_t readUInt32LE() { return static_cast<uint32_t>(readLittleEndian(4)); }
    uint64_t readUInt64LE() { return readLittleEndian(8); }
    int16_t readInt16BE() { return static_cast<int16_t>(readUInt16BE()); }
    int32_t readInt32BE() { return static_cast<int32_t>(readUInt32BE()); }
    int64_t readInt64BE() { return static_cast<int64_t>(readUInt64BE()); }
    int16_t readInt16LE() { return static_cast<int16_t>(readUInt16LE()); }
    int32_t readInt32LE() { return static_cast<int32_t>(readUInt32LE()); }
    int64_t readInt64LE() { return static_cast<int64_t>(readUInt64LE()); }
    // A four-character code, compared as a big-endian 32-bit value.
    uint32_t readID() { return readUInt32BE(); }
    int16_t readInt16InBigEndianOrder(bool bigEndian) { return bigEndian ? readInt16BE() : readInt16LE(); }
    int32_t readInt32InBigEndianOrder(bool bigEndian) { return bigEndian ? readInt32BE() : readInt32LE(); }
    int64_t readInt64InBigEndianOrder(bool bigEndian) { return bigEndian ? readInt64BE() : readInt64LE(); }
    uint16_t readUInt16InBigEndianOrder(bool bigEndian)
    {
        return bigEndian ? readUInt16BE() : readUInt16LE();
    }
    uint32_t readUInt32InBigEndianOrder(bool bigEndian)
    {
        return bigEndian ? readUInt32BE() : readUInt32LE();
    }
    uint64_t readUInt64InBigEndianOrder(bool bigEndian)
    {
        return bigEndian ? readUInt64BE() : readUInt64LE();
    }

    void writeInt8(int8_t value) { writeUInt8(static_cast<uint8_t>(value)); }
    void writeUInt8(uint8_t value) { writeBytes(1, &value); }
    void writeInt16BE(int16_t value) { writeBigEndian(static_cast<uint16_t>(value), 2); }
    void writeUInt16BE(uint16_t value) { writeBigEndian(value, 2); }
    void writeInt32BE(int32_t value) { writeBigEndian(static_cast<uint32_t>(value), 4); }
    void writeUInt32BE(uint32_t value) { writeBigEndian(value, 4); }
    void writeInt16LE(int16_t value) { writeLittleEndian(static_cast<uint16_t>(value), 2); }
    void writeUInt16LE(uint16_t value) { writeLittleEndian(value, 2); }
    void writeInt32LE(int32_t value) { writeLittleEndian(static_cast<uint32_t>(value), 4); }
    void writeUInt32LE(uint32_t value) { writeLittleEndian(value, 4); }
    void writeID(uint32_t value) { writeBigEndian(value, 4); }
    void writeData(const StoData& data);

    // Bit reads of up to 32 bits. A seek or byte read between bit reads restarts on a fresh byte.
    uint32_t readBits(int n);
    uint32_t readBitsLE(int n);
    int32_t readSignedBits(int n);
    int32_t readSignedBitsLE(int n);
    void flushReadBits() { readbitsleft_ = 0; }
    // Bit writes, most significant bit first; a full byte goes out when the next bit arrives.
    void writeBits(int n, uint32_t value);
    void writeSignedBits(int n, int32_t value) { writeBits(n, static_cast<uint32_t>(value)); }
    void flushWriteBits();

    // A line without its LF (and a CR before it); raises end-of-file when nothing is left.
    StoData readLine();
    std::optional<std::string> readUTF8Line();
    std::optional<std::string> readLineWithEncoding(StoStringEncoding encoding);

    // Windows into this handle. The plain forms view a copy (independent positions);
    // the non-copied forms view this very handle.
    std::shared_ptr<StoSubHandle> subHandleOfLength(int64_t length);
    std::shared_ptr<StoSubHandle> subHandleFrom(int64_t start, int64_t length);
    std::shared_ptr<StoSubHandle> subHandleToEndOfFileFrom(int64_t start);
    std::shared_ptr<StoSubHandle> nonCopiedSubHandleOfLength(int64_t length);
    std::shared_ptr<StoSubHandle> nonCopiedSubHandleFrom(int64_t start, int64_t length);
    std::shared_ptr<StoSubHandle> nonCopiedSubHandleToEndOfFileFrom(int64_t start);

    // Forward scans from the current position; on a match the handle stands at it.
    bool scanForByteString(const void* bytes, int length);
    int scanUsingMatchingFunction(StoMatchingFunction function, int maximumLength, void* context = nullptr);

    [[noreturn]] void raiseMemory();
    [[noreturn]] void raiseEOF();
    [[noreturn]] void raiseNotImplemented(const char* selector);
    [[noreturn]] void raiseNotSupported(const char* selector);

protected:
    std::shared_ptr<StoHandle> sharedSelf() { return shared_from_this(); }

private:
    uint64_t readBigEndian(int width);
    uint64_t readLittleEndian(int width);
    void writeBigEndian(uint32_t value, int width);
    void writeLittleEndian(uint32_t value, int width);
    bool fetchBitByte();

    std::string name_;
    int64_t bitoffs_ = -1;
    uint8_t readbyte_ = 0;
    uint8_t readbitsleft_ = 0;
    uint8_t writebyte_ = 0;
    uint8_t writebitsleft_ = 8;
};

// Sub-handles are returned by the base; make them complete for every user of handles.
#include "reader/core/StoSubHandle.h"
