// Our inflater against zlib: streams of every block type, level and strategy decode byte for byte
// as zlib decodes them; real gzip and Deflate64 (7-Zip) files decode to their stored CRCs; hostile
// headers, distances and truncations raise instead of crashing or looping.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "codecs/DeflateTestSupport.h"
#include "reader/codecs/StoDeflateHandle.h"

namespace {

// Decodes a raw stream with our inflater over an in-memory handle of unknown size, reading to the
// end in requests of `chunk` bytes. Every decoded-output check in this file goes through here, so
// any exception it raises reaches the test or failureOf.
std::vector<uint8_t> inflateOurs(
    const std::vector<uint8_t>& stream, int variant = StoDeflateVariantDeflate, int32_t chunk = 65536)
{
    StoDeflateHandle handle(memoryHandle(stream), StoUnknownSize, variant);
    return readAllOf(handle, chunk);
}

std::vector<uint8_t> fixture(const std::string& name)
{
    // If the fixture cannot be opened, the iterators yield nothing and the vector is empty. The
    // callers' size assertions then catch it.
    std::ifstream file(std::string(STOWLY_FIXTURES) + "/deflate/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    // Reads four bytes little-endian. The top byte is widened to uint32_t before the 24-bit shift,
    // so it never shifts into an int's sign bit. For bytes 50 4B 03 04 the result is 0x04034B50.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint32_t crcOf(const std::vector<uint8_t>& data)
{
    // zlib's CRC-32 started from 0, the same checksum that gzip trailers and zip local headers
    // store.
    return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

// The decrunch error's code, or the name of any other exception raised, or "" for none.
std::string failureOf(const std::vector<uint8_t>& stream, int variant = StoDeflateVariantDeflate)
{
    // Only StoException is caught; any other exception type propagates and fails the test
    // outright.
    try {
        inflateOurs(stream, variant);
    } catch (const StoException& e) {
        if (e.isNamed(StoExceptionName::Sto)) return "code " + std::to_string(e.stoError());
        return e.name();
    }
    return "";
}

// Fixed block: the literal 'a', then a match of symbol `lengthSymbol` (with `extra` bits) at distance 1.
std::vector<uint8_t> runStream(int lengthSymbol, int extraBits, uint32_t extra)
{
    DeflateBitWriter w;
    // BFINAL 1 and BTYPE 1: a single final fixed-Huffman block.
    w.bits(1, 1);
    w.bits(1, 2);
    w.fixedSymbol('a');
    w.fixedSymbol(lengthSymbol);
    w.bits(extra, extraBits);
    // Fixed distance codes are 5 bits sent highest bit first, and code 0 is distance 1, so the
    // match repeats the 'a'. For example, symbol 285 in plain Deflate has no extra bits and means
    // length 258, giving 259 bytes. In Deflate64 it takes 16 extra bits on base 3, so 65535 gives
    // 65538 copies and 65539 bytes in all.
    w.code(0, 5);
    w.fixedSymbol(256);
    return w.bytes();
}

// Two stored blocks of 65,536 noise bytes, then a fixed block copying 10 bytes from `distance` back.
std::vector<uint8_t> farMatchStream(uint32_t distance, const std::vector<uint8_t>& noise)
{
    DeflateBitWriter w;
    // 65,536 bytes do not fit one stored block's 16-bit length, so the noise is split into 40,000
    // and 25,536.
    size_t split = 40000;
    for (int part = 0; part < 2; part++) {
        size_t from = part ? split : 0, to = part ? noise.size() : split;
        uint32_t n = static_cast<uint32_t>(to - from);
        // Non-final stored block. alignedBytes then starts a fresh byte, which is the padding to a
        // byte boundary that stored blocks need.
        w.bits(0, 1);
        w.bits(0, 2);
        // LEN and its one's complement NLEN, each little-endian.
        w.alignedBytes({static_cast<int>(n & 0xFF), static_cast<int>(n >> 8), static_cast<int>(~n & 0xFF),
            static_cast<int>((~n >> 8) & 0xFF)});
        for (size_t i = from; i < to; i++)
            w.alignedBytes({noise[i]});
    }
    w.bits(1, 1);
    w.bits(1, 2);
    w.fixedSymbol(264); // length 10
    // In Deflate64, distance code 31 has base 49153 and 14 extra bits, so distance 65536 is sent
    // as extra 16383, the largest value the field holds.
    w.code(31, 5);
    w.bits(distance - 49153, 14);
    w.fixedSymbol(256);
    return w.bytes();
}

} // namespace

TEST(StoDeflateHandle, AgreesWithZlibOnEveryKindOfStream)
{
    struct Input {
        const char* name;
        std::vector<uint8_t> data;
    };
    const Input inputs[] = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"text", textInput(200000)},
        {"noise", randomInput(100000)},
        {"mixed", mixedInput(400000)},
        {"zeros", std::vector<uint8_t>(300000, 0)},
    };
    struct Setting {
        int level;
        int strategy;
    };
    // Level 0 yields stored blocks, Z_FIXED fixed-Huffman blocks, Z_HUFFMAN_ONLY literals with no
    // matches, and Z_RLE only distance-1 matches. Together they reach every block type and match
    // shape.
    const Setting settings[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY},
        {9, Z_DEFAULT_STRATEGY}, {6, Z_FIXED}, {6, Z_HUFFMAN_ONLY}, {6, Z_RLE}, {6, Z_FILTERED}};
    // The 48 streams (6 inputs by 8 settings) cycle through these request sizes via n++ % 3, so
    // each size meets several block types.
    int32_t chunks[] = {65536, 777, 1 << 20};
    int n = 0;
    for (const Input& input : inputs) {
        for (const Setting& s : settings) {
            std::vector<uint8_t> stream = zlibCompress(input.data, s.level, s.strategy);
            std::vector<uint8_t> ours = inflateOurs(stream, StoDeflateVariantDeflate, chunks[n++ % 3]);
            // zlib's own inflate is the control; the second check also ties both results to the
            // original input.
            EXPECT_EQ(ours, zlibInflateRaw(stream))
                << input.name << " level " << s.level << " strategy " << s.strategy;
            EXPECT_EQ(ours, input.data) << input.name;
        }
    }
    std::vector<uint8_t> small = mixedInput(20000);
    // One-byte requests make the inflater stop and resume at every output byte.
    EXPECT_EQ(inflateOurs(zlibCompress(small, 6), StoDeflateVariantDeflate, 1), small);
}

TEST(StoDeflateHandle, DecodesRealGzipMembers)
{
    for (const char* name : {"gpl3-1.gz", "gpl3-9.gz"}) {
        std::vector<uint8_t> gz = fixture(name);
        ASSERT_GT(gz.size(), 18u) << name;
        // Byte 3 is the gzip FLG byte. Zero means no extra field, name, comment or header CRC, so
        // the Deflate data starts right after the fixed 10-byte header.
        ASSERT_EQ(gz[3], 0) << "fixtures carry no optional header fields";
        // Dropping the 8-byte trailer (CRC-32, then ISIZE, both little-endian) leaves the raw
        // Deflate stream.
        std::vector<uint8_t> raw(gz.begin() + 10, gz.end() - 8);
        std::vector<uint8_t> ours = inflateOurs(raw);
        EXPECT_EQ(ours, zlibInflateRaw(raw)) << name;
        EXPECT_EQ(crcOf(ours), le32(gz, gz.size() - 8)) << name;
        // ISIZE is the uncompressed length modulo 2^32.
        EXPECT_EQ(ours.size(), le32(gz, gz.size() - 4)) << name;
    }
}

TEST(StoDeflateHandle, DecodesDeflate64MadeBy7Zip)
{
    std::vector<uint8_t> zip = fixture("d64.zip");
    ASSERT_GT(zip.size(), 30u);
    // Zip local file header signature.
    ASSERT_EQ(le32(zip, 0), 0x04034B50u);
    ASSERT_EQ(zip[8], 9) << "method Deflate64";
    // Local header layout: CRC-32 at 14, compressed size at 18, uncompressed size at 22, then the
    // file-name and extra-field lengths at 26 and 28. The data follows the 30-byte header and
    // those two variable fields.
    uint32_t crc = le32(zip, 14), packed = le32(zip, 18), size = le32(zip, 22);
    size_t start = 30 + (zip[26] | (zip[27] << 8)) + (zip[28] | (zip[29] << 8));
    ASSERT_LE(start + packed, zip.size());
    std::vector<uint8_t> raw(zip.begin() + start, zip.begin() + start + packed);
    for (int32_t chunk : {65536, 1000}) {
        std::vector<uint8_t> ours = inflateOurs(raw, StoDeflateVariantDeflate64, chunk);
        EXPECT_EQ(ours.size(), size);
        EXPECT_EQ(crcOf(ours), crc);
    }
    // Its matches reach farther back than plain Deflate allows.
    EXPECT_EQ(failureOf(raw), "code 9");
}

TEST(StoDeflateHandle, Deflate64LongMatchesAndFarDistances)
{
    EXPECT_EQ(
        inflateOurs(runStream(285, 16, 65535), StoDeflateVariantDeflate64), std::vector<uint8_t>(65539, 'a'));
    EXPECT_EQ(inflateOurs(runStream(285, 0, 0)), std::vector<uint8_t>(259, 'a'));

    std::vector<uint8_t> noise = randomInput(65536, 3);
    std::vector<uint8_t> out = inflateOurs(farMatchStream(65536, noise), StoDeflateVariantDeflate64);
    ASSERT_EQ(out.size(), 65546u);
    // The 10 copied bytes come from exactly 65536 back, that is, from the first noise byte onward.
    EXPECT_TRUE(std::equal(out.begin() + 65536, out.end(), noise.begin()));
    // Plain Deflate has no distance code 31, so the same stream raises the decrunch error.
    EXPECT_EQ(failureOf(farMatchStream(65536, noise)), "code 9");
    EXPECT_EQ(failureOf(farMatchStream(32769, noise)), "code 9");
}

TEST(StoDeflateHandle, HostileStreamsRaise)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        std::string failure;
    };
    DeflateBitWriter type3, complement, repeatFirst, runPast, over, beforeStart;
    type3.bits(1, 1);
    // BTYPE 3 is reserved.
    type3.bits(3, 2);
    // BFINAL 1 and BTYPE 0 written as one 3-bit field; NLEN 0 is not the complement of LEN 5.
    complement.bits(1, 3);
    complement.alignedBytes({5, 0, 0, 0, 1, 2, 3, 4, 5});
    // Code-length code {0: "0", 16: "1"} and a first symbol 16.
    repeatFirst.bits(1, 1);
    // Dynamic block with HLIT 0 (257 lengths), HDIST 0 (one distance length) and HCLEN 0 (four
    // code-length lengths, for 16, 17, 18 and 0 in the standard order).
    repeatFirst.bits(2, 2);
    repeatFirst.bits(0, 5);
    repeatFirst.bits(0, 5);
    repeatFirst.bits(0, 4);
    for (int len : {1, 0, 0, 1})
        repeatFirst.bits(len, 3);
    // Symbol 16 repeats the previous length, but none has been read yet.
    repeatFirst.code(1, 1);
    repeatFirst.bits(0, 2);
    // Code-length code {0: "0", 18: "1"}; two runs of 138 zeros pass the 258 lengths.
    runPast.bits(1, 1);
    runPast.bits(2, 2);
    // HLIT, HDIST and HCLEN all zero, written as one 14-bit field. The lengths {0,0,1,1} then go
    // to symbols 16, 17, 18 and 0.
    runPast.bits(0, 14);
    for (int len : {0, 0, 1, 1})
        runPast.bits(len, 3);
    for (int i = 0; i < 2; i++) {
        runPast.code(1, 1);
        // 127 extra bits on base 11 is a run of 138, so two runs make 276 zeros, more than the 257
        // + 1 lengths.
        runPast.bits(127, 7);
    }
    // Code-length code {0: "0", 1: "1"}; 258 lengths of 1 over-subscribe the literal code.
    over.bits(1, 1);
    over.bits(2, 2);
    over.bits(0, 10);
    // HCLEN 15 sends all 19 lengths. In the standard order 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11,
    // 4, 12, 3, 13, 2, 14, 1, 15, indexes 3 and 17 are symbols 0 and 1.
    over.bits(15, 4);
    for (int i = 0; i < 19; i++)
        over.bits(i == 3 || i == 17 ? 1 : 0, 3);
    for (int i = 0; i < 258; i++)
        over.code(1, 1);
    // Trailing padding, so the decoder has input left when it judges the lengths.
    over.bits(0, 16);
    beforeStart.bits(1, 1);
    beforeStart.bits(1, 2);
    beforeStart.fixedSymbol('a');
    // Symbol 257 is length 3 with no extra bits. With one byte written so far, distance 2 points
    // before the output.
    beforeStart.fixedSymbol(257);
    beforeStart.code(1, 5); // distance 2
    beforeStart.fixedSymbol(256);

    std::vector<Case> cases = {
        {"block type 3", type3.bytes(), "code 9"},
        {"stored length complement", complement.bytes(), "code 9"},
        {"repeat before any length", repeatFirst.bytes(), "code 9"},
        {"code-length run past the end", runPast.bytes(), "code 9"},
        {"over-subscribed literal code", over.bytes(), "code 9"},
        {"distance before the start", beforeStart.bytes(), "code 9"},
        {"empty input", {}, StoExceptionName::EndOfFile},
    };
    std::vector<uint8_t> stream = zlibCompress(mixedInput(100000), 6);
    // Cuts from one byte to one short of the end must all end in EndOfFile, not in a decrunch
    // error or a hang.
    for (size_t cut : {size_t {1}, size_t {2}, stream.size() / 3, stream.size() / 2, stream.size() - 1})
        cases.push_back({"truncated", std::vector<uint8_t>(stream.begin(), stream.begin() + cut),
            StoExceptionName::EndOfFile});
    std::vector<uint8_t> stored = zlibCompress(randomInput(1000), 0);
    // Removing 10 bytes from a level-0 stream ends it inside a stored block's raw bytes.
    cases.push_back({"truncated stored", std::vector<uint8_t>(stored.begin(), stored.end() - 10),
        StoExceptionName::EndOfFile});
    for (const Case& c : cases)
        EXPECT_EQ(failureOf(c.stream), c.failure) << c.name;
}

TEST(StoDeflateHandle, StoredBlockVariants)
{
    DeflateBitWriter empty;
    empty.bits(1, 3);
    // A final stored block of length 0 with complement 0xFFFF decodes to nothing.
    empty.alignedBytes({0, 0, 0xFF, 0xFF});
    EXPECT_TRUE(inflateOurs(empty.bytes()).empty());

    // NSIS: no length complement, and the data may end after a block that is not final.
    DeflateBitWriter nsis;
    // Non-final stored block; NSIS sends LEN with no NLEN.
    nsis.bits(0, 3);
    nsis.alignedBytes({3, 0, 'a', 'b', 'c'});
    nsis.bits(0, 3);
    nsis.alignedBytes({2, 0, 'd', 'e'});
    EXPECT_EQ(inflateOurs(nsis.bytes(), StoDeflateVariantNSIS), bytesOf({'a', 'b', 'c', 'd', 'e'}));
    // Plain Deflate reads 'a','b' as NLEN, which is not the complement of 3.
    EXPECT_EQ(failureOf(nsis.bytes()), "code 9");
}

TEST(StoDeflateHandle, MetaTableOrderChangesOnlyTheCodeLengthOrder)
{
    // Literal code {'A': "0", end: "1"}, one distance code, sent with the code-length code {1: "0", 18: "1"}.
    int order[19] = {18, 1, 16, 17, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    DeflateBitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(0, 4);
    for (int len : {1, 1, 0, 0})
        w.bits(len, 3);
    auto zeros = [&](int n) {
        w.code(1, 1);
        // Symbol 18 with 7 extra bits on base 11 writes n zero lengths.
        w.bits(n - 11, 7);
    };
    // Trace: 65 zeros, a 1 for 'A' (65), zeros for 66 to 255 (138 + 52), a 1 for end-of-block 256
    // and a 1 for the single distance code, 258 lengths in all. The data bits 0,0,0,1 then decode
    // as 'A', 'A', 'A', end.
    zeros(65);
    w.code(0, 1);
    zeros(138);
    zeros(52);
    w.code(0, 1);
    w.code(0, 1);
    for (int bit : {0, 0, 0, 1})
        w.code(bit, 1);

    StoDeflateHandle handle(memoryHandle(w.bytes()), StoUnknownSize, StoDeflateVariantDeflate);
    handle.setMetaTableOrder(order);
    EXPECT_EQ(readAllOf(handle), bytesOf({'A', 'A', 'A'}));
    // With the standard order, the same four lengths go to 16, 17, 18 and 0, so the header reads
    // differently and some exception is raised.
    EXPECT_NE(failureOf(w.bytes()), "");
}

TEST(StoDeflateHandle, SeekingBackwardsRestarts)
{
    std::vector<uint8_t> data = mixedInput(300000);
    StoDeflateHandle handle(memoryHandle(zlibCompress(data, 6)), StoUnknownSize, StoDeflateVariantDeflate);
    std::vector<uint8_t> part(1000);
    // After decoding through the first 250,000 bytes, offset 10 cannot be reached by going
    // forward. Correct bytes there show that the handle rewinds the stream.
    handle.seekToFileOffset(250000);
    handle.readBytes(1000, part.data());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 250000));
    handle.seekToFileOffset(10);
    handle.readBytes(1000, part.data());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 10));
    handle.seekToEndOfFile();
    // The size is unknown, so reaching the end means decoding to the end of the stream; the offset
    // there is the full output length.
    EXPECT_EQ(handle.offsetInFile(), static_cast<int64_t>(data.size()));
}
