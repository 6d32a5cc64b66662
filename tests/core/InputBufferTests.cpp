// The bit-input buffer: both bit orders, long reads, end of data, offsets and alignment.
#include <gtest/gtest.h>

#include "reader/core/IoInputBuffer.h"
#include "reader/core/StoSubHandle.h"
#include "support/TestHandles.h"

namespace {
// Wraps the bytes in a memory handle and builds an input buffer over it, with the given buffer
// size.
IoInputBufferPtr overBytes(const std::vector<uint8_t>& bytes, int32_t size = 4096)
{
    return IoInputBufferCreateOverHandle(memoryHandle(bytes), size);
}
} // namespace

TEST(IoInputBuffer, BitOrders)
{
    auto msb = overBytes(bytesOf({0xB5, 0x0F}));
    // Reading most significant bit first from 0xB5 = 10110101 gives 101 = 5, then 10101 = 21, then
    // the whole next byte, 0x0F = 15.
    EXPECT_EQ(IoInputBufferReadBitsMSB(msb.get(), 3), 5u);
    EXPECT_EQ(IoInputBufferReadBitsMSB(msb.get(), 5), 21u);
    EXPECT_EQ(IoInputBufferReadBitsMSB(msb.get(), 8), 15u);

    auto lsb = overBytes(bytesOf({0xB5, 0x0F}));
    // Reading least significant bit first, the low 3 bits of 0xB5 give 5 and the next 5 give 10110
    // = 22. The single bit after that is the low bit of 0x0F, which is 1, and reading zero bits
    // returns 0.
    EXPECT_EQ(IoInputBufferReadBitsLSB(lsb.get(), 3), 5u);
    EXPECT_EQ(IoInputBufferReadBitsLSB(lsb.get(), 5), 22u);
    EXPECT_EQ(IoInputBufferReadBitLSB(lsb.get()), 1u);
    EXPECT_EQ(IoInputBufferReadBitsLSB(lsb.get(), 0), 0u);

    auto wide = overBytes(bytesOf({0x12, 0x34, 0x56, 0x78}));
    // The long read takes all 32 bits in one call.
    EXPECT_EQ(IoInputBufferReadLongBitsMSB(wide.get(), 32), 0x12345678u);
}

TEST(IoInputBuffer, EndOfDataRaises)
{
    auto b = overBytes(bytesOf({0xFF, 0xFF}));
    // Asking for 17 bits when only 16 exist raises end of file.
    EXPECT_EQ(raisedName([&] { IoInputBufferReadBitsMSB(b.get(), 17); }), "IoEndOfFileException");
    auto c = overBytes(bytesOf({0xFF, 0xFF}));
    EXPECT_EQ(IoInputBufferReadBitsMSB(c.get(), 16), 0xFFFFu);
    // Once all 16 bits are consumed, NextByte raises as well.
    EXPECT_EQ(raisedName([&] { IoInputBufferNextByte(c.get()); }), "IoEndOfFileException");

    std::vector<uint8_t> memory = bytesOf({1, 2});
    auto m = IoInputBufferCreateOverMemory(memory.data(), 2, 0);
    // Over raw memory the 16 bits least significant first give 0x0201, with the first byte in the
    // low half.
    EXPECT_EQ(IoInputBufferReadBitsLSB(m.get(), 16), 0x0201u);
    EXPECT_EQ(raisedName([&] { IoInputBufferReadBitsLSB(m.get(), 1); }), "IoEndOfFileException");
}

TEST(IoInputBuffer, OffsetsAndAlignment)
{
    auto b = overBytes(countingBytes(64));
    IoInputBufferReadBitsMSB(b.get(), 3);
    // The relative bit offset counts bits consumed since the buffer began. After 3 bits it is 3,
    // and aligning moves it to 8.
    EXPECT_EQ(IoInputBufferRelativeBitOffset(b.get()), 3);
    IoInputBufferAlignToByte(b.get());
    EXPECT_EQ(IoInputBufferRelativeBitOffset(b.get()), 8);
    // NextByte after aligning reads byte 1, which leaves the relative offset at 2. Two calls to
    // AlignToWord keep it at 2, so aligning an already aligned offset has no effect.
    EXPECT_EQ(IoInputBufferNextByte(b.get()), countingBytes(64)[1]);
    IoInputBufferAlignToWord(b.get());
    EXPECT_EQ(IoInputBufferRelativeOffset(b.get()), 2);
    IoInputBufferAlignToWord(b.get());
    EXPECT_EQ(IoInputBufferRelativeOffset(b.get()), 2);
}

TEST(IoInputBuffer, DiscardBeyondTheBufferSkipsTheParent)
{
    auto bytes = countingBytes(100000);
    for (int order = 0; order < 2; order++) {
        auto b = overBytes(bytes, 4096);
        IoInputBufferReadBitsMSB(b.get(), 5);
        IoInputBufferDiscardBitsMSB(b.get(), 0); // no-op
        if (order == 0)
            IoInputBufferDiscardBitsMSB(b.get(), 100000 - 5);
        else
            IoInputBufferDiscardBitsLSB(b.get(), 100000 - 5);
        EXPECT_EQ(IoInputBufferRelativeBitOffset(b.get()), 100000);
        EXPECT_EQ(IoInputBufferNextByte(b.get()), bytes[12500]);
    }
}

TEST(IoInputBuffer, SyncLeavesTheParentAfterTheConsumedInput)
{
    auto parent = memoryHandle(countingBytes(10000));
    auto b = IoInputBufferCreateOverHandle(parent, 4096);
    for (int i = 0; i < 10; i++)
        IoInputBufferNextByte(b.get());
    // Syncing puts the parent just after the 10 consumed bytes.
    IoInputBufferSyncHandlePosition(b.get());
    EXPECT_EQ(parent->offsetInFile(), 10);
    // SeekRelative measures from where the buffer started, not from the current position: after 10
    // bytes, seeking to 5000 reads byte 5000. Rewind goes back to byte 0.
    IoInputBufferSeekRelative(b.get(), 5000);
    EXPECT_EQ(IoInputBufferNextByte(b.get()), countingBytes(10000)[5000]);
    IoInputBufferRewind(b.get());
    EXPECT_EQ(IoInputBufferNextByte(b.get()), countingBytes(10000)[0]);
}

TEST(IoInputBuffer, StartsWhereTheParentStands)
{
    auto parent = memoryHandle(countingBytes(100));
    parent->seekToFileOffset(40);
    // Starting over a parent at offset 40 with a 16-byte buffer, 30 reads span refills yet return
    // bytes 40 to 69. The relative offset counts from the start, giving 30; the logical file
    // offset adds the parent's 40, giving 70.
    auto b = IoInputBufferCreateOverHandle(parent, 16);
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(IoInputBufferNextByte(b.get()), countingBytes(100)[40 + i]);
    EXPECT_EQ(IoInputBufferRelativeOffset(b.get()), 30);
    EXPECT_EQ(IoInputBufferLogicalFileOffset(b.get()), 70);
}
