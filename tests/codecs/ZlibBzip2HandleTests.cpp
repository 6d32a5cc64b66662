// zlib, bzip2 and NSIS bzip2 streams: round trips through the system libraries' own output,
// concatenated bzip2 streams, the gzip seek-back, and truncated or damaged input raising (never looping).
#include <gtest/gtest.h>

#include <bzlib.h>

#include "codecs/DeflateTestSupport.h"
#include "reader/codecs/StoBzip2Handle.h"
#include "reader/codecs/StoNSISBzip2Handle.h"
#include "reader/codecs/StoZlibHandle.h"

namespace {

// Compresses in one call with the system bzip2 library; level 1 means 100 kB blocks, so larger
// inputs span several. The buffer leaves room for input that grows and is cut to the size the
// library reports.
std::vector<uint8_t> bzip2Compress(const std::vector<uint8_t>& data, int level = 1)
{
    std::vector<uint8_t> out(data.size() + data.size() / 100 + 700);
    unsigned size = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                  const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                  static_cast<unsigned>(data.size()), level, 0, 0),
        BZ_OK);
    out.resize(size);
    return out;
}

// `a` is taken by value, so the result is built in place without touching the caller's vector.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Rewrites a bzip2 file in the NSIS form: block magic and CRC become the marker 0x31 (with
// the randomisation bit kept only when asked), the end-of-stream magic and CRC become 0x17.
std::vector<uint8_t> nsisFromBzip2(const std::vector<uint8_t>& bz, bool hasRand)
{
    // The 48-bit patterns that begin a block and end a stream; mask48 keeps the sliding window at
    // 48 bits.
    const uint64_t blockMagic = 0x314159265359, endMagic = 0x177245385090, mask48 = (uint64_t {1} << 48) - 1;
    size_t total = bz.size() * 8;
    // Bits are read most significant first within each byte, as bzip2 writes them.
    auto bit = [&](size_t p) { return (bz[p / 8] >> (7 - p % 8)) & 1; };
    std::vector<uint8_t> out;
    size_t outBits = 0;
    // Appends the low n bits of value, highest first, opening a new zero byte every 8 bits.
    auto put = [&](uint64_t value, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if (outBits % 8 == 0) out.push_back(0);
            out.back() |= static_cast<uint8_t>(((value >> i) & 1) << (7 - outBits % 8));
            outBits++;
        }
    };
    auto magicAt = [&](size_t p) {
        uint64_t v = 0;
        for (int i = 0; i < 48; i++)
            v = (v << 1) | bit(p + i);
        return v;
    };
    // Skips the 4-byte stream header.
    size_t p = 32;
    while (magicAt(p) == blockMagic) {
        put(0x31, 8);
        // After the block's magic and its 32-bit CRC comes the randomisation bit, copied only when
        // the NSIS form keeps it.
        size_t body = p + 48 + 32;
        if (hasRand) put(bit(body), 1);
        body++;
        // Slides a 48-bit window one bit at a time until it holds the next block or end magic, or
        // the input runs out; every bit before it is the block's body.
        size_t q = body;
        uint64_t window = magicAt(q);
        while ((window != blockMagic && window != endMagic) && q + 48 < total) {
            window = ((window << 1) | bit(q + 48)) & mask48;
            q++;
        }
        for (size_t i = body; i < q; i++)
            put(bit(i), 1);
        p = q;
    }
    // The walk must stop on the end-of-stream magic; the stream CRC and padding after it are not
    // copied.
    EXPECT_EQ(magicAt(p), endMagic);
    put(0x17, 8);
    return out;
}

// Reads the whole handle and names its failure: "code N" for a plain library error, the
// exception's name otherwise, and an empty string when reading succeeds.
std::string failureOf(StoHandle& handle)
{
    try {
        readAllOf(handle);
    } catch (const StoException& e) {
        if (e.isNamed(StoExceptionName::Sto)) return "code " + std::to_string(e.stoError());
        return e.name();
    }
    return "";
}

} // namespace

TEST(StoZlibHandle, DecodesWrappedAndRawStreams)
{
    std::vector<uint8_t> data = mixedInput(200000);
    auto wrapped
        = StoZlibHandle::zlibHandleWithHandle(memoryHandle(zlibCompress(data, 6, Z_DEFAULT_STRATEGY, 15)));
    EXPECT_EQ(readAllOf(*wrapped, 1000), data);
    auto raw = StoZlibHandle::deflateHandleWithHandle(memoryHandle(zlibCompress(data, 9)));
    EXPECT_EQ(readAllOf(*raw), data);

    // Backwards restarts; a copy goes on independently from where the original stood.
    std::vector<uint8_t> part(100);
    raw->seekToFileOffset(150000);
    // The copy is taken at 150000 and must read on from there, while the original then seeks back
    // to 5.
    auto copy = raw->copy();
    ASSERT_TRUE(copy);
    copy->readBytes(100, part.data());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 150000));
    raw->seekToFileOffset(5);
    raw->readBytes(100, part.data());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 5));
}

TEST(StoZlibHandle, SeekBackLeavesTheParentBehindTheData)
{
    std::vector<uint8_t> data = textInput(50000);
    // Four known bytes follow the deflate stream so the parent's position after decoding can be
    // checked.
    std::vector<uint8_t> file = concat(zlibCompress(data, 6), bytesOf({0xDE, 0xAD, 0xBE, 0xEF}));
    auto parent = memoryHandle(file);
    auto handle = StoZlibHandle::deflateHandleWithHandle(parent);
    // With seek-back on, the parent must end at the first byte after the compressed data; the next
    // read proves it by returning the trailing word.
    handle->setSeekBackAtEOF(true);
    EXPECT_EQ(readAllOf(*handle), data);
    EXPECT_EQ(parent->readUInt32BE(), 0xDEADBEEFu);
}

TEST(StoZlibHandle, BadAndTruncatedInputRaise)
{
    std::vector<uint8_t> data = mixedInput(100000);
    auto headerless = StoZlibHandle::zlibHandleWithHandle(memoryHandle(zlibCompress(data, 6)));
    // A raw deflate stream given to the zlib-wrapped reader fails with a zlib error.
    EXPECT_EQ(failureOf(*headerless), StoExceptionName::Zlib);

    std::vector<uint8_t> stream = zlibCompress(data, 6, Z_DEFAULT_STRATEGY, 15);
    // No input, one byte, half, and all but the last byte must each end in EndOfFile, not a hang.
    for (size_t cut : {size_t {0}, size_t {1}, stream.size() / 2, stream.size() - 1}) {
        auto truncated = StoZlibHandle::zlibHandleWithHandle(
            memoryHandle(std::vector<uint8_t>(stream.begin(), stream.begin() + cut)));
        EXPECT_EQ(failureOf(*truncated), StoExceptionName::EndOfFile) << cut;
    }
    auto lenient = StoZlibHandle::zlibHandleWithHandle(
        memoryHandle(std::vector<uint8_t>(stream.begin(), stream.begin() + stream.size() / 2)));
    // With this set, running out of input ends the data instead of raising, and what was decoded
    // must still be a correct prefix.
    lenient->setEndStreamAtInputEOF(true);
    std::vector<uint8_t> partial = readAllOf(*lenient);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), data.begin()));
}

TEST(StoBzip2Handle, ConcatenatedStreamsAndTrailingBytes)
{
    std::vector<uint8_t> a = mixedInput(150000), b = textInput(30000);
    std::vector<uint8_t> both = concat(a, b);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::vector<uint8_t> expected;
    };
    // Bytes after the first stream: a second full stream is decoded on, while zeros or a lone
    // stream header add nothing.
    const Case cases[] = {
        {"two streams", concat(bzip2Compress(a), bzip2Compress(b, 9)), both},
        {"zero padding", concat(bzip2Compress(a), std::vector<uint8_t>(100, 0)), a},
        {"stream header without a block", concat(bzip2Compress(a), bytesOf({'B', 'Z', 'h', '9'})), a},
    };
    for (const Case& c : cases) {
        auto handle = StoBzip2Handle::bzip2HandleWithHandle(memoryHandle(c.file));
        EXPECT_EQ(readAllOf(*handle, 4000), c.expected) << c.name;
        // The checksum must hold after every case.
        EXPECT_TRUE(handle->isChecksumCorrect());
    }
    auto handle = StoBzip2Handle::bzip2HandleWithHandle(memoryHandle(cases[0].file));
    std::vector<uint8_t> part(100);
    // 170000 lies in the second stream (the first holds 150000 bytes), and the seek back to 1 must
    // reach the first stream again.
    handle->seekToFileOffset(170000);
    handle->readBytes(100, part.data());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), both.begin() + 170000));
    handle->seekToFileOffset(1);
    handle->readBytes(100, part.data());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), both.begin() + 1));
}

TEST(StoBzip2Handle, TruncatedAndDamagedInputRaise)
{
    std::vector<uint8_t> file = bzip2Compress(mixedInput(100000));
    // A cut at 3 leaves only part of the stream header.
    for (size_t cut : {size_t {0}, size_t {3}, file.size() / 2, file.size() - 1}) {
        auto handle = StoBzip2Handle::bzip2HandleWithHandle(
            memoryHandle(std::vector<uint8_t>(file.begin(), file.begin() + cut)));
        EXPECT_EQ(failureOf(*handle), StoExceptionName::EndOfFile) << cut;
    }
    std::vector<uint8_t> damaged = file;
    // One flipped bit in the middle must raise a bzip2 error and leave the checksum failed.
    damaged[damaged.size() / 2] ^= 0x10;
    auto handle = StoBzip2Handle::bzip2HandleWithHandle(memoryHandle(damaged));
    EXPECT_EQ(failureOf(*handle), StoExceptionName::Bzip2);
    EXPECT_FALSE(handle->isChecksumCorrect());
}

TEST(StoNSISBzip2Handle, DecodesHeaderlessBlocks)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool hasRand;
    };
    // 350000 bytes at 100 kB blocks span several blocks and keep the randomisation bit; 70000
    // copies of one byte test long runs.
    const Case cases[] = {
        {"small", textInput(1000), false},
        {"runs and several blocks", mixedInput(350000), true},
        {"one repeated byte", std::vector<uint8_t>(70000, 'q'), false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> nsis = nsisFromBzip2(bzip2Compress(c.data), c.hasRand);
        // The flag must match how the input was converted, since it says whether a randomisation
        // bit follows each block marker.
        StoNSISBzip2Handle handle(memoryHandle(nsis), StoUnknownSize, c.hasRand);
        EXPECT_EQ(readAllOf(handle, 5000), c.data) << c.name;
        std::vector<uint8_t> part(10);
        // After a full read, seeking back to 3 must give those bytes again.
        handle.seekToFileOffset(3);
        handle.readBytes(10, part.data());
        EXPECT_TRUE(std::equal(part.begin(), part.end(), c.data.begin() + 3)) << c.name;
    }
}

TEST(StoNSISBzip2Handle, BrokenDataRaisesTheDecrunchError)
{
    std::vector<uint8_t> data = mixedInput(150000);
    std::vector<uint8_t> nsis = nsisFromBzip2(bzip2Compress(data), false);
    std::vector<uint8_t> noEnd(nsis.begin(), nsis.end() - 1); // the end marker's byte is gone
    std::vector<uint8_t> badMarker = nsis;
    badMarker[0] = 0x32;
    std::vector<uint8_t> cut(nsis.begin(), nsis.begin() + nsis.size() / 2);
    int n = 0;
    // A stream without its end marker, one with a wrong first block marker, one cut in half and an
    // empty input must each raise the same library error, code 9.
    for (const auto& input : {noEnd, badMarker, cut, std::vector<uint8_t> {}}) {
        StoNSISBzip2Handle handle(memoryHandle(input), StoUnknownSize, false);
        EXPECT_EQ(failureOf(handle), "code 9") << n;
        n++;
    }
}
