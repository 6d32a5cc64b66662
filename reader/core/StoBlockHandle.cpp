/*
 * Presents a chain of fixed-size blocks scattered through a parent handle as one contiguous
 * stream. setBlockChain turns a next-block table into the parent offset of each block in chain
 * order. Seeks and reads map a logical position to a block index and an offset inside that block.
 * The readable size is the smaller of the declared length and chainSize(), and seeks past either
 * limit raise EOF.
 */
#include "reader/core/StoBlockHandle.h"

#include <algorithm>

#include "reader/core/StoException.h"

StoBlockHandle::StoBlockHandle(std::shared_ptr<StoHandle> parent, int32_t blockSize)
    : StoBlockHandle(std::move(parent), StoUnknownSize, blockSize)
{
}

StoBlockHandle::StoBlockHandle(std::shared_ptr<StoHandle> parent, int64_t length, int32_t blockSize)
    : StoHandle(parent ? parent->name() : std::string())
    , parent_(std::move(parent))
    , length_(length)
    , blocksize_(blockSize)
{
    if (!parent_) raiseNotSupported("initWithHandle:length:blockSize:");
    // A positive block size keeps the divisions in seek and read well defined.
    if (blockSize <= 0 || length < 0) StoException::raiseIllegalDataException();
}

void StoBlockHandle::setBlockChain(
    std::span<const uint32_t> nextBlocks, int32_t numberOfBlocks, uint32_t firstBlock, int64_t headerSize)
{
    if (headerSize < 0) StoException::raiseIllegalDataException();
    blockoffsets_.clear();
    currpos_ = 0;
    // Caps the chain at both the requested count (a negative count becomes 0) and the table's
    // length. This cap also ends a chain that loops back on itself.
    uint64_t count = std::min<uint64_t>(std::max(numberOfBlocks, 0), nextBlocks.size());
    // Computed in 64 bits: a 32-bit product would wrap for blocks past 4 GiB.
    uint32_t block = firstBlock;
    // Example with firstBlock 0, nextBlocks {2, 5, 1} and count 3: blocks 0, 2 and 1 are recorded,
    // then 5 ends the chain because it is out of range.
    while (block < count && blockoffsets_.size() < count) {
        int64_t offset;
        if (__builtin_add_overflow(headerSize, static_cast<int64_t>(blocksize_) * block, &offset)) break;
        blockoffsets_.push_back(offset);
        block = nextBlocks[block];
    }
}

int64_t StoBlockHandle::fileSize()
{
    return std::min(length_, chainSize());
}

bool StoBlockHandle::atEndOfFile()
{
    return currpos_ == chainSize() || currpos_ == length_;
}

void StoBlockHandle::seekToFileOffset(int64_t offset)
{
    if (offset < 0 || offset > chainSize() || offset > length_) raiseEOF();
    // A boundary is reached as the end of the block before it; an empty chain has no block.
    if (offset > 0) {
        // With block size 512, offset 512 maps to block 0 and seeks the parent to blockoffsets_[0]
        // + 512, while offset 513 maps to blockoffsets_[1] + 1.
        int64_t block = (offset - 1) / blocksize_;
        parent_->seekToFileOffset(blockoffsets_[block] + offset - block * blocksize_);
    } else if (!blockoffsets_.empty()) {
        parent_->seekToFileOffset(blockoffsets_[0]);
    }
    currpos_ = offset;
}

void StoBlockHandle::seekToEndOfFile()
{
    seekToFileOffset(fileSize());
}

int32_t StoBlockHandle::readAtMost(int32_t n, void* buffer)
{
    int64_t left = fileSize() - currpos_;
    if (n <= 0 || left <= 0) return 0;
    n = static_cast<int32_t>(std::min<int64_t>(n, left));
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t total = 0;
    while (total < n) {
        size_t block = static_cast<size_t>(currpos_ / blocksize_);
        int64_t inBlock = currpos_ % blocksize_;
        if (block >= blockoffsets_.size()) break;
        // The parent may have been moved by another reader since the last call.
        int64_t target = blockoffsets_[block] + inBlock;
        // Seeks only when the parent is elsewhere, which saves a parent seek on consecutive reads.
        if (parent_->offsetInFile() != target) parent_->seekToFileOffset(target);
        // Never asks for more than the rest of the current block, so a single parent read never
        // runs into whatever follows that block in the parent.
        int32_t want = static_cast<int32_t>(std::min<int64_t>(n - total, blocksize_ - inBlock));
        int32_t got = parent_->readAtMost(want, out + total);
        // A parent read that returns nothing ends the loop, and the bytes gathered so far are
        // returned.
        if (got <= 0) break;
        total += got;
        currpos_ += got;
    }
    return total;
}
