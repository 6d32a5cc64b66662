// Checking handles: streams that pass their parent's bytes through unchanged while
// accumulating a checksum, and answer isChecksumCorrect once the data has been read.
// StoCheckingHandle is the shared pass-through; the sums here judge only their own value.
#pragma once

#include <memory>

#include "reader/core/StoStreamHandle.h"

class StoCheckingHandle : public StoStreamHandle {
public:
    StoCheckingHandle(std::shared_ptr<StoHandle> parent, int64_t length);

    bool hasChecksum() override { return true; }
    double estimatedProgress() override { return parent_->estimatedProgress(); }

protected:
    // Called once per block read, never per byte.
    virtual void accumulate(const uint8_t* bytes, int32_t length) = 0;
    virtual void restartChecksum() = 0;
    // A failing verdict of the parent's own check.
    bool parentFailed() { return parent_->hasChecksum() && !parent_->isChecksumCorrect(); }

    void resetStream() final;
    int32_t streamAtMost(int32_t n, uint8_t* buffer) final;

    std::shared_ptr<StoHandle> parent_;
};

// A plain 32-bit sum of the bytes; the mask selects the bits compared.
class StoChecksumHandle : public StoCheckingHandle {
public:
    StoChecksumHandle(
        std::shared_ptr<StoHandle> parent, int64_t length, int32_t correctChecksum, int32_t mask);
    bool isChecksumCorrect() override;

protected:
    void accumulate(const uint8_t* bytes, int32_t length) override;
    void restartChecksum() override { checksum_ = 0; }

private:
    uint32_t correctchecksum_;
    uint32_t summask_;
    uint32_t checksum_ = 0;
};

class StoXORSumHandle : public StoCheckingHandle {
public:
    StoXORSumHandle(std::shared_ptr<StoHandle> parent, int64_t length, uint8_t correctChecksum);
    bool isChecksumCorrect() override { return checksum_ == correctchecksum_; }

protected:
    void accumulate(const uint8_t* bytes, int32_t length) override;
    void restartChecksum() override { checksum_ = 0; }

private:
    uint8_t correctchecksum_;
    uint8_t checksum_ = 0;
};

// Reads through one handle while the verdict comes from another, as when a check sees the
// raw data but the caller reads a decoded view of it.
class StoChecksumWrapperHandle : public StoHandle {
public:
    StoChecksumWrapperHandle(std::shared_ptr<StoHandle> handle, std::shared_ptr<StoHandle> checksumHandle);

    int64_t fileSize() override { return parent_->fileSize(); }
    int64_t offsetInFile() override { return parent_->offsetInFile(); }
    bool atEndOfFile() override { return parent_->atEndOfFile(); }
    void seekToFileOffset(int64_t offset) override { parent_->seekToFileOffset(offset); }
    void seekToEndOfFile() override { parent_->seekToEndOfFile(); }
    void pushBackByte(int byte) override { parent_->pushBackByte(byte); }
    int32_t readAtMost(int32_t n, void* buffer) override { return parent_->readAtMost(n, buffer); }
    void writeBytes(int32_t n, const void* buffer) override { parent_->writeBytes(n, buffer); }

    bool hasChecksum() override { return checksum_->hasChecksum(); }
    bool isChecksumCorrect() override { return checksum_->isChecksumCorrect(); }

private:
    std::shared_ptr<StoHandle> parent_;
    std::shared_ptr<StoHandle> checksum_;
};
