// A window into another handle. It keeps no position of its own: it reads wherever
// its parent stands, so a window over a handle itself (not a copy) moves that handle.
#pragma once

#include "reader/core/StoHandle.h"

class StoSubHandle : public StoHandle {
public:
    // A length of StoUnknownSize reaches to the end of the parent.
    StoSubHandle(std::shared_ptr<StoHandle> parent, int64_t start, int64_t length);
    StoSubHandle(const StoSubHandle& other);

    std::shared_ptr<StoHandle> copy() override;

    const std::shared_ptr<StoHandle>& parentHandle() const { return parent_; }
    int64_t startOffsetInParent() const { return start_; }

    int64_t fileSize() override;
    int64_t offsetInFile() override { return parent_->offsetInFile() - start_; }
    bool atEndOfFile() override;
    void seekToFileOffset(int64_t offset) override;
    void seekToEndOfFile() override;
    int32_t readAtMost(int32_t n, void* buffer) override;
    bool hasChecksum() override;
    bool isChecksumCorrect() override { return parent_->isChecksumCorrect(); }
    double estimatedProgress() override;

private:
    bool lengthKnown() const { return end_ != StoUnknownSize; }

    std::shared_ptr<StoHandle> parent_;
    int64_t start_;
    int64_t end_; // StoUnknownSize when the window runs to the parent's end
};
