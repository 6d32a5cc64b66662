/*
 * Inflates zlib-wrapped or raw deflate data from a parent handle through a fixed input buffer,
 * refilled on demand. A reset seeks the parent back to its starting offset and reuses the inflate
 * state through inflateReset. A copy clones the inflate state together with the input still
 * pending, so it continues from the same point. At the end of the deflate data the parent can be
 * stepped back over unread input. If the parent runs dry, the read either ends the stream or
 * raises end-of-file, depending on endstreamateof_.
 */
#include "reader/codecs/StoZlibHandle.h"

#include <cstring>

#include "reader/core/StoException.h"

std::shared_ptr<StoZlibHandle> StoZlibHandle::zlibHandleWithHandle(
    std::shared_ptr<StoHandle> handle, int64_t length)
{
    // The name is taken before the handle is moved into the constructor.
    std::string name = handle->name();
    return std::make_shared<StoZlibHandle>(std::move(handle), length, true, std::move(name));
}

std::shared_ptr<StoZlibHandle> StoZlibHandle::deflateHandleWithHandle(
    std::shared_ptr<StoHandle> handle, int64_t length)
{
    std::string name = handle->name();
    return std::make_shared<StoZlibHandle>(std::move(handle), length, false, std::move(name));
}

StoZlibHandle::StoZlibHandle(std::shared_ptr<StoHandle> handle, int64_t length, bool header, std::string name)
    : StoStreamHandle(std::move(name), length)
    , parent_(std::move(handle))
    , startoffs_(parent_->offsetInFile())
{
    std::memset(&zs_, 0, sizeof(zs_));
    // A window-bits value of -15 selects raw deflate with a 32 KiB window and no zlib header.
    int result = header ? inflateInit(&zs_) : inflateInit2(&zs_, -15);
    inited_ = result == Z_OK;
    if (!inited_) raiseMemory();
}

StoZlibHandle::StoZlibHandle(CopyTag, const StoZlibHandle& other)
    : StoStreamHandle(other.name(), other.streamlength_)
    , parent_(other.parent_->copy())
    , startoffs_(other.startoffs_)
    , seekback_(other.seekback_)
{
    std::memset(&zs_, 0, sizeof(zs_));
    // If inflateCopy fails, inited_ stays false; copy() then returns null and the destructor skips
    // inflateEnd.
    if (inflateCopy(&zs_, const_cast<z_stream*>(&other.zs_)) != Z_OK) return;
    inited_ = true;
    // Unread input is copied into this object's own buffer, since the other's next_in points into
    // the other object. next_in is then repointed here.
    std::memcpy(inbuffer_, other.zs_.next_in ? other.zs_.next_in : other.inbuffer_, other.zs_.avail_in);
    zs_.next_in = inbuffer_;
    zs_.avail_in = other.zs_.avail_in;
    streampos_ = other.streampos_;
    needsreset_ = other.needsreset_;
    endofstream_ = other.endofstream_;
    nextstreambyte_ = other.nextstreambyte_;
}

StoZlibHandle::~StoZlibHandle()
{
    if (inited_) inflateEnd(&zs_);
}

std::shared_ptr<StoHandle> StoZlibHandle::copy()
{
    auto result = std::make_shared<StoZlibHandle>(CopyTag {}, *this);
    if (!result->inited_) return nullptr;
    return result;
}

double StoZlibHandle::estimatedProgress()
{
    return parent_->estimatedProgress();
}

void StoZlibHandle::resetStream()
{
    parent_->seekToFileOffset(startoffs_);
    // Buffered input is dropped because the parent was just rewound. inflateReset keeps zlib's
    // allocations.
    zs_.avail_in = 0;
    zs_.next_in = inbuffer_;
    inflateReset(&zs_);
}

void StoZlibHandle::raiseZlib()
{
    throw StoException(StoExceptionName::Zlib,
        "Zlib error while attepting to read from \"" + name() + "\": " + (zs_.msg ? zs_.msg : "unknown error")
            + ".");
}

int32_t StoZlibHandle::streamAtMost(int32_t n, uint8_t* buffer)
{
    zs_.next_out = buffer;
    zs_.avail_out = static_cast<uInt>(n);
    for (;;) {
        // The combined free space, measured before inflate, shows whether inflate consumed or
        // produced anything.
        uInt before = zs_.avail_in + zs_.avail_out;
        int result = inflate(&zs_, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            // Unread input is returned to the parent, leaving it just past the deflate data.
            if (seekback_) parent_->skipBytes(-static_cast<int64_t>(zs_.avail_in));
            endStream();
            return n - static_cast<int32_t>(zs_.avail_out);
        }
        // Z_BUF_ERROR only means no progress was possible with the current buffers; it is handled
        // by the steps below.
        if (result != Z_OK && result != Z_BUF_ERROR) raiseZlib();
        if (zs_.avail_out == 0) return n;
        if (zs_.avail_in > 0) {
            // zlib always moves with input and room to spare; guard against a stall anyway.
            if (zs_.avail_in + zs_.avail_out == before) raiseZlib();
            continue;
        }
        // The input buffer is refilled from the parent only once it is fully consumed.
        int32_t got = parent_->readAtMost(sizeof(inbuffer_), inbuffer_);
        zs_.next_in = inbuffer_;
        zs_.avail_in = got > 0 ? static_cast<uInt>(got) : 0;
        if (got > 0) continue;
        // When endstreamateof_ is set, a parent that runs dry ends the stream quietly. Otherwise
        // the read raises end-of-file.
        if (endstreamateof_) {
            endStream();
            return n - static_cast<int32_t>(zs_.avail_out);
        }
        parent_->raiseEOF();
    }
}
