// A file read or written through a descriptor. Copies share the descriptor but keep
// their own position and buffer and read with pread, so copies used from different
// threads need no lock and a typed read costs no system call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "reader/core/StoHandle.h"

class StoFileHandle : public StoHandle {
public:
    static std::shared_ptr<StoFileHandle> fileHandleForReadingAtPath(const std::string& path);
    static std::shared_ptr<StoFileHandle> fileHandleForWritingAtPath(const std::string& path);
    // Mode as for fopen: "r", "w", "a", optionally with "+" and "b".
    static std::shared_ptr<StoFileHandle> fileHandleForPath(
        const std::string& path, const std::string& modes);

    // Wraps an open descriptor; `closeOnDealloc` hands it over to the handle.
    StoFileHandle(int fd, bool closeOnDealloc, std::string name, bool writable = false);
    StoFileHandle(const StoFileHandle& other);
    ~StoFileHandle() override;

    std::shared_ptr<StoHandle> copy() override;

    int fileDescriptor() const;

    void close() override;
    int64_t fileSize() override;
    int64_t offsetInFile() override { return pushedback_ >= 0 ? pos_ - 1 : pos_; }
    bool atEndOfFile() override { return offsetInFile() == fileSize(); }
    void seekToFileOffset(int64_t offset) override;
    void seekToEndOfFile() override;
    void pushBackByte(int byte) override;
    int32_t readAtMost(int32_t n, void* buffer) override;
    void writeBytes(int32_t n, const void* buffer) override;

private:
    struct Descriptor;
    static constexpr int32_t bufferSize = 65536;

    void flushWrites();
    void writeDirect(const uint8_t* bytes, size_t length);
    int descriptorOrRaise(const char* operation);
    [[noreturn]] void raiseError(int errorNumber);

    std::shared_ptr<Descriptor> fd_;
    bool writable_ = false;
    int64_t pos_ = 0;
    int pushedback_ = -1;
    int64_t cachedsize_ = -1;
    // Read buffer: bytes of the file from bufferstart_; a write buffer is pending writes at writestart_.
    std::vector<uint8_t> buffer_;
    int64_t bufferstart_ = 0;
    int32_t bufferbytes_ = 0;
    std::vector<uint8_t> pending_;
    int64_t writestart_ = 0;
};
