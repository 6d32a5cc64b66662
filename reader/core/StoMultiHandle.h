// Several handles joined end to end, as the volumes of a multi-volume archive.
// Every member but the last must know its size; the last may not.
#pragma once

#include <memory>
#include <vector>

#include "reader/core/StoHandle.h"

class StoMultiHandle : public StoHandle {
public:
    // Nothing for no handles, the handle itself for one, a joined handle for more.
    static std::shared_ptr<StoHandle> multiHandleWithHandleArray(
        const std::vector<std::shared_ptr<StoHandle>>& handles);

    explicit StoMultiHandle(std::vector<std::shared_ptr<StoHandle>> handles);
    StoMultiHandle(const StoMultiHandle& other);

    std::shared_ptr<StoHandle> copy() override;

    const std::vector<std::shared_ptr<StoHandle>>& handles() const { return handles_; }
    const std::shared_ptr<StoHandle>& currentHandle() const { return handles_[currhandle_]; }

    int64_t fileSize() override;
    int64_t offsetInFile() override;
    bool atEndOfFile() override;
    void seekToFileOffset(int64_t offset) override;
    void seekToEndOfFile() override;
    int32_t readAtMost(int32_t n, void* buffer) override;

private:
    int64_t sizeOfSegment(size_t index);
    [[noreturn]] void raiseSizeUnknownForSegment(size_t index);
    size_t lastIndex() const { return handles_.size() - 1; }

    std::vector<std::shared_ptr<StoHandle>> handles_;
    size_t currhandle_ = 0;
};
