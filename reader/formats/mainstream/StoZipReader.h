// Reads zip records through a block buffer over the archive, so that a directory of many
// thousands of headers costs one system call per block rather than one per field.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "reader/core/StoData.h"
#include "reader/core/StoException.h"
#include "reader/core/StoHandle.h"

class StoZipReader {
public:
    // Little-endian fields of a record already in memory; reading past its end is an error.
    class Cursor {
    public:
        Cursor(const uint8_t* bytes, int length)
            : p_(bytes)
            , end_(bytes + length)
        {
        }
        int remaining() const { return int(end_ - p_); }
        const uint8_t* bytes() const { return p_; }
        uint8_t uint8() { return *need(1); }
        uint16_t uint16() { return uint16_t(littleEndian16(need(2))); }
        uint32_t uint32() { return littleEndian32(need(4)); }
        uint64_t uint64() { return littleEndian64(need(8)); }
        uint32_t id() { return bigEndian32(need(4)); }
        void skip(int n) { need(n); }
        Cursor sub(int n) { return Cursor(need(n), n); }
        StoData data() const { return StoData(std::vector<uint8_t>(p_, end_)); }

    private:
        const uint8_t* need(int n)
        {
            if (n < 0 || n > remaining()) StoException::raiseIllegalDataException();
            const uint8_t* at = p_;
            p_ += n;
            return at;
        }
        const uint8_t* p_;
        const uint8_t* end_;
    };

    StoZipReader(std::shared_ptr<StoHandle> handle, int32_t blockSize)
        : handle_(std::move(handle))
        , blocksize_(blockSize)
    {
    }

    // The `length` bytes at `offset`, valid until the next call; end-of-file unless all are there.
    Cursor cursorAt(int64_t offset, int32_t length)
    {
        if (offset < 0 || length < 0 || offset > INT64_MAX - length) handle_->raiseEOF();
        if (offset < start_ || offset + length > start_ + filled_) fill(offset, length);
        return Cursor(buffer_.data() + (offset - start_), length);
    }

    static uint16_t littleEndian16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
    static uint32_t littleEndian32(const uint8_t* p)
    {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    static uint64_t littleEndian64(const uint8_t* p)
    {
        return littleEndian32(p) | uint64_t(littleEndian32(p + 4)) << 32;
    }
    static uint32_t bigEndian32(const uint8_t* p)
    {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    }

private:
    void fill(int64_t offset, int32_t length)
    {
        int32_t size = std::max(blocksize_, length);
        buffer_.resize(size_t(size));
        start_ = offset;
        filled_ = 0;
        handle_->seekToFileOffset(offset);
        while (filled_ < size) {
            int32_t got = handle_->readAtMost(size - filled_, buffer_.data() + filled_);
            if (got <= 0) break;
            filled_ += got;
        }
        if (filled_ < length) handle_->raiseEOF();
    }

    std::shared_ptr<StoHandle> handle_;
    std::vector<uint8_t> buffer_;
    int64_t start_ = 0;
    int32_t filled_ = 0;
    int32_t blocksize_;
};
