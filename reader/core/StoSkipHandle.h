// A handle with byte ranges of its parent cut out, such as the headers interleaved with
// the data of a split stream. Offsets of this handle are "logical"; the parent's "actual".
#pragma once

#include <memory>
#include <vector>

#include "reader/core/StoHandle.h"

// A run of kept bytes: where it starts in the parent and at which logical offset. Its kept
// bytes end where the next region's logical start says; the last region runs to the end.
struct StoSkipRegion {
    int64_t actual;
    int64_t skip;
};

class StoSkipHandle : public StoHandle {
public:
    explicit StoSkipHandle(std::shared_ptr<StoHandle> parent);
    StoSkipHandle(const StoSkipHandle& other);

    std::shared_ptr<StoHandle> copy() override;

    // Cuts out the parent bytes from `from` up to `to` (exclusive). A skip may not overlap
    // another or end where another begins; one may begin where another ends.
    void addSkipFrom(int64_t from, int64_t to);
    void addSkipFromLength(int64_t start, int64_t length);

    int64_t actualOffsetForSkipOffset(int64_t logical);
    int64_t skipOffsetForActualOffset(int64_t actual);

    int64_t fileSize() override;
    int64_t offsetInFile() override { return skipOffsetForActualOffset(parent_->offsetInFile()); }
    bool atEndOfFile() override { return parent_->atEndOfFile(); }
    void seekToFileOffset(int64_t offset) override;
    void seekToEndOfFile() override { parent_->seekToEndOfFile(); }
    int32_t readAtMost(int32_t n, void* buffer) override;

private:
    size_t regionIndexForActual(int64_t actual) const;
    size_t regionIndexForSkip(int64_t logical) const;
    // Parent offset where a region's kept bytes end; INT64_MAX for the last region.
    int64_t keptEnd(size_t index) const;
    bool seekParentWithinSize(int64_t actual);

    std::shared_ptr<StoHandle> parent_;
    std::vector<StoSkipRegion> regions_;
};
