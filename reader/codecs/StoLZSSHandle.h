// Sliding windows for the LZ77/LZSS decoders. StoLZSSHandle asks its subclass for one token
// (literal or match) at a time and plays it into the caller's buffer; StoFastLZSSHandle lets its
// subclass expand many tokens straight into the window and copies finished bytes out in bulk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "reader/core/StoStreamHandle.h"

// Output byte i lies at window[i & mask]. The window is followed by LZSSWindowPadding spare
// bytes so that decoders may copy whole words past the end of a match.
struct LZSS {
    std::unique_ptr<uint8_t[]> window;
    int32_t mask = 0;
    int64_t position = 0;
};

inline constexpr int32_t LZSSWindowPadding = 64;

bool LZSSWindowAlloc(LZSS* lzss, int32_t size);
void LZSSWindowClear(LZSS* lzss);
void LZSSWindowFree(LZSS* lzss);
void LZSSWindowCopyOut(const LZSS* lzss, uint8_t* destination, int64_t position, int32_t length);

// Copies `length` bytes within an LZ77 output at `destination` from `distance` bytes back,
// repeating the last `distance` bytes when the two overlap. Exact: writes nothing past the end.
inline void LZSSCopyForward(uint8_t* destination, int64_t distance, int32_t length)
{
    const uint8_t* origin = destination - distance;
    if (distance >= length) {
        std::memcpy(destination, origin, length);
        return;
    }
    if (distance == 1) {
        std::memset(destination, *origin, length);
        return;
    }
    // Copying from the origin in multiples of the distance keeps the pattern's period.
    while (length > 0) {
        int32_t chunk = static_cast<int32_t>(std::min<int64_t>(length, destination - origin));
        std::memcpy(destination, origin, chunk);
        destination += chunk;
        length -= chunk;
    }
}

// Plays a match of `length` bytes at window position `position` from `distance` bytes back,
// with the semantics of copying one byte at a time through the ring.
void LZSSWindowCopyMatch(LZSS* lzss, int64_t position, int64_t distance, int32_t length);

enum : int32_t {
    LZSSResultMatch = -1,
    LZSSResultEnd = -2,
};

class StoLZSSHandle : public StoByteStreamHandle {
public:
    StoLZSSHandle(std::string name, int32_t windowSize);
    StoLZSSHandle(std::string name, int64_t length, int32_t windowSize);
    StoLZSSHandle(std::shared_ptr<StoHandle> parent, int32_t windowSize);
    StoLZSSHandle(std::shared_ptr<StoHandle> parent, int64_t length, int32_t windowSize);

protected:
    virtual void resetLZSSHandle() { }
    // A literal 0..255, or LZSSResultMatch with *offset (distance back from `position`) and
    // *length (at least 1) set, or LZSSResultEnd.
    virtual int32_t nextLiteralOrOffset(int32_t* offset, int32_t* length, int64_t position);

    void resetByteStream() final;
    int32_t streamAtMost(int32_t n, uint8_t* buffer) final;

private:
    int32_t playMatch(int32_t n, uint8_t* buffer);

    LZSS lzss_;
    int32_t matchlength_ = 0;
    int64_t matchoffset_ = 0;
};

class StoFastLZSSHandle : public StoStreamHandle {
public:
    StoFastLZSSHandle(std::string name, int32_t windowSize);
    StoFastLZSSHandle(std::string name, int64_t length, int32_t windowSize);
    StoFastLZSSHandle(std::shared_ptr<StoHandle> parent, int32_t windowSize);
    StoFastLZSSHandle(std::shared_ptr<StoHandle> parent, int64_t length, int32_t windowSize);
    // As above with an input buffer of `inputBufferSize` bytes over the parent.
    StoFastLZSSHandle(
        std::shared_ptr<StoHandle> parent, int64_t length, int32_t windowSize, int32_t inputBufferSize);

protected:
    virtual void resetLZSSHandle() { }
    // Decode tokens from window position `position` until lzss.position reaches bufferend or the
    // data ends (then call endLZSSHandle). Bytes decoded beyond bufferend serve the next request.
    virtual void expandFromPosition(int64_t position);

    void resetStream() final;
    int32_t streamAtMost(int32_t n, uint8_t* buffer) final;

    void endLZSSHandle() { lzssended_ = true; }
    int32_t windowSize() const { return lzss.mask + 1; }

    void FastLZSSFlushOutput()
    {
        int64_t k = std::min(lzss.position, bufferend) - bufferpos;
        if (k <= 0) return;
        LZSSWindowCopyOut(&lzss, bufferpointer, bufferpos, static_cast<int32_t>(k));
        bufferpos += k;
        bufferpointer += k;
        flushbarrier += k;
    }

    void FastLZSSEmitLiteral(uint8_t byte)
    {
        if (lzss.position >= flushbarrier) FastLZSSFlushOutput();
        lzss.window[lzss.position & lzss.mask] = byte;
        lzss.position++;
    }

    // The caller has checked that `length` is at most the window size.
    void FastLZSSEmitMatch(int32_t offset, int32_t length)
    {
        if (lzss.position + length > flushbarrier) FastLZSSFlushOutput();
        LZSSWindowCopyMatch(&lzss, lzss.position, offset, length);
        lzss.position += length;
    }

    LZSS lzss;
    int64_t flushbarrier = 0; // window position the decoder must not pass before flushing
    int64_t bufferpos = 0; // output position of the next byte for the caller
    int64_t bufferend = 0; // output position where the caller's request ends
    uint8_t* bufferpointer = nullptr;

private:
    void allocWindow(int32_t windowSize);

    bool lzssended_ = false;
};
