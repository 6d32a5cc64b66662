// zlib-wrapped or raw Deflate data of a parent handle, decoded by the system zlib.
#pragma once

#include <zlib.h>

#include <memory>

#include "reader/core/StoStreamHandle.h"

class StoZlibHandle : public StoStreamHandle {
public:
    static std::shared_ptr<StoZlibHandle> zlibHandleWithHandle(
        std::shared_ptr<StoHandle> handle, int64_t length = StoUnknownSize);
    static std::shared_ptr<StoZlibHandle> deflateHandleWithHandle(
        std::shared_ptr<StoHandle> handle, int64_t length = StoUnknownSize);

    StoZlibHandle(std::shared_ptr<StoHandle> handle, int64_t length, bool header, std::string name);
    ~StoZlibHandle() override;

    // Give unread input back to the parent at the end, so that it stands right behind the data.
    void setSeekBackAtEOF(bool seekBack) { seekback_ = seekBack; }
    // Treat the end of the input as the end of the stream instead of an error.
    void setEndStreamAtInputEOF(bool endStream) { endstreamateof_ = endStream; }

    std::shared_ptr<StoHandle> copy() override;
    double estimatedProgress() override;
    bool hasChecksum() override { return parent_->hasChecksum(); }
    bool isChecksumCorrect() override { return parent_->isChecksumCorrect(); }

protected:
    void resetStream() override;
    int32_t streamAtMost(int32_t n, uint8_t* buffer) override;

private:
    struct CopyTag { };

public:
    // For copy() only: takes over the other handle's parent copy, inflate state and unread input.
    StoZlibHandle(CopyTag, const StoZlibHandle& other);

private:
    [[noreturn]] void raiseZlib();

    std::shared_ptr<StoHandle> parent_;
    int64_t startoffs_;
    z_stream zs_;
    bool inited_ = false;
    bool seekback_ = false;
    bool endstreamateof_ = false;
    uint8_t inbuffer_[16384];
};
