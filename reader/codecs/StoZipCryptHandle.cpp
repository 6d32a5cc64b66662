// The data is read straight into the caller's buffer and decrypted there; the key update
// depends on each plain byte, so the cipher itself stays a byte loop.
#include "reader/codecs/StoZipCryptHandle.h"

#include <algorithm>

#include "reader/core/StoCRC.h"
#include "reader/core/StoException.h"

namespace {

constexpr int HeaderSize = 12;

int64_t dataLength(int64_t stored)
{
    if (stored == StoUnknownSize) return StoUnknownSize;
    // The 12 header bytes are not part of the data; a too-short entry gives length 0.
    return std::max<int64_t>(stored - HeaderSize, 0);
}

} // namespace

StoZipCryptHandle::StoZipCryptHandle(
    std::shared_ptr<StoHandle> handle, int64_t length, StoData password, uint8_t testByte)
    : StoStreamHandle(handle->name(), dataLength(length))
    , parent_(std::move(handle))
    , password_(std::move(password))
    , startoffs_(parent_->offsetInFile())
    , headerCut_(length < HeaderSize)
    , test_(testByte)
{
}

double StoZipCryptHandle::estimatedProgress()
{
    if (streamlength_ != StoUnknownSize) return StoStreamHandle::estimatedProgress();
    return parent_->estimatedProgress();
}

inline void StoZipCryptHandle::updateKeys(uint8_t plain)
{
    key0_ = StoCRCStepByte(key0_, plain, StoIEEECRC32Table);
    // The arithmetic wraps modulo 2^32.
    key1_ = (key1_ + (key0_ & 0xFF)) * 134775813 + 1;
    key2_ = StoCRCStepByte(key2_, static_cast<uint8_t>(key1_ >> 24), StoIEEECRC32Table);
}

void StoZipCryptHandle::decrypt(uint8_t* bytes, int32_t n)
{
    for (int32_t i = 0; i < n; i++) {
        // t is key2's low 16 bits with bit 1 forced on. The keystream byte is bits 8 to 15 of t *
        // (t ^ 1).
        uint32_t t = (key2_ | 2) & 0xFFFF;
        uint8_t plain = bytes[i] ^ static_cast<uint8_t>((t * (t ^ 1)) >> 8);
        bytes[i] = plain;
        // The keys advance on each plain byte, so bytes must be decrypted strictly in stream
        // order.
        updateKeys(plain);
    }
}

void StoZipCryptHandle::resetStream()
{
    if (headerCut_) raiseEOF();
    parent_->seekToFileOffset(startoffs_);
    // The fixed starting keys are mixed with every password byte before any data is touched.
    key0_ = 0x12345678;
    key1_ = 0x23456789;
    key2_ = 0x34567890;
    for (uint8_t b : password_)
        updateKeys(b);
    uint8_t header[HeaderSize];
    parent_->readBytes(HeaderSize, header);
    // Decrypting the header also advances the keys, so the data continues from that state.
    decrypt(header, HeaderSize);
    if (header[HeaderSize - 1] != test_) StoException::raisePasswordException();
}

int32_t StoZipCryptHandle::streamAtMost(int32_t n, uint8_t* buffer)
{
    int32_t got = parent_->readAtMost(n, buffer);
    // For a count of zero or less, the loop runs no times.
    decrypt(buffer, got);
    return got;
}
