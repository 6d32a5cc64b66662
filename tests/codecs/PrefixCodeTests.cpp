// Prefix codes: canonical construction in both code orientations, reading in both bit orders,
// codes longer than the lookup table, and the rejection of clashing or invalid codes.
#include <gtest/gtest.h>

#include "reader/codecs/StoPrefixCode.h"
#include "support/TestHandles.h"

namespace {

// Packs bits given as a string of '0'/'1' in stream order, most significant bit of each byte first.
std::vector<uint8_t> packMSB(const std::string& bits)
{
    // Four zero bytes follow the packed bits, so 9 bits take 2 + 4 = 6 bytes. readSymbols checks
    // the final bit offset, so the symbols must leave those bytes unread.
    std::vector<uint8_t> bytes((bits.size() + 7) / 8 + 4, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return bytes;
}

// The same for least-significant-bit-first streams.
std::vector<uint8_t> packLSB(const std::string& bits)
{
    std::vector<uint8_t> bytes((bits.size() + 7) / 8 + 4, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    return bytes;
}

// Decodes count symbols, then expects the bit offset to equal the length of bits exactly. Each
// case must therefore spell out every bit its symbols use, and no more.
std::vector<int32_t> readSymbols(StoPrefixCode& code, const std::string& bits, bool msb, size_t count)
{
    std::vector<uint8_t> bytes = msb ? packMSB(bits) : packLSB(bits);
    auto input = IoInputBufferCreateOverMemory(bytes.data(), static_cast<int32_t>(bytes.size()), 0);
    std::vector<int32_t> symbols;
    for (size_t i = 0; i < count; i++)
        symbols.push_back(
            msb ? PrefixCodeReadSymbolMSB(input.get(), &code) : PrefixCodeReadSymbolLSB(input.get(), &code));
    EXPECT_EQ(IoInputBufferRelativeBitOffset(input.get()), static_cast<int64_t>(bits.size()));
    return symbols;
}

struct LengthsCase {
    const char* name;
    std::vector<int32_t> lengths;
    int32_t maximum;
    // With lengths {2, 1, 3, 3}, true gives the codes 10, 0, 110 and 111, counting up from all
    // zeros. False gives their complements 01, 1, 001 and 000, as the two first cases show.
    bool zeros;
    std::string bits; // stream order
    std::vector<int32_t> symbols;
};

} // namespace

TEST(StoPrefixCode, CanonicalCodesReadInBothBitOrders)
{
    std::vector<int32_t> twelve(8, 3);
    twelve.push_back(12);
    twelve.push_back(12);
    const LengthsCase cases[] = {
        {"zeros", {2, 1, 3, 3}, 3, true, "010110111", {1, 0, 2, 3}},
        {"ones", {2, 1, 3, 3}, 3, false, "101001000", {1, 0, 2, 3}},
        {"above maximum gets no code", {1, 1, 4}, 3, true, "10", {1, 0}},
        // Eight 3-bit codes fill the space; the two 12-bit ones cannot both fit: only lengths up to 11
        // remain.
        {"long codes pass the table", {1, 2, 12, 12, 3}, 12, true,
            "0"
            "110"
            "111000000000"
            "111000000001",
            {0, 4, 2, 3}},
    };
    for (const LengthsCase& c : cases) {
        for (bool msb : {true, false}) {
            // The code is rebuilt for each bit order. The same stream-order string is packed both
            // ways, so both readers must yield the same symbols.
            StoPrefixCode code(c.lengths.data(), static_cast<int32_t>(c.lengths.size()), c.maximum, c.zeros);
            EXPECT_EQ(readSymbols(code, c.bits, msb, c.symbols.size()), c.symbols)
                << c.name << (msb ? " MSB" : " LSB");
        }
    }
}

TEST(StoPrefixCode, InvalidAndClashingCodes)
{
    // An incomplete code: the bits 11 begin no code.
    std::vector<int32_t> incomplete = {1, 2};
    // The codes 0 and 10 leave the prefix 11 unassigned, so reading it raises in either bit order.
    for (bool msb : {true, false}) {
        StoPrefixCode code(incomplete.data(), 2, 2, true);
        EXPECT_EQ(raisedName([&] { readSymbols(code, "11", msb, 1); }), StoInvalidPrefixCodeException);
    }
    // Over-subscribed lengths clash while building.
    std::vector<int32_t> over = {1, 1, 1};
    // Three 1-bit codes would need one and a half times the code space.
    EXPECT_EQ(
        raisedName([&] { StoPrefixCode code(over.data(), 3, 1, true); }), StoExceptionName::InvalidArgument);
    // A 1-bit code and three 2-bit codes need 1/2 + 3/4 of the space.
    std::vector<int32_t> overLong = {1, 2, 2, 2};
    EXPECT_EQ(raisedName([&] { StoPrefixCode code(overLong.data(), 4, 2, true); }),
        StoExceptionName::InvalidArgument);

    // The code 0 is a prefix of 01, so adding both raises whichever comes first.
    for (bool shortFirst : {true, false}) {
        StoPrefixCode code;
        auto add = [&] {
            if (shortFirst) {
                code.addValueForCodeWithHighBitFirst(1, 0b0, 1);
                code.addValueForCodeWithHighBitFirst(2, 0b01, 2);
            } else {
                code.addValueForCodeWithHighBitFirst(2, 0b01, 2);
                code.addValueForCodeWithHighBitFirst(1, 0b0, 1);
            }
        };
        EXPECT_EQ(raisedName(add), StoExceptionName::InvalidArgument);
    }
    // In this fixed tree, bit 0 reads as 7 and bit 1 reads as 8. Adding a code to it raises a
    // generic exception rather than InvalidArgument.
    StoCodeTreeNode tree[] = {{{1, 2}}, {{7, 7}}, {{8, 8}}};
    StoPrefixCode fixed(tree);
    EXPECT_EQ(raisedName([&] { fixed.addValueForCodeWithHighBitFirst(1, 0, 1); }), "NSGenericException");
    EXPECT_EQ(readSymbols(fixed, "10", true, 2), (std::vector<int32_t> {8, 7}));
}

TEST(StoPrefixCode, SingleSymbolAndLowBitFirstCodes)
{
    StoPrefixCode single;
    // A zero-length code consumes no bits, so three reads of an empty stream all give 42.
    single.addValueForCodeWithHighBitFirst(42, 0, 0);
    EXPECT_EQ(readSymbols(single, "", true, 3), (std::vector<int32_t> {42, 42, 42}));

    StoPrefixCode low;
    // Low bit first, 0b011 is read as the stream bits 1, 1, 0. The stream "1100" therefore gives 5
    // and then 6.
    low.addValueForCodeWithLowBitFirst(5, 0b011, 3);
    low.addValueForCodeWithLowBitFirst(6, 0b0, 1);
    EXPECT_EQ(readSymbols(low, "1100", false, 2), (std::vector<int32_t> {5, 6}));

    StoPrefixCode branches;
    branches.startBuildingTree();
    branches.startZeroBranch();
    branches.makeLeafWithValue(10);
    branches.startOneBranch();
    branches.startZeroBranch();
    branches.makeLeafWithValue(11);
    branches.startOneBranch();
    branches.makeLeafWithValue(12);
    branches.finishBranches();
    // The tree is 0 → 10, 10 → 11 and 11 → 12, so "0 10 11 10" decodes to 10, 11, 12, 11.
    EXPECT_EQ(readSymbols(branches, "0101110", true, 4), (std::vector<int32_t> {10, 11, 12, 11}));
}

TEST(StoPrefixCode, ReadingPastTheEndRaises)
{
    std::vector<int32_t> lengths = {1, 1};
    StoPrefixCode code(lengths.data(), 2, 1, true);
    // The stream is a single zero byte with no padding. Each bit is one 1-bit symbol, so eight
    // reads give 0 and the ninth hits the end.
    auto handle = memoryHandle({0});
    auto input = IoInputBufferCreateOverHandle(handle, 16);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(PrefixCodeReadSymbolMSB(input.get(), &code), 0);
    EXPECT_EQ(raisedName([&] { PrefixCodeReadSymbolMSB(input.get(), &code); }), StoExceptionName::EndOfFile);
}
