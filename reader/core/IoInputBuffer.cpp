/*
 * Sets up, repositions and refills the bit reader. Handle input remembers the parent offset where
 * it began. It refills by moving unconsumed bytes to the front and reading after them, and it
 * derives positions from the parent's offset, so every seek empties both the buffer and the
 * accumulator. Memory input never refills: currbyte is its position and startoffs holds the
 * negated logical offset.
 */
#include "reader/core/IoInputBuffer.h"

#include <cstring>

#include "reader/core/StoException.h"

IoInputBufferPtr IoInputBufferCreateOverHandle(std::shared_ptr<StoHandle> handle, int32_t bufferSize)
{
    auto input = std::make_unique<IoInputBuffer>();
    if (bufferSize < 16) bufferSize = 16;
    input->startoffs = handle->offsetInFile();
    input->parent = std::move(handle);
    input->eof = false;
    input->storage = std::make_unique<uint8_t[]>(static_cast<size_t>(bufferSize));
    input->buffer = input->storage.get();
    input->bufsize = static_cast<uint32_t>(bufferSize);
    return input;
}

IoInputBufferPtr IoInputBufferCreateOverMemory(const uint8_t* bytes, int32_t length, int64_t logicalOffset)
{
    auto input = std::make_unique<IoInputBuffer>();
    IoInputBufferResetOverMemory(input.get(), bytes, length, logicalOffset);
    return input;
}

IoInputBufferPtr IoInputBufferCreateDetached()
{
    return std::make_unique<IoInputBuffer>();
}

void IoInputBufferResetOverMemory(
    IoInputBuffer* input, const uint8_t* bytes, int32_t length, int64_t logicalOffset)
{
    input->buffer = const_cast<uint8_t*>(bytes);
    input->bufsize = input->bufbytes = static_cast<uint32_t>(length < 0 ? 0 : length);
    input->currbyte = 0;
    input->startoffs = -logicalOffset;
    // With eof set, the inline readers never try to refill; they raise once currbyte reaches
    // bufbytes.
    input->eof = true;
    input->bits = input->numbits = 0;
}

static void emptyBuffer(IoInputBuffer* input)
{
    input->eof = false;
    input->bufbytes = input->currbyte = 0;
    input->bits = input->numbits = 0;
}

void IoInputBufferRewind(IoInputBuffer* input)
{
    if (!input->parent) {
        input->currbyte = 0;
        input->bits = input->numbits = 0;
        return;
    }
    input->parent->seekToFileOffset(input->startoffs);
    emptyBuffer(input);
}

void IoInputBufferSyncHandlePosition(IoInputBuffer* input)
{
    if (!input->parent) return;
    input->parent->seekToFileOffset(IoInputBufferLogicalFileOffset(input));
    emptyBuffer(input);
}

void IoInputBufferSeekRelative(IoInputBuffer* input, int64_t offset)
{
    if (!input->parent) {
        // Example: a logical offset of 100 stores startoffs -100, so seeking to relative 104 puts
        // currbyte at 4.
        int64_t target = offset + input->startoffs;
        if (target < 0 || target > input->bufbytes) IoInputBufferRaiseEOF(input);
        input->currbyte = static_cast<uint32_t>(target);
        input->bits = input->numbits = 0;
        return;
    }
    input->parent->seekToFileOffset(input->startoffs + offset);
    emptyBuffer(input);
}

int64_t IoInputBufferLogicalFileOffset(IoInputBuffer* input)
{
    if (!input->parent) return input->currbyte;
    // The parent has been read past the buffered bytes, so those not yet consumed are taken off:
    // parent at 1000, 512 buffered and currbyte 100 give 588.
    return input->parent->offsetInFile() + static_cast<int64_t>(input->currbyte) - input->bufbytes;
}

int64_t IoInputBufferRelativeOffset(IoInputBuffer* input)
{
    return IoInputBufferLogicalFileOffset(input) - input->startoffs;
}

int64_t IoInputBufferRelativeBitOffset(IoInputBuffer* input)
{
    // The partly consumed byte already counts as read, so its unread bits are taken back: byte
    // offset 3 with 5 such bits gives bit 19.
    return 8 * IoInputBufferRelativeOffset(input) - (input->numbits % 8);
}

int IoInputBufferRefill(IoInputBuffer* input)
{
    if (!input->parent) return static_cast<int>(input->bufbytes);
    int64_t unconsumed = static_cast<int64_t>(input->bufbytes) - input->currbyte;
    uint32_t kept = 0;
    if (unconsumed < 0) {
        // Bits were discarded beyond the buffered bytes: skip them in the parent.
        input->parent->skipBytes(-unconsumed);
    } else {
        kept = static_cast<uint32_t>(unconsumed);
        std::memmove(input->buffer, input->buffer + input->currbyte, kept);
    }
    int32_t got
        = input->parent->readAtMost(static_cast<int32_t>(input->bufsize - kept), input->buffer + kept);
    // A short read is fine; only a read that returns nothing marks eof, after which readers raise
    // instead of refilling.
    if (got <= 0) {
        got = 0;
        input->eof = true;
    }
    input->bufbytes = kept + static_cast<uint32_t>(got);
    input->currbyte = 0;
    return static_cast<int>(input->bufbytes);
}

void IoInputBufferRaiseEOF(IoInputBuffer* input)
{
    // Handle input lets the parent raise its own end-of-file error; the generic one covers memory
    // input.
    if (input->parent) input->parent->raiseEOF();
    throw StoException(
        StoExceptionName::EndOfFile, "Attempted to read past the end of file \"memory\" (IoInputBuffer).");
}

uint32_t IoInputBufferReadLongBitsMSB(IoInputBuffer* input, int n)
{
    // A fill loads only whole bytes into the 32-bit accumulator, which still guarantees at least
    // 25 bits. Longer fields take 25 high bits first, so n = 30 shifts them left by 5 and adds the
    // last 5.
    if (n <= 25) return IoInputBufferReadBitsMSB(input, n);
    uint32_t high = IoInputBufferReadBitsMSB(input, 25);
    return (high << (n - 25)) | IoInputBufferReadBitsMSB(input, n - 25);
}

static void discardBits(IoInputBuffer* input, int n, bool msb)
{
    if (n <= 0) return;
    if (input->numbits >= static_cast<uint32_t>(n)) {
        if (msb)
            IoInputBufferSkipPeekedBitsMSB(input, n);
        else
            IoInputBufferSkipPeekedBitsLSB(input, n);
        return;
    }
    // The unread bits of the partly consumed byte are dropped, whole bytes are skipped by moving
    // currbyte, and the rest is read. With 11 bits held and n = 20, 3 bits go, currbyte passes two
    // bytes and one bit is read.
    int d = n - static_cast<int>(input->numbits % 8);
    input->bits = input->numbits = 0;
    input->currbyte += static_cast<uint32_t>(d / 8);
    // Handle input may run currbyte past the buffer, and the next refill skips that gap in the
    // parent; memory input has nothing beyond bufbytes.
    if (!input->parent && input->currbyte > input->bufbytes) IoInputBufferRaiseEOF(input);
    if (msb)
        IoInputBufferReadBitsMSB(input, d % 8);
    else
        IoInputBufferReadBitsLSB(input, d % 8);
}

void IoInputBufferDiscardBitsMSB(IoInputBuffer* input, int n)
{
    discardBits(input, n, true);
}
void IoInputBufferDiscardBitsLSB(IoInputBuffer* input, int n)
{
    discardBits(input, n, false);
}

void IoInputBufferAlignToByte(IoInputBuffer* input)
{
    input->bits = input->numbits = 0;
}

void IoInputBufferAlignToWord(IoInputBuffer* input)
{
    IoInputBufferAlignToByte(input);
    // Word alignment counts from the start of the input, not from the file.
    if (IoInputBufferRelativeOffset(input) & 1) IoInputBufferNextByte(input);
}
