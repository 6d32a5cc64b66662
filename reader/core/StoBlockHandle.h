// A chain of fixed-size blocks scattered through a handle, as the sector chains of
// sector-allocated compound files. Read-only; the chain is set after construction.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "reader/core/StoHandle.h"

class StoBlockHandle : public StoHandle {
public:
    StoBlockHandle(std::shared_ptr<StoHandle> parent, int32_t blockSize);
    StoBlockHandle(std::shared_ptr<StoHandle> parent, int64_t length, int32_t blockSize);

    // Follows the chain from `firstBlock` through `nextBlocks` (one next-block number per
    // block) until a number at or above `numberOfBlocks`. A chain that loops is cut off
    // after `numberOfBlocks` steps. Block b lies in the parent at headerSize + blockSize × b.
    void setBlockChain(std::span<const uint32_t> nextBlocks, int32_t numberOfBlocks, uint32_t firstBlock,
        int64_t headerSize);

    int64_t fileSize() override;
    int64_t offsetInFile() override { return currpos_; }
    bool atEndOfFile() override;
    void seekToFileOffset(int64_t offset) override;
    void seekToEndOfFile() override;
    int32_t readAtMost(int32_t n, void* buffer) override;

private:
    int64_t chainSize() const { return static_cast<int64_t>(blockoffsets_.size()) * blocksize_; }

    std::shared_ptr<StoHandle> parent_;
    int64_t currpos_ = 0;
    int64_t length_;
    int32_t blocksize_;
    std::vector<int64_t> blockoffsets_;
};
