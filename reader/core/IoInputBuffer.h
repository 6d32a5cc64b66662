// The input side of every decoder: a byte buffer in front of a parent handle (or over
// memory) from which whole bytes or bit fields are taken, most or least significant bit
// first. Plain functions on a record so that the per-bit steps inline at their call sites.
//
// Invariants: a byte from which any bit was consumed counts as consumed (currbyte has
// passed it); the low three bits of numbits are the unconsumed rest of that last partly
// consumed byte; the accumulator's further whole bytes start at currbyte, so the next
// byte to load is at currbyte + numbits / 8.
#pragma once

#include <cstdint>
#include <memory>

#include "reader/core/StoHandle.h"

struct IoInputBuffer {
    std::shared_ptr<StoHandle> parent; // none for memory input
    int64_t startoffs = 0; // parent offset where the input begins; -(logical offset) for memory
    bool eof = true; // a parent read returned nothing; always set for memory input
    uint8_t* buffer = nullptr; // storage below, or the caller's memory
    uint32_t bufsize = 0;
    uint32_t bufbytes = 0; // valid bytes in the buffer
    uint32_t currbyte = 0; // first byte none of whose bits was consumed (may pass bufbytes after a discard)
    uint32_t bits = 0; // accumulator
    uint32_t numbits = 0; // valid bits in the accumulator
    std::unique_ptr<uint8_t[]> storage;
};

using IoInputBufferPtr = std::unique_ptr<IoInputBuffer>;

IoInputBufferPtr IoInputBufferCreateOverHandle(std::shared_ptr<StoHandle> handle, int32_t bufferSize);
IoInputBufferPtr IoInputBufferCreateOverMemory(const uint8_t* bytes, int32_t length, int64_t logicalOffset);
IoInputBufferPtr IoInputBufferCreateDetached();
void IoInputBufferResetOverMemory(
    IoInputBuffer* input, const uint8_t* bytes, int32_t length, int64_t logicalOffset);

void IoInputBufferRewind(IoInputBuffer* input);
void IoInputBufferSyncHandlePosition(IoInputBuffer* input);
void IoInputBufferSeekRelative(IoInputBuffer* input, int64_t offset);
int64_t IoInputBufferLogicalFileOffset(IoInputBuffer* input);
int64_t IoInputBufferRelativeOffset(IoInputBuffer* input);
int64_t IoInputBufferRelativeBitOffset(IoInputBuffer* input);
int IoInputBufferRefill(IoInputBuffer* input);
[[noreturn]] void IoInputBufferRaiseEOF(IoInputBuffer* input);

uint32_t IoInputBufferReadLongBitsMSB(IoInputBuffer* input, int n);
void IoInputBufferDiscardBitsMSB(IoInputBuffer* input, int n);
void IoInputBufferDiscardBitsLSB(IoInputBuffer* input, int n);
void IoInputBufferAlignToByte(IoInputBuffer* input);
void IoInputBufferAlignToWord(IoInputBuffer* input);

// ---- inline steps ----

inline bool IoInputBufferFewBytesLeft(const IoInputBuffer* input)
{
    return !input->eof && static_cast<int64_t>(input->bufbytes) - input->currbyte <= 4;
}

inline uint8_t IoInputBufferNextByte(IoInputBuffer* input)
{
    if (IoInputBufferFewBytesLeft(input)) IoInputBufferRefill(input);
    if (input->currbyte >= input->bufbytes) IoInputBufferRaiseEOF(input);
    return input->buffer[input->currbyte++];
}

// Whole bytes available to load into the accumulator, from currbyte + numbits / 8.
inline uint32_t IoInputBufferLoadableBytes(const IoInputBuffer* input, uint32_t* start)
{
    *start = input->currbyte + input->numbits / 8;
    uint32_t room = (32 - input->numbits) / 8;
    if (*start >= input->bufbytes) return 0;
    uint32_t available = input->bufbytes - *start;
    return available < room ? available : room;
}

inline void IoInputBufferFillBitsMSB(IoInputBuffer* input)
{
    if (IoInputBufferFewBytesLeft(input)) IoInputBufferRefill(input);
    uint32_t start;
    uint32_t k = IoInputBufferLoadableBytes(input, &start);
    for (uint32_t i = 0; i < k; i++) {
        input->bits |= static_cast<uint32_t>(input->buffer[start + i]) << (24 - input->numbits);
        input->numbits += 8;
    }
}

inline void IoInputBufferFillBitsLSB(IoInputBuffer* input)
{
    if (IoInputBufferFewBytesLeft(input)) IoInputBufferRefill(input);
    uint32_t start;
    uint32_t k = IoInputBufferLoadableBytes(input, &start);
    for (uint32_t i = 0; i < k; i++) {
        input->bits |= static_cast<uint32_t>(input->buffer[start + i]) << input->numbits;
        input->numbits += 8;
    }
}

// Advances currbyte past the bytes that n more consumed bits touch; raises past the data.
inline void IoInputBufferConsume(IoInputBuffer* input, int n)
{
    input->currbyte += static_cast<uint32_t>((n - static_cast<int>(input->numbits % 8) + 7) / 8);
    if (input->currbyte > input->bufbytes || static_cast<uint32_t>(n) > input->numbits)
        IoInputBufferRaiseEOF(input);
}

inline uint32_t IoInputBufferPeekBitsMSB(IoInputBuffer* input, int n)
{
    if (n == 0) return 0;
    if (input->numbits < static_cast<uint32_t>(n)) IoInputBufferFillBitsMSB(input);
    return input->bits >> (32 - n);
}

inline uint32_t IoInputBufferPeekBitsLSB(IoInputBuffer* input, int n)
{
    if (n == 0) return 0;
    if (input->numbits < static_cast<uint32_t>(n)) IoInputBufferFillBitsLSB(input);
    return input->bits & (0xFFFFFFFFu >> (32 - n));
}

inline void IoInputBufferSkipPeekedBitsMSB(IoInputBuffer* input, int n)
{
    if (n == 0) return;
    IoInputBufferConsume(input, n);
    input->bits = n == 32 ? 0 : input->bits << n;
    input->numbits -= n;
}

inline void IoInputBufferSkipPeekedBitsLSB(IoInputBuffer* input, int n)
{
    if (n == 0) return;
    IoInputBufferConsume(input, n);
    input->bits = n == 32 ? 0 : input->bits >> n;
    input->numbits -= n;
}

inline uint32_t IoInputBufferReadBitsMSB(IoInputBuffer* input, int n)
{
    uint32_t value = IoInputBufferPeekBitsMSB(input, n);
    IoInputBufferSkipPeekedBitsMSB(input, n);
    return value;
}

inline uint32_t IoInputBufferReadBitsLSB(IoInputBuffer* input, int n)
{
    uint32_t value = IoInputBufferPeekBitsLSB(input, n);
    IoInputBufferSkipPeekedBitsLSB(input, n);
    return value;
}

inline uint32_t IoInputBufferReadBitMSB(IoInputBuffer* input)
{
    return IoInputBufferReadBitsMSB(input, 1);
}
inline uint32_t IoInputBufferReadBitLSB(IoInputBuffer* input)
{
    return IoInputBufferReadBitsLSB(input, 1);
}
