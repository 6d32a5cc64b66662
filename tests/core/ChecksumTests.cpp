// CRC arithmetic against the standard check values, and the verdicts of the checking
// handles: when they are given, what they compare, and how parents' verdicts chain.
#include <gtest/gtest.h>

#include <random>

#include "reader/core/StoCRCHandle.h"
#include "reader/core/StoChecksumHandle.h"
#include "support/TestHandles.h"

namespace {

const std::vector<uint8_t> checkInput {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

std::vector<uint8_t> randomBytes(size_t n)
{
    std::mt19937 random(12345);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

void readToEnd(StoHandle& handle)
{
    uint8_t buffer[7];
    while (handle.readAtMost(sizeof buffer, buffer) > 0) { }
}

} // namespace

// ---- CRC functions ----

TEST(StoCRC, CheckValues)
{
    const uint8_t* data = checkInput.data();
    // CRC-32 conditioning is done by the caller here: the register starts at all ones and the
    // result is inverted afterwards, so StoCRCOfBytes itself works only on the raw register.
    EXPECT_EQ(StoCRCOfBytes(0xFFFFFFFF, data, 9, StoIEEECRC32Table) ^ 0xFFFFFFFF, 0xCBF43926u);
    // CRC-16/ARC has no conditioning, so the register starts at zero and the result is compared
    // unchanged.
    EXPECT_EQ(StoCRCOfBytes(0, data, 9, StoIBMCRC16Table), 0xBB3Du);
    // The test expects the CCITT table's result to match the XMODEM check value only after its two
    // low bytes are swapped.
    EXPECT_EQ(StoSwapBytes16(static_cast<int>(StoCRCOfBytes(0, data, 9, StoCCITTCRC16Table))), 0x31C3);
    EXPECT_EQ(StoCRC64OfBytes(~uint64_t(0), data, 9, StoCRC64Table) ^ ~uint64_t(0), 0x995DC9BBDF1939FAu);

    // Feeding one byte at a time through StoCRCStepByte must give the same register as the bulk
    // call, which is what lets a handle sum data in pieces of any size.
    uint32_t stepped = 0xFFFFFFFF;
    for (uint8_t b : checkInput)
        stepped = StoCRCStepByte(stepped, b, StoIEEECRC32Table);
    EXPECT_EQ(stepped ^ 0xFFFFFFFF, 0xCBF43926u);
    // Only the low 16 bits take part: 0x12345678 has low bytes 0x56 and 0x78, which become 0x7856,
    // and the upper half is dropped.
    EXPECT_EQ(StoSwapBytes16(0x12345678), 0x7856);
}

// The library-backed paths must give the raw register exactly as the table loop does, from
// any starting value and in any split, since callers chain calls and condition themselves.
TEST(StoCRC, FastPathsMatchTheTableLoop)
{
    auto bytes = randomBytes(100000);
    StoCRCTable32 table32 = StoIEEECRC32Table; // another address: the plain loop
    StoCRCTable64 table64 = StoCRC64Table;
    // The starting registers are zero, all ones and an arbitrary value, so the fast path may
    // assume no particular conditioning.
    for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        uint32_t fast = start, slow = start;
        uint64_t fast64 = start, slow64 = start;
        size_t pos = 0;
        // The steps include an empty read, single bytes, a 4096-byte block and an odd remainder;
        // they add up to 99036, so every call stays inside the 100000-byte buffer.
        for (int32_t step : {0, 1, 3, 17, 4096, 65536, 29383}) {
            fast = StoCRCOfBytes(fast, bytes.data() + pos, step, StoIEEECRC32Table);
            slow = StoCRCOfBytes(slow, bytes.data() + pos, step, table32);
            fast64 = StoCRC64OfBytes(fast64, bytes.data() + pos, step, StoCRC64Table);
            slow64 = StoCRC64OfBytes(slow64, bytes.data() + pos, step, table64);
            pos += step;
        }
        EXPECT_EQ(fast, slow);
        EXPECT_EQ(fast64, slow64);
    }
    // A negative length reads nothing and returns the starting register unchanged, even for the
    // most negative int32.
    EXPECT_EQ(StoCRCOfBytes(0x1234, bytes.data(), -5, StoIEEECRC32Table), 0x1234u);
    EXPECT_EQ(StoCRC64OfBytes(0x1234, bytes.data(), INT32_MIN, StoCRC64Table), 0x1234u);
}

// ---- CRC handle ----

TEST(StoCRCHandle, FactoriesMatchTheStandardCRCs)
{
    using Factory = std::shared_ptr<StoCRCHandle> (*)(std::shared_ptr<StoHandle>, int64_t, uint32_t, bool);
    // Each case pairs a factory with a conditioning flag and a check value; the IBM and CCITT
    // tables each give two standard CRCs, one raw and one conditioned.
    struct Case {
        const char* name;
        Factory factory;
        bool conditioned;
        uint32_t correct;
    };
    for (const Case& c : {
             Case {"CRC-32", &StoCRCHandle::IEEECRC32HandleWithHandle, true, 0xCBF43926},
             Case {"CRC-16/ARC", &StoCRCHandle::IBMCRC16HandleWithHandle, false, 0xBB3D},
             Case {"CRC-16/USB", &StoCRCHandle::IBMCRC16HandleWithHandle, true, 0xB4C8},
             Case {"CRC-16/XMODEM", &StoCRCHandle::CCITTCRC16HandleWithHandle, false, 0x31C3},
             Case {"CRC-16/GENIBUS", &StoCRCHandle::CCITTCRC16HandleWithHandle, true, 0xD64E},
         }) {
        SCOPED_TRACE(c.name);
        // The arguments are parent, length 9, expected CRC and conditioning; the wrong handle
        // flips only the lowest bit of the expected value, so a comparison that ignores any bit
        // would let it pass.
        auto right = c.factory(memoryHandle(checkInput), 9, c.correct, c.conditioned);
        auto wrong = c.factory(memoryHandle(checkInput), 9, c.correct ^ 1, c.conditioned);
        // hasChecksum is already true before anything has been read.
        EXPECT_TRUE(right->hasChecksum());
        readToEnd(*right);
        readToEnd(*wrong);
        EXPECT_TRUE(right->isChecksumCorrect());
        EXPECT_FALSE(wrong->isChecksumCorrect());
    }
}

TEST(StoCRCHandle, VerdictFollowsWhatWasRead)
{
    auto bytes = randomBytes(5000);
    // The expected value comes from the free function with the same conditioning, which ties the
    // handle's sum to the arithmetic tested above.
    uint32_t crc = StoCRCOfBytes(0xFFFFFFFF, bytes.data(), 5000, StoIEEECRC32Table) ^ 0xFFFFFFFF;
    auto handle = StoCRCHandle::IEEECRC32HandleWithHandle(memoryHandle(bytes), crc, true);
    // This factory call gives no length, and the test expects the handle to report StoUnknownSize
    // instead of the parent's size.
    EXPECT_EQ(handle->fileSize(), StoUnknownSize);

    std::vector<uint8_t> out(5000);
    EXPECT_EQ(handle->readAtMost(3000, out.data()), 3000);
    // After 3000 of 5000 bytes the verdict is false, because only the sum over the whole input can
    // match.
    EXPECT_FALSE(handle->isChecksumCorrect());
    // A request for 5000 more bytes returns the 2000 that remain, and the bytes pass through
    // unchanged.
    EXPECT_EQ(handle->readAtMost(5000, out.data() + 3000), 2000);
    EXPECT_EQ(out, bytes);
    EXPECT_TRUE(handle->isChecksumCorrect());

    // Going back restarts the sum; reading the rest again gives the same verdict.
    handle->seekToFileOffset(10);
    EXPECT_FALSE(handle->isChecksumCorrect());
    readToEnd(*handle);
    EXPECT_TRUE(handle->isChecksumCorrect());
}

TEST(StoCRCHandle, FailingParentCheckFailsTheOuterOne)
{
    // The inner handle expects a CRC that does not match, while the outer handle's value is right
    // for the same nine bytes.
    auto inner = StoCRCHandle::IEEECRC32HandleWithHandle(memoryHandle(checkInput), 9, 0xDEADBEEF, true);
    auto outer = StoCRCHandle::IEEECRC32HandleWithHandle(inner, 9, 0xCBF43926, true);
    readToEnd(*outer);
    // The outer verdict is false although its own sum matches, because it also takes its parent's
    // failing verdict into account.
    EXPECT_FALSE(outer->isChecksumCorrect());

    // The plain sums judge only themselves.
    auto inner2 = StoCRCHandle::IEEECRC32HandleWithHandle(memoryHandle(checkInput), 9, 0xDEADBEEF, true);
    StoXORSumHandle xorSum(inner2, 9, 0x31);
    readToEnd(xorSum);
    EXPECT_TRUE(xorSum.isChecksumCorrect());
}

// ---- CRC suffix handle ----

TEST(StoCRCSuffixHandle, VerdictOnlyAtTheEndAndThenFixed)
{
    // The stored CRC comes from a second handle; the third argument chooses big-endian order, so
    // these four bytes are read most significant first.
    auto handle = StoCRCSuffixHandle::IEEECRC32SuffixHandleWithHandle(
        memoryHandle(checkInput), memoryHandle(bytesOf({0xCB, 0xF4, 0x39, 0x26})), true, true);
    uint8_t buffer[9];
    EXPECT_EQ(handle->readAtMost(5, buffer), 5);
    EXPECT_FALSE(handle->isChecksumCorrect());
    // A second request for 5 bytes gets the 4 that remain, and only reaching the end produces a
    // true verdict.
    EXPECT_EQ(handle->readAtMost(5, buffer), 4);
    EXPECT_TRUE(handle->isChecksumCorrect());
    // After seeking back, the verdict reached at the end is kept rather than reset.
    handle->seekToFileOffset(2);
    EXPECT_TRUE(handle->isChecksumCorrect());
}

TEST(StoCRCSuffixHandle, StoredCRCFormsAndFailures)
{
    struct Case {
        const char* what;
        bool ccitt;
        bool bigEndian;
        std::vector<uint8_t> stored;
        bool correct;
    };
    for (const Case& c : {
             // The cases vary the CRC width, the byte order and how many stored bytes exist; the
             // right bytes read in the wrong order, too few stored bytes and an empty store all
             // give false.
             Case {"CRC-32 little-endian", false, false, bytesOf({0x26, 0x39, 0xF4, 0xCB}), true},
             Case {"CRC-32 in the wrong order", false, true, bytesOf({0x26, 0x39, 0xF4, 0xCB}), false},
             Case {"CRC-32 stored short", false, true, bytesOf({0xCB, 0xF4, 0x39}), false},
             Case {"CRC-32 not stored", false, true, {}, false},
             Case {"CRC-16/GENIBUS big-endian", true, true, bytesOf({0xD6, 0x4E}), true},
             Case {"CRC-16/GENIBUS little-endian", true, false, bytesOf({0x4E, 0xD6}), true},
             Case {"CRC-16 stored short", true, true, bytesOf({0xD6}), false},
         }) {
        SCOPED_TRACE(c.what);
        auto make = c.ccitt ? &StoCRCSuffixHandle::CCITTCRC16SuffixHandleWithHandle
                            : &StoCRCSuffixHandle::IEEECRC32SuffixHandleWithHandle;
        auto handle = make(memoryHandle(checkInput), memoryHandle(c.stored), c.bigEndian, true);
        readToEnd(*handle);
        EXPECT_EQ(handle->isChecksumCorrect(), c.correct);
        // Asking a second time gives the same answer, so computing the verdict does not change it.
        EXPECT_EQ(handle->isChecksumCorrect(), c.correct);
    }
    auto missing
        = StoCRCSuffixHandle::IEEECRC32SuffixHandleWithHandle(memoryHandle(checkInput), nullptr, true, false);
    readToEnd(*missing);
    EXPECT_FALSE(missing->isChecksumCorrect());
}

// ---- sums and the wrapper ----

TEST(StoChecksumHandle, MaskSelectsTheComparedBits)
{
    // 292 bytes of 0xFF sum to 292 × 255 = 74460, and adding 105 gives 74565.
    std::vector<uint8_t> bytes(292, 0xFF);
    bytes.push_back(105); // sum 0x12345
    struct Case {
        int32_t expected, mask;
        bool correct;
    };
    // Mask 0xFFFF compares only the low 16 bits, so 0x2345 passes; mask -1 compares every bit, so
    // only the full 0x12345 passes; 0x2344 differs in the lowest bit and fails.
    for (Case c :
        {Case {0x2345, 0xFFFF, true}, {0x2345, -1, false}, {0x12345, -1, true}, {0x2344, 0xFFFF, false}}) {
        SCOPED_TRACE(c.expected);
        // The arguments are parent, length, expected sum and mask.
        StoChecksumHandle sum(memoryHandle(bytes), static_cast<int64_t>(bytes.size()), c.expected, c.mask);
        readToEnd(sum);
        EXPECT_EQ(sum.isChecksumCorrect(), c.correct);
    }
}

TEST(StoChecksumWrapperHandle, ReadsOneHandleAndAsksTheOther)
{
    auto data = memoryHandle(countingBytes(20));
    auto check = StoCRCHandle::IEEECRC32HandleWithHandle(memoryHandle(checkInput), 9, 0xCBF43926, true);
    // The wrapper takes its size and bytes from the data handle but its verdict from the check
    // handle, so reading all 20 data bytes does not make it correct until the check handle has
    // been read to its end.
    StoChecksumWrapperHandle wrapper(data, check);
    EXPECT_EQ(wrapper.fileSize(), 20);
    EXPECT_EQ(wrapper.readDataOfLength(20).size(), 20u);
    EXPECT_TRUE(wrapper.hasChecksum());
    EXPECT_FALSE(wrapper.isChecksumCorrect());
    readToEnd(*check);
    EXPECT_TRUE(wrapper.isChecksumCorrect());
}
