// Stream bases: reset on first use, forward seeks by decoding, backward seeks by restarting,
// look-ahead at the end, and the byte and block producers' end signals.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "reader/core/StoStreamHandle.h"
#include "support/TestHandles.h"

namespace {

// Produces pos & 0xFF; ends by signal at `endAt` when given.
class CountingStream final : public StoByteStreamProducer<CountingStream> {
public:
    // An endAt of -1 means no end signal, because the reads in these tests start at offset 0 and
    // never reach a negative position. With StoUnknownSize as the length, only the signal can end
    // the stream.
    CountingStream(int64_t length, int64_t endAt)
        : StoByteStreamProducer("counting", length)
        , endAt_(endAt)
    {
    }
    // Returns the low byte of the position, so offset 500 reads as 500 & 0xFF. At endAt_ it calls
    // StoByteStreamEnd instead of returning. The tests show that this ends the stream at that
    // offset, and the byte at that offset is never delivered.
    uint8_t produceByteAtOffset(int64_t pos)
    {
        if (pos == endAt_) StoByteStreamEnd();
        return static_cast<uint8_t>(pos);
    }
    int resets = 0;

protected:
    // The base calls this on first use and again for every backward seek. Counting the calls lets
    // a test tell a restart from a forward decode.
    void resetByteStream() override { resets++; }

private:
    int64_t endAt_;
};

// Copies its parent through the input buffer, a byte at a time.
class CopyStream final : public StoByteStreamProducer<CopyStream> {
public:
    explicit CopyStream(std::shared_ptr<StoHandle> parent)
        : StoByteStreamProducer(std::move(parent))
    {
    }
    // Ignores the position and takes the next byte of the parent through input_, refilling when
    // few bytes are left. If currbyte still reaches bufbytes after the refill, the parent is
    // exhausted and the stream ends.
    uint8_t produceByteAtOffset(int64_t)
    {
        if (IoInputBufferFewBytesLeft(input_.get())) IoInputBufferRefill(input_.get());
        if (input_->currbyte >= input_->bufbytes) StoByteStreamEnd();
        return IoInputBufferNextByte(input_.get());
    }
};

// Blocks of 7 bytes holding their block number, `count` of them.
class SevenBlocks final : public StoBlockStreamHandle {
public:
    explicit SevenBlocks(int count)
        : StoBlockStreamHandle("blocks")
        , count_(count)
    {
    }
    int produced = 0;

protected:
    // Offset 15 maps to block 15 / 7 = 2, whose seven bytes all hold 2. Past the last block the
    // method returns 0. On the last block endBlockStream is signalled but its 7 bytes still count,
    // so 4 blocks give 28 bytes. block_ is overwritten on every call, so the pointer set here is
    // valid only until the next block.
    int32_t produceBlockAtOffset(int64_t pos) override
    {
        int index = static_cast<int>(pos / 7);
        if (index >= count_) return 0;
        std::fill(block_, block_ + 7, static_cast<uint8_t>(index));
        setBlockPointer(block_);
        produced++;
        if (index == count_ - 1) endBlockStream();
        return 7;
    }

private:
    int count_;
    uint8_t block_[7];
};

} // namespace

// The known length caps the read at 10 bytes although 20 are asked for and the producer could go
// on. One reset shows the base resets once, on first use.
TEST(StoStreamHandle, KnownLengthStopsTheProducer)
{
    auto s = std::make_shared<CountingStream>(10, -1);
    std::vector<uint8_t> out(20);
    EXPECT_EQ(s->readAtMost(20, out.data()), 10);
    EXPECT_TRUE(s->atEndOfFile());
    EXPECT_EQ(s->resets, 1);
}

// Offsets 0 to 3 arrive, the signal at 4 ends the stream, and the next read gives 0 bytes. A seek
// past that end raises instead of stopping short.
TEST(StoStreamHandle, EndSignalDeliversNothingOfTheInterruptedCall)
{
    auto s = std::make_shared<CountingStream>(StoUnknownSize, 4);
    std::vector<uint8_t> out(10);
    EXPECT_EQ(s->readAtMost(10, out.data()), 4);
    EXPECT_EQ(s->readAtMost(10, out.data()), 0);
    EXPECT_TRUE(s->atEndOfFile());
    EXPECT_EQ(raisedName([&] { s->seekToFileOffset(9); }), "IoEndOfFileException");
}

// atEndOfFile at offset 2 must produce byte 2 to know the answer, yet the offset stays 2. Only
// after that byte is read does the signal at 3 make the stream report its end.
TEST(StoStreamHandle, LookAheadAtEndOfFileKeepsThePosition)
{
    auto s = std::make_shared<CountingStream>(StoUnknownSize, 3);
    s->seekToFileOffset(2);
    EXPECT_FALSE(s->atEndOfFile());
    EXPECT_EQ(s->offsetInFile(), 2);
    EXPECT_EQ(s->readUInt8(), 2);
    EXPECT_TRUE(s->atEndOfFile());
}

// Reading byte 500 leaves the position at 501, so seeking there is no move. The seek to 3 goes
// backward, so it resets and decodes forward again from 0.
TEST(StoStreamHandle, BackwardSeeksRestartForwardSeeksDecode)
{
    auto s = std::make_shared<CountingStream>(StoUnknownSize, 1000);
    s->seekToFileOffset(500);
    EXPECT_EQ(s->readUInt8(), 500 & 0xFF);
    s->seekToFileOffset(501);
    EXPECT_EQ(s->resets, 1) << "seeking to the current position does nothing";
    s->seekToFileOffset(3);
    EXPECT_EQ(s->resets, 2);
    EXPECT_EQ(s->readUInt8(), 3);
    EXPECT_EQ(raisedName([&] { s->copy(); }), "IoNotSupportedException");
}

// The parent starts at offset 100, so the copy is 9900 bytes long. The restart caused by seeking
// back to 1 must return the parent to 100, which makes stream byte 1 equal to parent byte 101.
TEST(StoStreamHandle, RestartRewindsTheInput)
{
    auto parent = memoryHandle(countingBytes(10000));
    parent->seekToFileOffset(100);
    auto s = std::make_shared<CopyStream>(parent);
    std::vector<uint8_t> out(9900);
    EXPECT_EQ(s->readAtMost(9900, out.data()), 9900);
    s->seekToFileOffset(1);
    EXPECT_EQ(s->readUInt8(), countingBytes(10000)[101]);
    s->seekToEndOfFile();
    EXPECT_EQ(s->offsetInFile(), 9900);
}

// Out[6] is the last byte of block 0 and out[7] the first of block 1. Seeking to 28, exactly the
// end, is allowed, while 29 raises.
TEST(StoBlockStreamHandle, CopiesAcrossBlocksAndSeeksOverThem)
{
    auto s = std::make_shared<SevenBlocks>(4);
    std::vector<uint8_t> out(40);
    EXPECT_EQ(s->readAtMost(40, out.data()), 28);
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(out[7], 1);
    EXPECT_EQ(out[27], 3);

    s->seekToFileOffset(15);
    EXPECT_EQ(s->readUInt8(), 2);
    s->seekToFileOffset(28);
    EXPECT_TRUE(s->atEndOfFile());
    EXPECT_EQ(raisedName([&] { s->seekToFileOffset(29); }), "IoEndOfFileException");
}

// The first block request returns 0, so the stream is empty before any byte exists.
TEST(StoBlockStreamHandle, EmptyBlockEndsTheStream)
{
    auto s = std::make_shared<SevenBlocks>(0);
    EXPECT_TRUE(s->atEndOfFile());
    EXPECT_EQ(s->fileContents().size(), 0u);
}

// Reading a fixed huge count must fail at the 100th byte, while the AtMost form returns the 100
// bytes that arrived. On Linux ru_maxrss is in kilobytes, so the bound is 256 MiB of peak growth,
// far below the 2 GiB that was asked for.
TEST(StoStreamHandle, HugeCountOnUnknownLengthAllocatesOnlyWhatArrives)
{
    auto s = std::make_shared<CountingStream>(StoUnknownSize, 100);
    EXPECT_EQ(raisedName([&] { s->readDataOfLength(0x7FFFFFFF); }), "IoEndOfFileException");
    auto t = std::make_shared<CountingStream>(StoUnknownSize, 100);
    EXPECT_EQ(t->readDataOfLengthAtMost(0x7FFFFFFF).size(), 100u);
    // A length declared by a header is no promise either: 2 GiB asked of a stream that claims
    // 1 TiB and ends after 100 bytes fails without the 2 GiB ever being taken.
    rusage before {}, after {};
    getrusage(RUSAGE_SELF, &before);
    auto declared = std::make_shared<CountingStream>(int64_t(1) << 40, 100);
    EXPECT_EQ(raisedName([&] { declared->readDataOfLength(0x7FFFFFFF); }), "IoEndOfFileException");
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kilobytes";
}
