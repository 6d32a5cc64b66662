// A handle whose fixed-size logical blocks are each followed by padding in the parent,
// as the sectors of raw optical disc images. Read-only.
#pragma once

#include <memory>

#include "reader/core/StoHandle.h"

class StoPaddedBlockHandle : public StoHandle {
public:
    // Logical offset L lies in the parent at start + L + (physical - logical) × (L div logical).
    StoPaddedBlockHandle(std::shared_ptr<StoHandle> parent, int64_t startOffset, int32_t logicalBlockSize,
        int32_t physicalBlockSize);

    int64_t fileSize() override;
    int64_t offsetInFile() override { return logicalOffsetForActual(parent_->offsetInFile()); }
    bool atEndOfFile() override { return parent_->atEndOfFile(); }
    void seekToFileOffset(int64_t offset) override;
    void seekToEndOfFile() override { parent_->seekToEndOfFile(); }
    int32_t readAtMost(int32_t n, void* buffer) override;

private:
    int64_t logicalOffsetForActual(int64_t actual) const;

    std::shared_ptr<StoHandle> parent_;
    int64_t startoffset_;
    int32_t logicalsize_;
    int32_t physicalsize_;
};
