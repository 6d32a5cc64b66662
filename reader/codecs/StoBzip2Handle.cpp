/*
 * Decompresses bzip2 data from a parent handle through libbz2 and restarts the decompressor at
 * each further stream header, so concatenated streams read as one. Reads refill a 16 KiB input
 * buffer from the parent. At a stream end, nextStreamFollows tops that buffer up and checks for a
 * header; without one the stream ends. resetStream seeks the parent back to its offset at
 * construction and starts a fresh decompressor, while inited_ keeps init and end calls paired.
 */
#include "reader/codecs/StoBzip2Handle.h"

#include <cstring>

#include "reader/core/StoException.h"

std::shared_ptr<StoBzip2Handle> StoBzip2Handle::bzip2HandleWithHandle(
    std::shared_ptr<StoHandle> handle, int64_t length)
{
    std::string name = handle->name();
    return std::make_shared<StoBzip2Handle>(std::move(handle), length, std::move(name));
}

StoBzip2Handle::StoBzip2Handle(std::shared_ptr<StoHandle> handle, int64_t, std::string name)
    : StoStreamHandle(std::move(name))
    , parent_(std::move(handle))
    , startoffs_(parent_->offsetInFile())
{
    // Zeroed so a decompressor that was never started holds no stale pointers; inited_ stays false
    // until startDecompressor.
    std::memset(&bzs_, 0, sizeof(bzs_));
}

StoBzip2Handle::~StoBzip2Handle()
{
    endDecompressor();
}

double StoBzip2Handle::estimatedProgress()
{
    return parent_->estimatedProgress();
}

void StoBzip2Handle::raiseBzip2(int code)
{
    throw StoException(StoExceptionName::Bzip2,
        "Bzlib error while attepting to read from \"" + name() + "\": " + std::to_string(code) + ".");
}

void StoBzip2Handle::startDecompressor()
{
    std::memset(&bzs_, 0, sizeof(bzs_));
    // Verbosity 0 and small 0, which selects libbz2's normal rather than its reduced-memory
    // algorithm.
    int result = BZ2_bzDecompressInit(&bzs_, 0, 0);
    if (result != BZ_OK) raiseBzip2(result);
    inited_ = true;
}

void StoBzip2Handle::endDecompressor()
{
    // Guarded by inited_, so both the destructor and resetStream may call it.
    if (inited_) BZ2_bzDecompressEnd(&bzs_);
    inited_ = false;
}

void StoBzip2Handle::resetStream()
{
    parent_->seekToFileOffset(startoffs_);
    endDecompressor();
    startDecompressor();
    checksumcorrect_ = true;
}

// After a stream's end: keeps the unread input, tops it up, and looks for another stream header.
bool StoBzip2Handle::nextStreamFollows()
{
    unsigned kept = bzs_.avail_in;
    // next_in points into inbuffer_, so the unread bytes are moved to its front before more are
    // appended.
    std::memmove(inbuffer_, bzs_.next_in, kept);
    while (kept < sizeof(inbuffer_)) {
        int32_t got = parent_->readAtMost(static_cast<int32_t>(sizeof(inbuffer_) - kept), inbuffer_ + kept);
        if (got <= 0) break;
        kept += static_cast<unsigned>(got);
    }
    bzs_.next_in = inbuffer_;
    bzs_.avail_in = kept;
    static const uint8_t blockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    const auto* bytes = reinterpret_cast<const uint8_t*>(inbuffer_);
    // A header is "BZh", a digit and the 6-byte block magic; fewer than 20 bytes are taken as
    // trailing data, not a new stream.
    return kept >= 20 && bytes[0] == 'B' && bytes[1] == 'Z' && bytes[2] == 'h' && bytes[3] >= '0'
        && bytes[3] <= '9' && std::memcmp(bytes + 4, blockMagic, 6) == 0;
}

int32_t StoBzip2Handle::streamAtMost(int32_t n, uint8_t* buffer)
{
    if (n == 0) return 0;
    bzs_.next_out = reinterpret_cast<char*>(buffer);
    bzs_.avail_out = static_cast<unsigned>(n);
    for (;;) {
        if (bzs_.avail_in == 0) {
            int32_t got = parent_->readAtMost(sizeof(inbuffer_), inbuffer_);
            // The parent has run out while a stream is still open, which counts as an early end of
            // file.
            if (got <= 0) parent_->raiseEOF();
            bzs_.next_in = inbuffer_;
            bzs_.avail_in = static_cast<unsigned>(got);
        }
        int result = BZ2_bzDecompress(&bzs_);
        if (result == BZ_DATA_ERROR) {
            checksumcorrect_ = false;
            raiseBzip2(result);
        }
        if (result == BZ_STREAM_END) {
            if (!nextStreamFollows()) {
                endStream();
                // Returns the bytes produced before the end, which may be fewer than n.
                return n - static_cast<int32_t>(bzs_.avail_out);
            }
            // The decompressor's record is reinitialised; the input and output pointers carry over.
            char* nextIn = bzs_.next_in;
            unsigned availIn = bzs_.avail_in;
            char* nextOut = bzs_.next_out;
            unsigned availOut = bzs_.avail_out;
            endDecompressor();
            startDecompressor();
            bzs_.next_in = nextIn;
            bzs_.avail_in = availIn;
            bzs_.next_out = nextOut;
            bzs_.avail_out = availOut;
        } else if (result != BZ_OK) {
            raiseBzip2(result);
        }
        // Otherwise the loop goes on, because the decompressor needs more input or output room
        // remains.
        if (bzs_.avail_out == 0) return n;
    }
}
