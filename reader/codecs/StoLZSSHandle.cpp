/*
 * Decodes LZ77/LZSS data through a ring window whose size is a power of two. The free window
 * functions allocate, clear and copy out of the ring, and replay matches as if one byte were
 * copied at a time. StoLZSSHandle pulls one token at a time from nextLiteralOrOffset and plays a
 * long match over several calls. StoFastLZSSHandle lets expandFromPosition decode ahead into the
 * window and copies finished bytes out in bulk. Window positions count from the stream start, so
 * they double as output offsets.
 */
#include "reader/codecs/StoLZSSHandle.h"

#include <new>

#include "reader/core/StoException.h"

// ---- window functions ----

bool LZSSWindowAlloc(LZSS* lzss, int32_t size)
{
    // A positive power of two lets mask = size - 1 pick the slot; for example, 4096 gives mask
    // 0xFFF.
    if (size <= 0 || (size & (size - 1)) != 0) return false;
    lzss->window.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size) + LZSSWindowPadding]);
    if (!lzss->window) return false;
    lzss->mask = size - 1;
    LZSSWindowClear(lzss);
    return true;
}

void LZSSWindowClear(LZSS* lzss)
{
    // The padding is cleared as well. Position restarts at 0, so window positions again equal
    // output offsets.
    std::memset(lzss->window.get(), 0, static_cast<size_t>(lzss->mask) + 1 + LZSSWindowPadding);
    lzss->position = 0;
}

void LZSSWindowFree(LZSS* lzss)
{
    lzss->window.reset();
    lzss->mask = 0;
}

void LZSSWindowCopyOut(const LZSS* lzss, uint8_t* destination, int64_t position, int32_t length)
{
    int32_t size = lzss->mask + 1;
    while (length > 0) {
        int32_t index = static_cast<int32_t>(position & lzss->mask);
        // A copy stops at the ring's end and goes on from index 0. For example, with size 4096,
        // position 4090 and length 10, six bytes come from 4090 and four from 0.
        int32_t chunk = std::min(length, size - index);
        std::memcpy(destination, lzss->window.get() + index, chunk);
        destination += chunk;
        position += chunk;
        length -= chunk;
    }
}

void LZSSWindowCopyMatch(LZSS* lzss, int64_t position, int64_t distance, int32_t length)
{
    int32_t size = lzss->mask + 1;
    uint8_t* window = lzss->window.get();
    while (length > 0) {
        int32_t to = static_cast<int32_t>(position & lzss->mask);
        int32_t from = static_cast<int32_t>((position - distance) & lzss->mask);
        // Both the target and the source may wrap. For example, with size 8, position 6, distance
        // 3 and length 5: the first chunk is 2 (to 6, from 3); the second is 3 (to 0, from 5).
        int32_t chunk = std::min({length, size - to, size - from});
        // When from equals to, the distance is a multiple of the window size and each byte would
        // land on itself, so nothing is copied.
        if (from < to) {
            LZSSCopyForward(window + to, to - from, chunk);
        } else if (from > to) {
            // The source lies ahead in the ring: every byte is read before it is overwritten.
            std::memmove(window + to, window + from, chunk);
        }
        position += chunk;
        length -= chunk;
    }
}

// ---- StoLZSSHandle ----

StoLZSSHandle::StoLZSSHandle(std::string name, int32_t windowSize)
    : StoLZSSHandle(std::move(name), StoUnknownSize, windowSize)
{
}

StoLZSSHandle::StoLZSSHandle(std::string name, int64_t length, int32_t windowSize)
    : StoByteStreamHandle(std::move(name), length)
{
    if (!LZSSWindowAlloc(&lzss_, windowSize)) raiseMemory();
}

StoLZSSHandle::StoLZSSHandle(std::shared_ptr<StoHandle> parent, int32_t windowSize)
    : StoLZSSHandle(std::move(parent), StoUnknownSize, windowSize)
{
}

StoLZSSHandle::StoLZSSHandle(std::shared_ptr<StoHandle> parent, int64_t length, int32_t windowSize)
    : StoByteStreamHandle(std::move(parent), length)
{
    if (!LZSSWindowAlloc(&lzss_, windowSize)) raiseMemory();
}

int32_t StoLZSSHandle::nextLiteralOrOffset(int32_t*, int32_t*, int64_t)
{
    return LZSSResultEnd;
}

void StoLZSSHandle::resetByteStream()
{
    matchlength_ = 0;
    matchoffset_ = 0;
    LZSSWindowClear(&lzss_);
    resetLZSSHandle();
}

// Plays as much of the current match as fits, through the window and then out in one copy.
int32_t StoLZSSHandle::playMatch(int32_t n, uint8_t* buffer)
{
    int32_t size = lzss_.mask + 1;
    // A chunk of at most one window can be copied out from the ring before any of its slots is
    // reused.
    int32_t chunk = std::min({matchlength_, n, size});
    int64_t position = lzss_.position;
    LZSSWindowCopyMatch(&lzss_, position, position - matchoffset_, chunk);
    LZSSWindowCopyOut(&lzss_, buffer, position, chunk);
    lzss_.position += chunk;
    // matchoffset_ holds the absolute source position. Moving it with lzss_.position keeps the
    // distance the same on the next call. For example, offset 3 at position 100 gives 97; after a
    // chunk of 10 it is 107 at position 110.
    matchoffset_ += chunk;
    matchlength_ -= chunk;
    return chunk;
}

int32_t StoLZSSHandle::streamAtMost(int32_t n, uint8_t* buffer)
{
    int32_t produced = 0;
    while (produced < n) {
        if (matchlength_ > 0) {
            produced += playMatch(n - produced, buffer + produced);
            continue;
        }
        int32_t offset = 0, length = 0;
        int32_t token = nextLiteralOrOffset(&offset, &length, lzss_.position);
        if (token == LZSSResultEnd) {
            endStream();
            break;
        }
        if (token == LZSSResultMatch) {
            // A match of zero or negative length produces nothing and is skipped.
            if (length <= 0) continue;
            matchlength_ = length;
            matchoffset_ = lzss_.position - offset;
            continue;
        }
        // Any other token is a literal byte. It goes into both the window and the caller's buffer.
        uint8_t byte = static_cast<uint8_t>(token);
        lzss_.window[lzss_.position & lzss_.mask] = byte;
        lzss_.position++;
        buffer[produced++] = byte;
    }
    return produced;
}

// ---- StoFastLZSSHandle ----

StoFastLZSSHandle::StoFastLZSSHandle(std::string name, int32_t windowSize)
    : StoFastLZSSHandle(std::move(name), StoUnknownSize, windowSize)
{
}

StoFastLZSSHandle::StoFastLZSSHandle(std::string name, int64_t length, int32_t windowSize)
    : StoStreamHandle(std::move(name), length)
{
    allocWindow(windowSize);
}

StoFastLZSSHandle::StoFastLZSSHandle(std::shared_ptr<StoHandle> parent, int32_t windowSize)
    : StoFastLZSSHandle(std::move(parent), StoUnknownSize, windowSize)
{
}

StoFastLZSSHandle::StoFastLZSSHandle(std::shared_ptr<StoHandle> parent, int64_t length, int32_t windowSize)
    : StoFastLZSSHandle(std::move(parent), length, windowSize, 4096)
{
}

StoFastLZSSHandle::StoFastLZSSHandle(
    std::shared_ptr<StoHandle> parent, int64_t length, int32_t windowSize, int32_t inputBufferSize)
    : StoStreamHandle(std::move(parent), length, inputBufferSize)
{
    allocWindow(windowSize);
}

void StoFastLZSSHandle::allocWindow(int32_t windowSize)
{
    if (!LZSSWindowAlloc(&lzss, windowSize)) raiseMemory();
}

void StoFastLZSSHandle::expandFromPosition(int64_t) { }

void StoFastLZSSHandle::resetStream()
{
    LZSSWindowClear(&lzss);
    // The flush state is cleared along with the window, so the next request starts from output
    // offset 0.
    flushbarrier = bufferpos = bufferend = 0;
    lzssended_ = false;
    resetLZSSHandle();
}

int32_t StoFastLZSSHandle::streamAtMost(int32_t n, uint8_t* buffer)
{
    bufferpointer = buffer;
    bufferpos = streampos_;
    bufferend = streampos_ + n;
    // Bytes decoded past the previous request's end are delivered first, without decoding
    // anything.
    FastLZSSFlushOutput();
    if (bufferpos >= bufferend) return n;
    // bufferpos equals lzss.position here, so the barrier lies one window past the oldest
    // undelivered byte. FastLZSSFlushOutput moves it along with bufferpos, so the decoder never
    // overwrites a slot that has not been copied out.
    flushbarrier = lzss.position + windowSize();
    if (!lzssended_) expandFromPosition(lzss.position);
    FastLZSSFlushOutput();
    // The end is passed on only once every decoded byte has reached a caller.
    if (lzssended_ && bufferpos == lzss.position) endStream();
    // May be fewer than n once the data has ended.
    return static_cast<int32_t>(bufferpos - streampos_);
}
