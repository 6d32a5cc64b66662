// The bases of every decoder. A stream handle turns a forward-only producer into a
// seekable handle: forward seeks decode and discard, backward seeks restart the producer.
// StoByteStreamHandle asks its subclass for one byte at a time (inlined through the
// template, no virtual call per byte); StoBlockStreamHandle asks for one block at a time.
#pragma once

#include "reader/core/IoInputBuffer.h"
#include "reader/core/StoHandle.h"

class StoStreamHandle : public StoHandle {
public:
    explicit StoStreamHandle(std::string name, int64_t length = StoUnknownSize);
    // Reads from `parent` through an input buffer that starts at the parent's current offset.
    explicit StoStreamHandle(
        std::shared_ptr<StoHandle> parent, int64_t length = StoUnknownSize, int32_t bufferSize = 4096);
    ~StoStreamHandle() override;

    std::shared_ptr<StoHandle> copy() override;

    int64_t fileSize() override { return streamlength_; }
    int64_t offsetInFile() override { return streampos_; }
    bool atEndOfFile() override;
    void seekToFileOffset(int64_t offset) override;
    void seekToEndOfFile() override;
    int32_t readAtMost(int32_t n, void* buffer) override;

    // A decoder reports the verdict of the checking handle it reads from.
    bool hasChecksum() override;
    bool isChecksumCorrect() override;
    double estimatedProgress() override;

    IoInputBuffer* inputBuffer() { return input_.get(); }
    std::shared_ptr<StoHandle> inputParent() { return input_ ? input_->parent : nullptr; }

protected:
    // Restart the producer at output position 0; the first use calls it too, so a subclass
    // may read headers and allocate tables here.
    virtual void resetStream() { }
    // Produce up to n further bytes at streampos_; 0 means the end.
    virtual int32_t streamAtMost(int32_t n, uint8_t* buffer);

    void endStream() { endofstream_ = true; }
    void setStreamLength(int64_t length) { streamlength_ = length; }
    void setInputBuffer(IoInputBufferPtr input) { input_ = std::move(input); }
    void resetIfNeeded()
    {
        if (needsreset_) {
            needsreset_ = false;
            resetStream();
        }
    }
    // Seek preparation shared with the block stream; returns false when nothing more is to do.
    bool prepareSeek(int64_t target);
    void restartStream();

    int64_t streampos_ = 0;
    int64_t streamlength_;
    bool needsreset_ = true;
    bool endofstream_ = false;
    int nextstreambyte_ = -1;
    IoInputBufferPtr input_;
};

class StoByteStreamHandle : public StoStreamHandle {
public:
    using StoStreamHandle::StoStreamHandle;

protected:
    virtual void resetByteStream() { }
    void resetStream() final { resetByteStream(); }
    // Ends the stream after the byte the current produce call returns.
    void endByteStream() { endStream(); }
    // Ends the stream from inside produceByteAtOffset without returning; that call's byte is not delivered.
    [[noreturn]] void StoByteStreamEnd();

    struct EndSignal { };
};

// Derived implements `uint8_t produceByteAtOffset(int64_t pos)`, called directly per byte.
template<class Derived> class StoByteStreamProducer : public StoByteStreamHandle {
public:
    using StoByteStreamHandle::StoByteStreamHandle;

protected:
    int32_t streamAtMost(int32_t n, uint8_t* buffer) override
    {
        Derived* self = static_cast<Derived*>(this);
        int32_t produced = 0;
        try {
            while (produced < n) {
                buffer[produced] = self->produceByteAtOffset(streampos_ + produced);
                produced++;
                if (endofstream_) break;
            }
        } catch (const EndSignal&) {
            endStream();
        }
        return produced;
    }
};

class StoBlockStreamHandle : public StoStreamHandle {
public:
    using StoStreamHandle::StoStreamHandle;

    void seekToFileOffset(int64_t offset) override;

protected:
    virtual void resetBlockStream() { }
    // Produce the block at output position `pos`: point at it with setBlockPointer and return its length.
    virtual int32_t produceBlockAtOffset(int64_t pos);

    void setBlockPointer(const uint8_t* block) { currblock_ = block; }
    void endBlockStream() { endofblocks_ = true; }

    void resetStream() final;
    int32_t streamAtMost(int32_t n, uint8_t* buffer) final;

private:
    bool readNextBlock();

    const uint8_t* currblock_ = nullptr;
    int64_t blockstartpos_ = 0;
    int32_t blocklength_ = 0;
    bool endofblocks_ = false;
};
