// Composite handles: joined members, cut-out ranges, block chains and padded blocks,
// including hostile chains and sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "reader/core/StoBlockHandle.h"
#include "reader/core/StoMultiHandle.h"
#include "reader/core/StoPaddedBlockHandle.h"
#include "reader/core/StoSkipHandle.h"
#include "support/TestHandles.h"

namespace {

// A huge read-only handle in which every aligned 8 bytes hold their own offset (little-endian),
// so a read shows where in the parent it came from.
class OffsetPatternHandle final : public StoHandle {
public:
    // No bytes are stored; each one is computed from its position, so the 2^44-byte parent used
    // below costs no memory.
    explicit OffsetPatternHandle(int64_t size)
        : StoHandle("pattern")
        , size_(size)
    {
    }
    int64_t fileSize() override { return size_; }
    int64_t offsetInFile() override { return pos_; }
    bool atEndOfFile() override { return pos_ == size_; }
    void seekToFileOffset(int64_t offset) override
    {
        // Offsets outside 0 to size raise end of file; seeking to exactly the size is allowed and
        // leaves the handle at its end.
        if (offset < 0 || offset > size_) raiseEOF();
        pos_ = offset;
    }
    void seekToEndOfFile() override { pos_ = size_; }
    int32_t readAtMost(int32_t n, void* buffer) override
    {
        // The remaining count is taken in 64 bits before clamping to the request, so a huge
        // remainder cannot overflow, and a read at the end returns 0.
        int32_t count = static_cast<int32_t>(std::min<int64_t>(n, size_ - pos_));
        for (int32_t i = 0; i < count; i++, pos_++) {
            // Each byte is byte pos&7 of the offset where its 8-byte word starts: offset 8 reads
            // 8, and offset 13 reads byte 5 of the value 8, which is 0.
            uint64_t word = static_cast<uint64_t>(pos_ & ~int64_t(7));
            static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(word >> (8 * (pos_ & 7)));
        }
        return count;
    }

private:
    int64_t size_;
    int64_t pos_ = 0;
};

// A single readAtMost call, with the vector shrunk to the count returned; a short read shows up as
// a shorter vector rather than being retried.
std::vector<uint8_t> readAll(StoHandle& handle, int32_t n)
{
    std::vector<uint8_t> out(n);
    out.resize(handle.readAtMost(n, out.data()));
    return out;
}

std::vector<uint8_t> bytesAt(StoHandle& handle, int64_t offset, int32_t n)
{
    handle.seekToFileOffset(offset);
    return readAll(handle, n);
}

// Joins the half-open ranges [from, to) of the bytes to form the output expected from handles that
// join or cut out regions.
std::vector<uint8_t> slices(
    const std::vector<uint8_t>& bytes, std::initializer_list<std::pair<int, int>> ranges)
{
    std::vector<uint8_t> out;
    for (auto [from, to] : ranges)
        out.insert(out.end(), bytes.begin() + from, bytes.begin() + to);
    return out;
}

std::shared_ptr<StoMultiHandle> threeParts(const std::vector<uint8_t>& bytes)
{
    // The members hold 10 bytes, 20 bytes and the rest, so 35 bytes give a last member of 5;
    // naming the first member is what the combined name is built from.
    std::vector<std::shared_ptr<StoHandle>> parts {memoryHandle({bytes.begin(), bytes.begin() + 10}),
        memoryHandle({bytes.begin() + 10, bytes.begin() + 30}),
        memoryHandle({bytes.begin() + 30, bytes.end()})};
    parts[0]->setName("part1");
    // The cast yields null if the factory returns something other than a multi handle, which the
    // first test rules out with ASSERT_TRUE.
    return std::dynamic_pointer_cast<StoMultiHandle>(StoMultiHandle::multiHandleWithHandleArray(parts));
}

} // namespace

// ---- multi handle ----

TEST(StoMultiHandle, SeeksLandOnTheRightMember)
{
    auto bytes = countingBytes(35);
    auto multi = threeParts(bytes);
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->fileSize(), 35);
    EXPECT_EQ(multi->name(), "part1, and 2 more combined");

    struct Case {
        int64_t offset;
        size_t member;
        int64_t memberOffset;
    };
    // A boundary offset belongs to the later member: offset 10 is offset 0 of member 1, and the
    // total size 35 is offset 5, the end, of the last member.
    for (Case c : {Case {0, 0, 0}, {9, 0, 9}, {10, 1, 0}, {29, 1, 19}, {30, 2, 0}, {35, 2, 5}}) {
        SCOPED_TRACE(c.offset);
        multi->seekToFileOffset(c.offset);
        EXPECT_EQ(multi->currentHandle(), multi->handles()[c.member]);
        EXPECT_EQ(multi->currentHandle()->offsetInFile(), c.memberOffset);
        EXPECT_EQ(multi->offsetInFile(), c.offset);
        // A single read of up to 100 bytes returns everything up to offset 35, so it crosses
        // member boundaries.
        EXPECT_EQ(readAll(*multi, 100), slices(bytes, {{static_cast<int>(c.offset), 35}}));
        EXPECT_TRUE(multi->atEndOfFile());
    }
    EXPECT_EQ(raisedName([&] { multi->seekToFileOffset(36); }), StoExceptionName::EndOfFile);
}

TEST(StoMultiHandle, CopiesAreIndependent)
{
    auto bytes = countingBytes(35);
    auto multi = threeParts(bytes);
    multi->seekToFileOffset(12);
    // The copy starts at offset 12 and reads to the end, yet the original stays at 12 and goes on
    // reading from there, so the two do not share a position.
    auto copy = multi->copy();
    EXPECT_EQ(readAll(*copy, 30), slices(bytes, {{12, 35}}));
    EXPECT_EQ(multi->offsetInFile(), 12);
    EXPECT_EQ(readAll(*multi, 3), slices(bytes, {{12, 15}}));
}

TEST(StoMultiHandle, FactoryAndUnknownSizes)
{
    auto one = memoryHandle(countingBytes(5));
    // A single member is returned as it is, without wrapping; an empty list, or a list with any
    // null member, gives null.
    EXPECT_EQ(StoMultiHandle::multiHandleWithHandleArray({one}), one);
    EXPECT_EQ(StoMultiHandle::multiHandleWithHandleArray({}), nullptr);
    EXPECT_EQ(StoMultiHandle::multiHandleWithHandleArray({one, nullptr}), nullptr);

    // An unknown size is allowed for the last member: offset 13 lies past the first member's 5
    // bytes, at pattern offset 8, whose byte is 8.
    auto unknownLast = StoMultiHandle::multiHandleWithHandleArray(
        {one, std::make_shared<OffsetPatternHandle>(StoUnknownSize)});
    EXPECT_EQ(unknownLast->fileSize(), StoUnknownSize);
    unknownLast->seekToFileOffset(13);
    EXPECT_EQ(unknownLast->readUInt8(), 8); // offset 8 of the second member

    auto unknownFirst = StoMultiHandle::multiHandleWithHandleArray(
        {std::make_shared<OffsetPatternHandle>(StoUnknownSize), one});
    // An unknown size in front leaves every later offset unknown, so both the size and a seek
    // raise SizeOfSegmentUnknown.
    EXPECT_EQ(raisedName([&] { unknownFirst->fileSize(); }), StoExceptionName::SizeOfSegmentUnknown);
    EXPECT_EQ(raisedName([&] { unknownFirst->seekToFileOffset(3); }), StoExceptionName::SizeOfSegmentUnknown);
}

// ---- skip handle ----

TEST(StoSkipHandle, CutsOutSkipsAddedInEitherOrder)
{
    auto bytes = countingBytes(100);
    // Skips given from and to, or from and length, in either order, must build the same map: 10–20
    // and 50–60 cut from 100 bytes, leaving 80.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        StoSkipHandle skip(memoryHandle(bytes));
        if (reversed) {
            skip.addSkipFrom(50, 60);
            skip.addSkipFromLength(10, 10);
        } else {
            skip.addSkipFrom(10, 20);
            skip.addSkipFrom(50, 60);
        }
        EXPECT_EQ(skip.fileSize(), 80);
        // Skip offset 10 is the first byte after the first hole, actual offset 20, and skip offset
        // 40 is actual 60; in reverse, actual 15 lies inside a hole and maps to its start, 10, and
        // actual 55 maps to 40.
        EXPECT_EQ(skip.actualOffsetForSkipOffset(10), 20);
        EXPECT_EQ(skip.actualOffsetForSkipOffset(40), 60);
        EXPECT_EQ(skip.skipOffsetForActualOffset(15), 10);
        EXPECT_EQ(skip.skipOffsetForActualOffset(55), 40);
        EXPECT_EQ(readAll(skip, 100), slices(bytes, {{0, 10}, {20, 50}, {60, 100}}));
        EXPECT_TRUE(skip.atEndOfFile());
        // Skip offset 35 is actual 45, so a 10-byte read runs to 50, jumps the hole and continues
        // at 60.
        skip.seekToFileOffset(35);
        EXPECT_EQ(skip.offsetInFile(), 35);
        EXPECT_EQ(readAll(skip, 10), slices(bytes, {{45, 50}, {60, 65}}));
    }
}

TEST(StoSkipHandle, RejectsOverlappingNeighbouringAndEmptySkips)
{
    auto bytes = countingBytes(100);
    struct Case {
        int64_t from, to;
        const char* raised;
    };
    // Each case is tried against an existing skip 10–20: one ending where that skip starts,
    // overlapping ones, an empty one, a reversed one and a negative one all raise InvalidArgument,
    // while 20–30 raises nothing, shown as an empty name.
    for (Case c : {Case {0, 10, StoExceptionName::InvalidArgument},
             {15, 25, StoExceptionName::InvalidArgument}, {5, 25, StoExceptionName::InvalidArgument},
             {30, 30, StoExceptionName::InvalidArgument}, {40, 30, StoExceptionName::InvalidArgument},
             {-5, 5, StoExceptionName::InvalidArgument}, {20, 30, ""}}) {
        SCOPED_TRACE(c.from);
        StoSkipHandle skip(memoryHandle(bytes));
        skip.addSkipFrom(10, 20);
        EXPECT_EQ(raisedName([&] { skip.addSkipFrom(c.from, c.to); }), c.raised);
    }
    StoSkipHandle skip(memoryHandle(bytes));
    EXPECT_EQ(
        raisedName([&] { skip.addSkipFromLength(INT64_MAX - 1, 5); }), StoExceptionName::InvalidArgument);

    // A skip starting where another ends joins it.
    skip.addSkipFrom(10, 20);
    skip.addSkipFrom(20, 30);
    EXPECT_EQ(skip.fileSize(), 80);
    // The joined skip 10–30 puts skip offset 10 at actual offset 30.
    EXPECT_EQ(skip.actualOffsetForSkipOffset(10), 30);
    EXPECT_EQ(readAll(skip, 100), slices(bytes, {{0, 10}, {30, 100}}));
}

TEST(StoSkipHandle, SkipRunningPastTheEnd)
{
    auto bytes = countingBytes(100);
    StoSkipHandle skip(memoryHandle(bytes));
    skip.addSkipFrom(0, 5);
    // The skip to 120 removes only the 10 bytes that exist, so the size is 100 − 5 − 10 = 85.
    skip.addSkipFrom(90, 120);
    EXPECT_EQ(skip.fileSize(), 85);
    EXPECT_EQ(readAll(skip, 200), slices(bytes, {{5, 90}}));
    // Seeking to exactly the size is allowed and then reads nothing.
    skip.seekToFileOffset(85);
    EXPECT_EQ(skip.offsetInFile(), 85);
    EXPECT_EQ(readAll(skip, 10).size(), 0u);
}

// ---- block handle ----

TEST(StoBlockHandle, FollowsTheChain)
{
    auto parent = std::make_shared<OffsetPatternHandle>(1 << 20);
    StoBlockHandle blocks(parent, 512);
    // next[i] is the block after block i; with 4 blocks starting at block 0 the chain is 0, 1, 3,
    // 2, and block b lies at parent offset 512 + 512 × b.
    std::vector<uint32_t> next {1, 3, 0xFFFFFFFE, 2};
    blocks.setBlockChain(next, 4, 0, 512);
    EXPECT_EQ(blocks.fileSize(), 4 * 512);

    struct Case {
        int64_t logical, parentOffset;
    };
    // Chain order 0, 1, 3, 2 behind a 512-byte header.
    for (Case c : {Case {0, 512}, {512, 1024}, {1024, 512 + 512 * 3}, {1536 + 8, 512 + 512 * 2 + 8}}) {
        SCOPED_TRACE(c.logical);
        blocks.seekToFileOffset(c.logical);
        EXPECT_EQ(static_cast<int64_t>(blocks.readUInt64LE()), c.parentOffset);
    }
    // A read across a block boundary continues in the next block of the chain, even when
    // something else moved the parent after the seek.
    blocks.seekToFileOffset(1020);
    // Logical 1020 is 508 bytes into chain block 1, at parent offset 1532; after 4 bytes the read
    // goes on in block 3, at parent offset 2048.
    std::vector<uint8_t> expected = bytesAt(*parent, 1024 + 508, 4);
    for (uint8_t b : bytesAt(*parent, 2048, 4))
        expected.push_back(b);
    EXPECT_EQ(readAll(blocks, 8), expected);
    // 1020 + 8 bytes read gives 1028.
    EXPECT_EQ(blocks.offsetInFile(), 1028);
    blocks.seekToEndOfFile();
    EXPECT_TRUE(blocks.atEndOfFile());
    EXPECT_EQ(readAll(blocks, 8).size(), 0u);
    EXPECT_EQ(raisedName([&] { blocks.seekToFileOffset(4 * 512 + 1); }), StoExceptionName::EndOfFile);
}

TEST(StoBlockHandle, HostileChains)
{
    // A 2^44-byte parent, so that block offsets far past 32 bits can be read.
    auto parent = std::make_shared<OffsetPatternHandle>(int64_t(1) << 44);
    struct Case {
        const char* what;
        std::vector<uint32_t> next;
        int32_t numberOfBlocks;
        uint32_t first;
        int64_t size;
    };
    for (const Case& c : {
             // A loop is walked only numberOfBlocks times; an empty or negative count, or a first
             // block outside the array, gives size 0; a count of 1000 stops after blocks 0 and 1,
             // when the chain reaches index 2 past the array.
             Case {"loop is cut after numberOfBlocks steps", {1, 0}, 2, 0, 2 * 16},
             Case {"self loop", {0, 0, 0}, 3, 0, 3 * 16},
             Case {"no blocks", {}, 0, 0, 0},
             Case {"negative count", {1, 2}, -1, 0, 0},
             Case {"first block out of range", {1, 2}, 2, 7, 0},
             Case {"count beyond the array", {1, 2}, 1000, 0, 2 * 16},
         }) {
        SCOPED_TRACE(c.what);
        StoBlockHandle blocks(parent, 16);
        blocks.setBlockChain(c.next, c.numberOfBlocks, c.first, 0);
        EXPECT_EQ(blocks.fileSize(), c.size);
        // The read returns exactly fileSize bytes, so reading follows the same chain that the size
        // was taken from.
        EXPECT_EQ(readAll(blocks, 1000).size(), static_cast<size_t>(c.size));
        blocks.seekToFileOffset(0);
        // Seeking to 0 works even with no blocks, and only then is the handle at its end.
        EXPECT_EQ(blocks.atEndOfFile(), c.size == 0);
    }

    // Offsets past 4 GiB are not wrapped.
    StoBlockHandle far(parent, 4096);
    std::vector<uint32_t> next(0x100002, 0xFFFFFFFF);
    // The chain starts at block 0x100001, whose parent offset 64 + 4096 × 0x100001 is above 2^32;
    // the pattern shows the offset kept all its bits.
    far.setBlockChain(next, static_cast<int32_t>(next.size()), 0x100001, 64);
    EXPECT_EQ(static_cast<int64_t>(far.readUInt64LE()), int64_t(64) + int64_t(4096) * 0x100001);

    for (int32_t size : {0, -512}) {
        // A block size of zero or less raises the generic Sto exception when the handle is built.
        EXPECT_EQ(raisedName([&] { StoBlockHandle(parent, size); }), StoExceptionName::Sto);
    }
}

TEST(StoBlockHandle, LengthLimitsTheChain)
{
    auto bytes = countingBytes(64);
    // The third argument limits the length to 20, although four 16-byte blocks would give 64.
    StoBlockHandle blocks(memoryHandle(bytes), 20, 16);
    std::vector<uint32_t> next {1, 2, 3, 0xFFFFFFFF};
    blocks.setBlockChain(next, 4, 0, 0);
    EXPECT_EQ(blocks.fileSize(), 20);
    EXPECT_EQ(readAll(blocks, 100), slices(bytes, {{0, 20}}));
    EXPECT_TRUE(blocks.atEndOfFile());
    EXPECT_EQ(raisedName([&] { blocks.seekToFileOffset(21); }), StoExceptionName::EndOfFile);
}

// ---- padded block handle ----

TEST(StoPaddedBlockHandle, MapsLogicalBlocksPastThePadding)
{
    auto parent = std::make_shared<OffsetPatternHandle>(1 << 20);
    // Logical blocks of 2048 bytes sit in physical blocks of 2352 from offset 16, so logical 2048
    // starts block 1, at parent offset 16 + 2352.
    StoPaddedBlockHandle padded(parent, 16, 2048, 2352);
    padded.seekToFileOffset(2048);
    EXPECT_EQ(parent->offsetInFile(), 16 + 2352);
    EXPECT_EQ(padded.offsetInFile(), 2048);

    // Blocks of 4 data bytes and 2 padding bytes from offset 2; the last block's padding is cut short.
    auto bytes = countingBytes(19);
    // From offset 2 in 19 bytes the blocks start at 2, 8 and 14; the third block's data, bytes 14
    // to 18, is whole even though its padding would run to 20, so the size is 3 × 4 = 12.
    StoPaddedBlockHandle small(memoryHandle(bytes), 2, 4, 6);
    EXPECT_EQ(small.fileSize(), 12);
    EXPECT_EQ(readAll(small, 100), slices(bytes, {{2, 6}, {8, 12}, {14, 18}}));
    // Logical 5 is data byte 1 of block 1, at parent offset 9; a 4-byte read takes 9 to 12 and
    // resumes at the next block, at 14.
    small.seekToFileOffset(5);
    EXPECT_EQ(small.offsetInFile(), 5);
    EXPECT_EQ(readAll(small, 4), slices(bytes, {{9, 12}, {14, 15}}));
    EXPECT_EQ(raisedName([&] { small.seekToFileOffset(-1); }), StoExceptionName::EndOfFile);
}

TEST(StoPaddedBlockHandle, RejectsImpossibleSizes)
{
    auto parent = memoryHandle(countingBytes(100));
    struct Case {
        int64_t start;
        int32_t logical, physical;
    };
    // Zero sizes, a negative logical size, a logical size larger than the physical one (12 > 10)
    // and a negative start each raise Sto.
    for (Case c : {Case {0, 0, 10}, {0, 10, 0}, {0, -4, 10}, {0, 12, 10}, {-1, 4, 6}}) {
        SCOPED_TRACE(c.logical);
        EXPECT_EQ(raisedName([&] { StoPaddedBlockHandle(parent, c.start, c.logical, c.physical); }),
            StoExceptionName::Sto);
    }
    // Equal sizes mean no padding at all.
    StoPaddedBlockHandle plain(parent, 0, 10, 10);
    // With equal sizes the parent reads straight through, all 100 bytes.
    EXPECT_EQ(plain.fileSize(), 100);
    EXPECT_EQ(readAll(plain, 200).size(), 100u);
}
