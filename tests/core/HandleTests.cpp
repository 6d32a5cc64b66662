// The handle base: typed reads, bits, lines, data, sub-handles and scanning, run over
// memory handles (the base's operations are the same whatever handle supplies the bytes).
#include <gtest/gtest.h>

#include "reader/core/StoSubHandle.h"
#include "support/TestHandles.h"

TEST(StoHandle, TypedReadsInBothByteOrders)
{
    auto h = memoryHandle(bytesOf({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFE}));
    EXPECT_EQ(h->readUInt16BE(), 0x0102);
    EXPECT_EQ(h->readUInt16LE(), 0x0403);
    h->seekToFileOffset(0);
    EXPECT_EQ(h->readUInt64BE(), 0x0102030405060708ull);
    // After the 8-byte read the handle is at FF FE, which reads little-endian as 0xFEFF, or -257
    // as a signed value.
    EXPECT_EQ(h->readInt16LE(), -257);
    h->seekToFileOffset(0);
    EXPECT_EQ(h->readUInt32LE(), 0x04030201u);
    // Passing true selects big-endian order, so bytes 05 06 07 08 give 0x05060708.
    EXPECT_EQ(h->readUInt32InBigEndianOrder(true), 0x05060708u);
    h->seekToFileOffset(0);
    EXPECT_EQ(h->readUInt64LE(), 0x0807060504030201ull);
    EXPECT_EQ(raisedName([&] { h->readID(); }), "IoEndOfFileException") << "only two bytes remain";
}

TEST(StoHandle, ShortTypedReadRaisesAndConsumes)
{
    auto h = memoryHandle(bytesOf({1, 2, 3}));
    // A typed read that runs short raises but still consumes the remaining bytes, leaving the
    // offset at 3.
    EXPECT_EQ(raisedName([&] { h->readUInt32LE(); }), "IoEndOfFileException");
    EXPECT_EQ(h->offsetInFile(), 3);
}

TEST(StoHandle, BitReadsMostAndLeastSignificantFirst)
{
    // 0xB5 is 10110101. Most significant first, 3 bits give 101 = 5, the next 5 give 10101 = 21,
    // and then the whole byte 0x0F gives 15.
    auto h = memoryHandle(bytesOf({0xB5, 0x0F, 0xA0}));
    // Reading zero bits returns 0 and consumes no byte.
    EXPECT_EQ(h->readBits(0), 0u);
    EXPECT_EQ(h->offsetInFile(), 0);
    EXPECT_EQ(h->readBits(3), 5u);
    EXPECT_EQ(h->readBits(5), 21u);
    EXPECT_EQ(h->readBits(8), 15u);
    h->seekToFileOffset(0);
    // Least significant first, the low 3 bits of 0xB5 give 5 and the next 5 give 10110 = 22. The
    // 12 bits after that take 0x0F plus four zero bits of 0xA0, giving 0x00F.
    EXPECT_EQ(h->readBitsLE(3), 5u);
    EXPECT_EQ(h->readBitsLE(5), 22u);
    EXPECT_EQ(h->readBitsLE(12), 0x00Fu);

    auto s = memoryHandle(bytesOf({0xA0, 0x60}));
    // 0xA0 starts with the bits 101, which read as -3 in three-bit two's complement.
    EXPECT_EQ(s->readSignedBits(3), -3);
    EXPECT_EQ(s->readUInt8(), 0x60) << "a byte read between bit reads takes the next whole byte";
    s->seekToFileOffset(1);
    // flushReadBits drops the partly used byte, so the next signed read starts fresh on 0x60 and
    // takes 011 = 3.
    s->flushReadBits();
    EXPECT_EQ(s->readSignedBits(3), 3);
}

TEST(StoHandle, BitReadsResumeAfterSeekBackToTheirOffset)
{
    auto h = memoryHandle(bytesOf({0xF0, 0x0F}));
    EXPECT_EQ(h->readBits(2), 3u);
    h->seekToFileOffset(1); // exactly where the bit reader left the handle
    // The seek back to offset 1 matches where the bit reader left the handle, so reading carries
    // on inside 0xF0. The remaining six bits 110000 give 0x30, and only 8 bits are left
    // afterwards, so asking for 9 raises.
    EXPECT_EQ(h->readBits(6), 0x30u);
    EXPECT_EQ(raisedName([&] { h->readBits(9); }), "IoEndOfFileException");
}

TEST(StoHandle, BitWritesPadTheLastByte)
{
    auto w = StoMemoryHandle::memoryHandleForWriting();
    w->writeBits(8, 0xAB);
    // Even eight complete bits stay pending until more bits arrive or a flush, so nothing is
    // stored yet.
    EXPECT_EQ(w->fileSize(), 0) << "a full byte waits for the next bit";
    w->writeBits(4, 0x5);
    w->flushWriteBits();
    w->writeSignedBits(3, -1);
    w->flushWriteBits();
    // The flush pads the four bits 0x5 with zeros to 0x50, and -1 written in three bits is 111,
    // padded to 0xE0.
    EXPECT_EQ(w->data().bytes(), bytesOf({0xAB, 0x50, 0xE0}));
}

TEST(StoHandle, ReadLineTable)
{
    // Each input yields its listed lines: CRLF is stripped, a final line with no terminator still
    // counts, and CR LF followed by x LF gives an empty line and then "x". Asking for one more
    // line raises end of file.
    struct Case {
        std::vector<uint8_t> input;
        std::vector<std::vector<uint8_t>> lines;
    } cases[] = {
        {bytesOf({'a', 'b', 'c', 0x0D, 0x0A}), {bytesOf({'a', 'b', 'c'})}},
        {bytesOf({'a', 'b', 'c'}), {bytesOf({'a', 'b', 'c'})}},
        {bytesOf({0x0D, 0x0A, 'x', 0x0A}), {{}, bytesOf({'x'})}},
    };
    for (const Case& c : cases) {
        auto h = memoryHandle(c.input);
        for (const auto& line : c.lines)
            EXPECT_EQ(h->readLine().bytes(), line);
        EXPECT_EQ(raisedName([&] { h->readLine(); }), "IoEndOfFileException");
    }
    // readUTF8Line gives an empty optional for invalid UTF-8 such as C3 28 and returns valid bytes
    // unchanged.
    EXPECT_FALSE(memoryHandle(bytesOf({0xC3, 0x28, 0x0A}))->readUTF8Line().has_value());
    EXPECT_EQ(*memoryHandle(bytesOf({0xC3, 0xA9, 0x0A}))->readUTF8Line(), "\xC3\xA9");
}

TEST(StoHandle, DataReadsNeverTrustTheCount)
{
    auto bytes = countingBytes(100);
    auto h = memoryHandle(bytes);
    // copyDataOfLengthAtMost stops at what the handle holds, returning 100 bytes when 1000 are
    // asked for.
    EXPECT_EQ(h->copyDataOfLengthAtMost(1000).size(), 100u);
    h->seekToFileOffset(90);
    // A length far beyond the 10 bytes left raises end of file instead of returning fewer bytes.
    EXPECT_EQ(raisedName([&] { h->readDataOfLength(0x7FFFFFFF); }), "IoEndOfFileException");
    EXPECT_EQ(h->offsetInFile(), 90) << "a memory handle does not move on a short read";
    EXPECT_EQ(h->remainingFileContents().bytes(), std::vector<uint8_t>(bytes.begin() + 90, bytes.end()));
    EXPECT_EQ(h->fileContents().size(), 100u);
}

TEST(StoHandle, SubHandlesWindowTheirParent)
{
    auto parent = memoryHandle(countingBytes(1000));
    // This window covers parent bytes 100 to 149: reading 80 gives 50, and the first of them is
    // parent byte 100.
    auto sub = parent->subHandleFrom(100, 50);
    EXPECT_EQ(sub->fileSize(), 50);
    std::vector<uint8_t> out(80);
    EXPECT_EQ(sub->readAtMost(80, out.data()), 50);
    EXPECT_EQ(out[0], countingBytes(1000)[100]);
    sub->seekToFileOffset(50);
    EXPECT_TRUE(sub->atEndOfFile());
    EXPECT_EQ(raisedName([&] { sub->seekToFileOffset(51); }), "IoEndOfFileException");
    EXPECT_EQ(raisedName([&] { sub->seekToFileOffset(-1); }), "IoNotSupportedException");
    // subHandleFrom reads through a copy of the parent, so the parent's own offset stays at 0.
    EXPECT_EQ(parent->offsetInFile(), 0) << "the window reads a copy";

    // nonCopiedSubHandleFrom reads the parent itself, so one byte read at window offset 0 moves
    // the parent to 10 + 1 = 11.
    auto shared = parent->nonCopiedSubHandleFrom(10, 10);
    shared->readUInt8();
    EXPECT_EQ(parent->offsetInFile(), 11) << "a non-copied window moves its parent";
}

TEST(StoHandle, ScanFindsPatternsAcrossTheBufferBoundary)
{
    std::vector<uint8_t> bytes(200000, 0);
    const uint8_t pattern[] = {'P', 'K', 5, 6};
    // At 65534 the four pattern bytes straddle 65536, and at 131071 they straddle 131072, so the
    // match is split across two chunks of data.
    for (size_t at : {size_t(65534), size_t(131071)}) {
        std::vector<uint8_t> data = bytes;
        std::copy(pattern, pattern + 4, data.begin() + at);
        auto h = memoryHandle(data);
        ASSERT_TRUE(h->scanForByteString(pattern, 4)) << at;
        // After a match the handle stands on the pattern's first byte.
        EXPECT_EQ(h->offsetInFile(), static_cast<int64_t>(at));
        EXPECT_EQ(h->readUInt8(), 'P');
    }
    auto none = memoryHandle(bytes);
    // With no match the scan returns false and leaves the handle at end of file.
    EXPECT_FALSE(none->scanForByteString(pattern, 4));
    EXPECT_TRUE(none->atEndOfFile());
}

TEST(StoHandle, ScanOffersTheTailShorterThanTheMaximum)
{
    auto h = memoryHandle(bytesOf({1, 2, 3, 4, 5}));
    // The matcher gets the bytes at each offset, how many are available, and that offset; a
    // non-zero result ends the scan and is returned. With a maximum of 3, only 1 byte is available
    // at offset 4, and the handle is left there.
    auto acceptFive = [](const uint8_t* bytes, int available, int64_t offset, void*) {
        return bytes[0] == 5 && available == 1 && offset == 4 ? 7 : 0;
    };
    EXPECT_EQ(h->scanUsingMatchingFunction(acceptFive, 3), 7);
    EXPECT_EQ(h->offsetInFile(), 4);
}

namespace {
// This handle overrides nothing, so it shows what the base class does for operations a subclass
// does not supply.
class BareHandle : public StoHandle {
public:
    BareHandle()
        : StoHandle("bare")
    {
    }
};
} // namespace

TEST(StoHandle, UnimplementedOperationsNameTheirSelector)
{
    BareHandle h;
    try {
        // The base offsetInFile raises IoNotImplementedException, and its reason names both the
        // operation and the concrete class.
        h.offsetInFile();
        FAIL();
    } catch (const StoException& e) {
        EXPECT_EQ(e.name(), "IoNotImplementedException");
        EXPECT_NE(e.reason().find("offsetInFile"), std::string::npos);
        EXPECT_NE(e.reason().find("BareHandle"), std::string::npos);
    }
    // fileSize, unlike offsetInFile, does not raise; the base returns StoUnknownSize.
    EXPECT_EQ(h.fileSize(), StoUnknownSize);
}
