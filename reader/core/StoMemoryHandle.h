// Bytes in memory as a handle; writable when made for writing or over mutable bytes.
#pragma once

#include <memory>
#include <vector>

#include "reader/core/StoHandle.h"

class StoMemoryHandle : public StoHandle {
public:
    static std::shared_ptr<StoMemoryHandle> memoryHandleForReadingData(const StoData& data);
    // Wraps the caller's bytes without copying; they must outlive the handle.
    static std::shared_ptr<StoMemoryHandle> memoryHandleForReadingBuffer(const void* bytes, uint32_t length);
    // The file's bytes; a file that cannot be read gives an empty handle.
    static std::shared_ptr<StoMemoryHandle> memoryHandleForReadingMappedFile(const std::string& path);
    static std::shared_ptr<StoMemoryHandle> memoryHandleForWriting();

    explicit StoMemoryHandle(const StoData& data);
    explicit StoMemoryHandle(std::shared_ptr<std::vector<uint8_t>> mutableData);
    StoMemoryHandle(const StoMemoryHandle& other) = default;

    std::shared_ptr<StoHandle> copy() override;

    StoData data();
    std::vector<uint8_t>& mutableData();

    int64_t fileSize() override { return static_cast<int64_t>(length()); }
    int64_t offsetInFile() override { return memorypos_; }
    bool atEndOfFile() override { return memorypos_ == fileSize(); }
    void seekToFileOffset(int64_t offset) override;
    void seekToEndOfFile() override { memorypos_ = fileSize(); }
    int32_t readAtMost(int32_t n, void* buffer) override;
    void writeBytes(int32_t n, const void* buffer) override;

    StoData fileContents() override { return data(); }
    StoData remainingFileContents() override;
    StoData readDataOfLength(int32_t n) override;
    StoData readDataOfLengthAtMost(int32_t n) override;
    StoData copyDataOfLength(int32_t n) override { return readDataOfLength(n); }
    StoData copyDataOfLengthAtMost(int32_t n) override { return readDataOfLengthAtMost(n); }

private:
    size_t length() const { return mutable_ ? mutable_->size() : data_.size(); }
    const uint8_t* bytes() const { return mutable_ ? mutable_->data() : data_.data(); }

    StoData data_; // read-only bytes
    std::shared_ptr<std::vector<uint8_t>> mutable_; // or writable bytes
    int64_t memorypos_ = 0;
};
