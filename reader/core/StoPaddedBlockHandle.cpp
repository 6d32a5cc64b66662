/*
 * Exposes the logical part of each physical block in a parent handle, starting at startoffset_ and
 * skipping the padding after each block. Position lives only in the parent: offsetInFile maps the
 * parent's offset back through logicalOffsetForActual, seeks map forward with the header's
 * formula, and reads hop over padding one block at a time.
 */
#include "reader/core/StoPaddedBlockHandle.h"

#include <algorithm>

#include "reader/core/StoException.h"

StoPaddedBlockHandle::StoPaddedBlockHandle(std::shared_ptr<StoHandle> parent, int64_t startOffset,
    int32_t logicalBlockSize, int32_t physicalBlockSize)
    : StoHandle(parent ? parent->name() : std::string())
    , parent_(std::move(parent))
    , startoffset_(startOffset)
    , logicalsize_(logicalBlockSize)
    , physicalsize_(physicalBlockSize)
{
    if (!parent_) raiseNotSupported("initWithHandle:startOffset:logicalBlockSize:physicalBlockSize:");
    if (startOffset < 0 || logicalBlockSize <= 0 || physicalBlockSize < logicalBlockSize)
        StoException::raiseIllegalDataException();
}

// Parent offsets inside padding count as the end of the logical block before it.
int64_t StoPaddedBlockHandle::logicalOffsetForActual(int64_t actual) const
{
    // Parent offsets at or before the start map to logical 0.
    int64_t d = actual - startoffset_;
    if (d <= 0) return 0;
    // Example with logical 2048, physical 2352, start 0. Actual 5000 is past 2 full blocks: 5000 −
    // 608 = 4392. Actual 4500 sits 100 bytes into padding: 4500 − 304 − 100 = 4096, the end of
    // block 1.
    return d - (d / physicalsize_) * (physicalsize_ - logicalsize_)
        - std::max<int64_t>(0, d % physicalsize_ - logicalsize_);
}

int64_t StoPaddedBlockHandle::fileSize()
{
    int64_t size = parent_->fileSize();
    if (size == StoUnknownSize) return StoUnknownSize;
    // A parent that ends inside padding gives a size that ends at its last logical byte.
    return logicalOffsetForActual(size);
}

void StoPaddedBlockHandle::seekToFileOffset(int64_t offset)
{
    if (offset < 0) raiseEOF();
    int64_t padding, actual;
    // Example: offset 4100 is past 2 whole blocks, so padding is 608 and the parent offset is
    // start + 4708. Overflow raises EOF.
    if (__builtin_mul_overflow(
            static_cast<int64_t>(physicalsize_ - logicalsize_), offset / logicalsize_, &padding)
        || __builtin_add_overflow(startoffset_, offset, &actual)
        || __builtin_add_overflow(actual, padding, &actual))
        raiseEOF();
    parent_->seekToFileOffset(actual);
}

int32_t StoPaddedBlockHandle::readAtMost(int32_t n, void* buffer)
{
    if (n <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    while (total < n) {
        // A parent before the start reads from the start.
        int64_t pos = std::max(parent_->offsetInFile(), startoffset_);
        int64_t inBlock = (pos - startoffset_) % physicalsize_;
        // Inside padding, so jump to the start of the next physical block.
        if (inBlock >= logicalsize_) {
            pos += physicalsize_ - inBlock;
            inBlock = 0;
        }
        if (pos != parent_->offsetInFile()) {
            // Padding that runs past the parent's end leaves nothing more to read.
            int64_t size = parent_->fileSize();
            // With an unknown parent size the seek is tried anyway.
            if (size != StoUnknownSize && pos > size) break;
            parent_->seekToFileOffset(pos);
        }
        // The request stops at the end of this logical block, so one parent read never runs into
        // padding; the next pass recomputes.
        int32_t want = static_cast<int32_t>(std::min<int64_t>(n - total, logicalsize_ - inBlock));
        int32_t got = parent_->readAtMost(want, out + total);
        // The parent's end or a failed read returns what was gathered so far.
        if (got <= 0) break;
        total += got;
    }
    return total;
}
