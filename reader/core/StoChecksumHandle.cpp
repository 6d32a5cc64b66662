/*
 * Implements the pass-through reading shared by the checking handles, plus a plain byte sum and a
 * byte XOR. The stream base calls streamAtMost for each block; it reads from the parent and hands
 * the bytes to the subclass's accumulate. resetStream rewinds the parent to offset 0 and restarts
 * the sum, so the checksum covers the data from its start.
 */
#include "reader/core/StoChecksumHandle.h"

StoCheckingHandle::StoCheckingHandle(std::shared_ptr<StoHandle> parent, int64_t length)
    : StoStreamHandle(parent ? parent->name() : std::string(), length)
    , parent_(std::move(parent))
{
    // The name is taken before this check, so a null parent yields an empty name and construction
    // then raises.
    if (!parent_) raiseNotSupported("initWithHandle:length:");
}

void StoCheckingHandle::resetStream()
{
    parent_->seekToFileOffset(0);
    restartChecksum();
}

int32_t StoCheckingHandle::streamAtMost(int32_t n, uint8_t* buffer)
{
    int32_t got = parent_->readAtMost(n, buffer);
    // Zero or failed reads add nothing to the sum.
    if (got > 0) accumulate(buffer, got);
    return got;
}

StoChecksumHandle::StoChecksumHandle(
    std::shared_ptr<StoHandle> parent, int64_t length, int32_t correctChecksum, int32_t mask)
    : StoCheckingHandle(std::move(parent), length)
    , correctchecksum_(static_cast<uint32_t>(correctChecksum))
    , summask_(static_cast<uint32_t>(mask))
{
}

bool StoChecksumHandle::isChecksumCorrect()
{
    // Only the bits set in the mask are compared; a mask of 0xFFFF compares the low 16 bits of the
    // sum.
    return ((correctchecksum_ ^ checksum_) & summask_) == 0;
}

void StoChecksumHandle::accumulate(const uint8_t* bytes, int32_t length)
{
    // The sum wraps modulo 2^32.
    uint32_t sum = checksum_;
    for (int32_t i = 0; i < length; i++)
        sum += bytes[i];
    checksum_ = sum;
}

StoXORSumHandle::StoXORSumHandle(std::shared_ptr<StoHandle> parent, int64_t length, uint8_t correctChecksum)
    : StoCheckingHandle(std::move(parent), length)
    , correctchecksum_(correctChecksum)
{
}

void StoXORSumHandle::accumulate(const uint8_t* bytes, int32_t length)
{
    uint8_t sum = checksum_;
    for (int32_t i = 0; i < length; i++)
        sum ^= bytes[i];
    checksum_ = sum;
}

StoChecksumWrapperHandle::StoChecksumWrapperHandle(
    std::shared_ptr<StoHandle> handle, std::shared_ptr<StoHandle> checksumHandle)
    : StoHandle(handle ? handle->name() : std::string())
    , parent_(std::move(handle))
    , checksum_(std::move(checksumHandle))
{
    if (!parent_ || !checksum_) raiseNotSupported("initWithHandle:checksumHandle:");
}
