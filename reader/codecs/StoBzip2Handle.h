// bzip2 data of a parent handle, concatenated streams included, decoded by the system libbz2.
#pragma once

#include <bzlib.h>

#include <memory>

#include "reader/core/StoStreamHandle.h"

class StoBzip2Handle : public StoStreamHandle {
public:
    // The length is accepted for symmetry and not used: the stream ends where the bzip2 data ends.
    static std::shared_ptr<StoBzip2Handle> bzip2HandleWithHandle(
        std::shared_ptr<StoHandle> handle, int64_t length = StoUnknownSize);

    StoBzip2Handle(std::shared_ptr<StoHandle> handle, int64_t length, std::string name);
    ~StoBzip2Handle() override;

    bool hasChecksum() override { return true; }
    bool isChecksumCorrect() override { return checksumcorrect_; }
    double estimatedProgress() override;

protected:
    void resetStream() override;
    int32_t streamAtMost(int32_t n, uint8_t* buffer) override;

private:
    [[noreturn]] void raiseBzip2(int code);
    void startDecompressor();
    void endDecompressor();
    bool nextStreamFollows();

    std::shared_ptr<StoHandle> parent_;
    int64_t startoffs_;
    bz_stream bzs_;
    bool inited_ = false;
    bool checksumcorrect_ = true;
    char inbuffer_[16384];
};
