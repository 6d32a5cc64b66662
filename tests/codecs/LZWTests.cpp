// The LZW string table and the LZW-family decoders (compress, Shrink, Zoo, PDF LZW) plus Implode:
// real .Z files and zip members from other tools decode to their recorded sizes and CRCs, streams
// from a small encoder here round-trip, and invalid, oversized or truncated input raises or ends
// cleanly instead of reading out of bounds or looping.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "codecs/DeflateTestSupport.h"
#include "reader/codecs/LZWHandle.h"
#include "reader/codecs/StoCompressHandle.h"
#include "reader/codecs/StoLZW.h"
#include "reader/codecs/StoZipImplodeHandle.h"
#include "reader/codecs/StoZipShrinkHandle.h"
#include "reader/codecs/StoZooMethod1Handle.h"

namespace {

// ---- helpers ----

uint32_t crcOf(const std::vector<uint8_t>& bytes)
{
    return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string corpusPath(const std::string& relative)
{
    return std::string(STOWLY_CORPUS) + "/" + relative;
}

// Bits packed lowest first (compress, Shrink, Zoo) or highest first (PDF LZW).
class BitWriter {
public:
    explicit BitWriter(bool lsbFirst)
        : lsb_(lsbFirst)
    {
    }
    void write(uint32_t value, int n)
    {
        for (int i = 0; i < n; i++) {
            int bit = lsb_ ? (value >> i) & 1 : (value >> (n - 1 - i)) & 1;
            if (count_ % 8 == 0) bytes_.push_back(0);
            int shift = lsb_ ? count_ % 8 : 7 - count_ % 8;
            bytes_.back() |= static_cast<uint8_t>(bit << shift);
            count_++;
        }
    }
    int64_t bitCount() const { return count_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    bool lsb_;
    int64_t count_ = 0;
    std::vector<uint8_t> bytes_;
};

// A greedy LZW encoder for the variants with table-driven widths. It mirrors the decoder's table
// size to know each code's width, as the real encoders do.
struct LZWVariant {
    bool lsbFirst;
    int32_t reserved; // 0, 1 (clear) or 2 (clear, end)
    int32_t maxEntries;
    bool groupPadding; // compress: a clear or a width change pads the group of eight codes
    bool clearWhenFull;
    int32_t encoderLimit; // the encoder adds entries below this code
    std::function<int(int32_t)> widthFor; // from the decoder's next free code
};

int tableWidth(int32_t next, int32_t maxEntries)
{
    int width = 9;
    while (width < 31 && (int32_t {1} << width) <= next && (int32_t {1} << width) < maxEntries)
        width++;
    return width;
}

LZWVariant compressVariant(int maxBits, bool blockMode)
{
    int32_t max = int32_t {1} << maxBits;
    // Nine-bit tables widen to ten bits once full, as the compress tool reads them.
    return {true, blockMode ? 1 : 0, max, true, false, max,
        [max](int32_t next) { return max == 512 && next == 512 ? 10 : tableWidth(next, max); }};
}

LZWVariant zooVariant()
{
    return {true, 2, 8192, false, true, 8192, [](int32_t next) { return tableWidth(next, 8192); }};
}

LZWVariant pdfVariant(bool early)
{
    return {false, 2, 4097, false, true, 4094, [early](int32_t next) {
                int32_t n = next + (early ? 1 : 0);
                return n >= 2048 ? 12 : n >= 1024 ? 11 : n >= 512 ? 10 : 9;
            }};
}

class LZWEncoder {
public:
    explicit LZWEncoder(LZWVariant variant)
        : v_(std::move(variant))
        , out_(v_.lsbFirst)
    {
        resetDictionary();
        decodernext_ = first();
    }

    std::vector<uint8_t> encode(const std::vector<uint8_t>& data, bool endCode)
    {
        int32_t ent = -1;
        for (uint8_t c : data) {
            if (ent < 0) {
                ent = c;
                continue;
            }
            auto found = dict_.find({ent, c});
            if (found != dict_.end()) {
                ent = found->second;
                continue;
            }
            emit(ent);
            if (next_ < v_.encoderLimit)
                dict_[{ent, c}] = next_++;
            else if (v_.clearWhenFull)
                clear();
            ent = c;
        }
        if (ent >= 0) emit(ent);
        if (endCode) out_.write(257, v_.widthFor(decodernext_));
        return out_.bytes();
    }

    void emit(int32_t code)
    {
        int width = v_.widthFor(decodernext_);
        out_.write(code, width);
        codesincegroup_++;
        if (hasprev_ && decodernext_ < v_.maxEntries) decodernext_++;
        hasprev_ = true;
        if (v_.groupPadding && v_.widthFor(decodernext_) != width) padGroup(width);
    }

    void padGroup(int width)
    {
        if (codesincegroup_ % 8 != 0) padBits(static_cast<int>(8 - codesincegroup_ % 8) * width);
        codesincegroup_ = 0;
    }

    void clear()
    {
        int width = v_.widthFor(decodernext_);
        out_.write(256, width);
        codesincegroup_++;
        if (v_.groupPadding) padGroup(width);
        resetDictionary();
        decodernext_ = first();
        hasprev_ = false;
    }

    std::vector<uint8_t> bytes() const { return out_.bytes(); }

private:
    int32_t first() const { return 256 + v_.reserved; }
    void resetDictionary()
    {
        dict_.clear();
        next_ = first();
    }
    void padBits(int n)
    {
        for (; n > 0; n -= 16)
            out_.write(0, std::min(n, 16));
    }

    LZWVariant v_;
    BitWriter out_;
    std::map<std::pair<int32_t, uint8_t>, int32_t> dict_;
    int32_t next_ = 0;
    int32_t decodernext_ = 0;
    bool hasprev_ = false;
    int64_t codesincegroup_ = 0;
};

std::vector<uint8_t> runCommand(const std::string& command, const std::vector<uint8_t>& input, int* status)
{
    TemporaryFolder folder;
    std::string in = folder.write("in", input);
    std::string out = folder.file("out");
    *status = std::system((command + " < " + in + " > " + out + " 2>/dev/null").c_str());
    return fileBytes(out);
}

bool haveCompressTool()
{
    return std::system("command -v compress >/dev/null 2>&1") == 0
        && std::system("compress -V 2>&1 | grep -q version") == 0;
}

// A .Z file as the decoder sees it: the flags byte, then the codes.
std::shared_ptr<StoCompressHandle> compressHandleForFile(const std::vector<uint8_t>& file)
{
    EXPECT_GE(file.size(), 3u);
    std::vector<uint8_t> codes(file.begin() + 3, file.end());
    return std::make_shared<StoCompressHandle>(memoryHandle(codes), file[2]);
}

// ---- LZW table ----

std::vector<uint8_t> currentString(LZW* table)
{
    int32_t n = LZWTableWriteForward(table);
    return std::vector<uint8_t>(table->buffer.get(), table->buffer.get() + n);
}

TEST(LZWTable, DefinesEntriesFromThePreviousCode)
{
    LZWPtr table = LZWTableCreate(4096, 0);
    ASSERT_TRUE(table);
    EXPECT_EQ(LZWTableAddCode(table.get(), 0x41), LZWNoError);
    EXPECT_EQ(LZWTableAddCode(table.get(), 0x42), LZWNoError);
    EXPECT_EQ(currentString(table.get()), bytesOf({0x42}));
    // 257 is the code being defined right now: the previous string plus its own first byte.
    EXPECT_EQ(LZWTableAddCode(table.get(), 257), LZWNoError);
    EXPECT_EQ(currentString(table.get()), bytesOf({0x42, 0x42}));
    EXPECT_EQ(LZWTableAddCode(table.get(), 256), LZWNoError);
    EXPECT_EQ(currentString(table.get()), bytesOf({0x41, 0x42}));
    uint8_t reversed[4096];
    ASSERT_EQ(LZWTableWriteReversed(table.get(), reversed), 2);
    EXPECT_EQ(reversed[0], 0x42);
    EXPECT_EQ(reversed[1], 0x41);
}

TEST(LZWTable, RejectsCodesBeyondTheNextFreeOne)
{
    struct Case {
        std::vector<int32_t> accepted;
        int32_t code;
        int32_t reserved;
    } cases[] = {
        {{0x41, 0x42}, 258, 0}, // one past the code being defined
        {{}, 256, 0}, // the first code after a reset must exist already
        {{}, 300, 1},
        {{0x41}, 256, 1}, // a control code has no string
        {{0x41}, -1, 0},
    };
    for (const Case& c : cases) {
        LZWPtr table = LZWTableCreate(4096, c.reserved);
        for (int32_t code : c.accepted)
            ASSERT_EQ(LZWTableAddCode(table.get(), code), LZWNoError);
        EXPECT_EQ(LZWTableAddCode(table.get(), c.code), LZWInvalidCodeError) << c.code;
    }
}

TEST(LZWTable, GrowsTheWidthAndStopsWhenFull)
{
    LZWPtr table = LZWTableCreate(4096, 0);
    std::map<int32_t, int> widthAfter; // next free code -> width
    ASSERT_EQ(LZWTableAddCode(table.get(), 'a'), LZWNoError);
    while (table->numsymbols < 4096) {
        ASSERT_EQ(LZWTableAddCode(table.get(), 'a'), LZWNoError);
        widthAfter[table->numsymbols] = table->symbolsize;
    }
    EXPECT_EQ(widthAfter[511], 9);
    EXPECT_EQ(widthAfter[512], 10);
    EXPECT_EQ(widthAfter[1024], 11);
    EXPECT_EQ(widthAfter[2048], 12);
    EXPECT_EQ(widthAfter[4096], 12);
    // Full: existing codes are still taken as the current string, nothing is added.
    EXPECT_EQ(LZWTableAddCode(table.get(), 300), LZWTooManyCodesError);
    EXPECT_EQ(table->prevsymbol, 300);
    EXPECT_EQ(LZWTableAddCode(table.get(), 4096), LZWInvalidCodeError);
    LZWTableReset(table.get());
    EXPECT_EQ(table->numsymbols, 256);
    EXPECT_EQ(table->symbolsize, 9);
    EXPECT_EQ(table->prevsymbol, -1);
}

TEST(LZWTable, SetCodeRefusesToMakeANodeItsOwnAncestor)
{
    LZWPtr table = LZWTableCreate(512, 0);
    for (int32_t code : {0x61, 0x62, 256, 257}) // 256 = ab, 257 = ba, 258 = abb
        ASSERT_EQ(LZWTableAddCode(table.get(), code), LZWNoError);
    // 256 becomes the current string (ba) plus c.
    EXPECT_EQ(LZWTableSetCode(table.get(), 256, 'c'), LZWNoError);
    EXPECT_EQ(currentString(table.get()), bytesOf({'c'}));
    ASSERT_EQ(LZWTableAddCode(table.get(), 256), LZWNoError);
    EXPECT_EQ(currentString(table.get()), bytesOf({'b', 'a', 'c'}));
    // 257 and 256 itself lie on 256's chain: redefining them from it would loop.
    EXPECT_EQ(LZWTableSetCode(table.get(), 257, 'a'), LZWInvalidCodeError);
    EXPECT_EQ(LZWTableSetCode(table.get(), 256, 'a'), LZWInvalidCodeError);
    EXPECT_EQ(LZWTableSetCode(table.get(), 258, 600), LZWInvalidCodeError);
}

// ---- compress ----

struct CorpusZ {
    const char* file;
    size_t size;
    uint32_t crc;
};

TEST(StoCompressHandle, DecodesFilesFromOtherTools)
{
    const CorpusZ cases[] = {
        {"ancient_test_C1.Z", 152089, 0x66007dba}, // 9-bit table, full early
        {"ancient_test_C1_old.Z", 152089, 0x66007dba}, // no block mode
        {"cc_bla.tar.Z", 10240, 0x56665ea8},
        {"patool_t.tar.Z", 10240, 0x826df89a},
        {"patool_t.txt.Z", 2, 0x3224b088},
        {"sc_Tar.tar.Z", 105472, 0xb4fa045b},
        {"test_archive_string_conversion.txt.Z", 363470, 0x282e2d69},
        {"test_compat_uudecode_large.tar.Z", 133632, 0x79db8e22},
        {"test_expand.Z", 27, 0x6e013f80},
        {"test_extract.cpio.Z", 512, 0x8b7a054d},
        {"test_extract.tar.Z", 3072, 0xc0858e01},
        {"test_read_format_raw.data.Z", 4, 0x7e3265a8},
    };
    if (!std::filesystem::exists(corpusPath("compress"))) GTEST_SKIP() << "corpus not present";
    for (const CorpusZ& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<uint8_t> file = fileBytes(corpusPath(std::string("compress/") + c.file));
        auto handle = compressHandleForFile(file);
        std::vector<uint8_t> out;
        EXPECT_EQ(StoCallWithoutExceptions([&] { out = readAllOf(*handle); }), StoNoError);
        EXPECT_EQ(out.size(), c.size);
        EXPECT_EQ(crcOf(out), c.crc);
    }
}

TEST(StoCompressHandle, DecodesEveryWidthOfTheCompressTool)
{
    if (!haveCompressTool()) GTEST_SKIP() << "compress (ncompress) not installed";
    // Text fills the table; the noise after it makes the tool clear the table and start again.
    std::vector<uint8_t> input = mixedInput(300000);
    std::vector<uint8_t> more = textInput(200000);
    input.insert(input.end(), more.begin(), more.end());
    // Nine bits is left out: the tool cannot read back its own nine-bit output either.
    for (int bits = 10; bits <= 16; bits++) {
        SCOPED_TRACE(bits);
        int status = 0;
        std::vector<uint8_t> file = runCommand("compress -c -b " + std::to_string(bits), input, &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(file[2], 0x80 | bits);
        auto handle = compressHandleForFile(file);
        EXPECT_EQ(readAllOf(*handle, 1000), input);
        // Backwards seeks restart the decoder.
        handle->seekToFileOffset(12345);
        uint8_t byte;
        ASSERT_EQ(handle->readAtMost(1, &byte), 1);
        EXPECT_EQ(byte, input[12345]);
    }
}

TEST(StoCompressHandle, RoundTripsHandMadeStreams)
{
    struct Case {
        const char* name;
        LZWVariant variant;
        std::vector<uint8_t> input;
    } cases[] = {
        {"no block mode, 256 is data", compressVariant(12, false), textInput(60000)},
        {"block mode, clears when full",
            [] {
                LZWVariant v = compressVariant(10, true);
                v.clearWhenFull = true;
                v.encoderLimit = 1000;
                return v;
            }(),
            mixedInput(40000)},
        {"full table keeps decoding", compressVariant(9, true), randomInput(20000)},
        {"empty", compressVariant(16, true), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int flags = (c.variant.reserved ? 0x80 : 0) | (31 - __builtin_clz(c.variant.maxEntries));
        std::vector<uint8_t> stream = LZWEncoder(c.variant).encode(c.input, false);
        StoCompressHandle handle(memoryHandle(stream), flags);
        EXPECT_EQ(readAllOf(handle), c.input);
    }
}

TEST(StoCompressHandle, ClearSkipsTheRestOfItsGroupOfEight)
{
    // Twelve literals, then the clear as the 13th code: three 9-bit codes of padding follow it.
    BitWriter w(true);
    for (int i = 0; i < 12; i++)
        w.write('a' + i, 9);
    w.write(256, 9);
    w.write(0x1FF, 27); // padding that would be an invalid code if read
    w.write('z', 9);
    StoCompressHandle handle(memoryHandle(w.bytes()), 0x90);
    EXPECT_EQ(readAllOf(handle),
        std::vector<uint8_t>({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'z'}));
}

TEST(StoCompressHandle, RejectsBadWidthsAndCodes)
{
    BitWriter invalid(true);
    invalid.write('a', 9);
    invalid.write(300, 9); // beyond the next free code (257)
    BitWriter firstTooBig(true);
    firstTooBig.write(257, 9);
    struct Case {
        const char* name;
        int flags;
        std::vector<uint8_t> stream;
        int code;
    } cases[] = {
        {"width 8", 0x88, {0x61, 0x00}, StoIllegalDataError},
        {"width 0", 0x80, {0x61, 0x00}, StoIllegalDataError},
        {"width 17", 0x91, {0x61, 0x00}, StoIllegalDataError},
        {"width 31", 0x9F, {0x61, 0x00}, StoIllegalDataError},
        {"invalid code", 0x90, invalid.bytes(), StoDecrunchError},
        {"first code past the literals", 0x90, firstTooBig.bytes(), StoDecrunchError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoCompressHandle handle(memoryHandle(c.stream), c.flags);
        int code = StoCallWithoutExceptions([&] { readAllOf(handle); });
        EXPECT_EQ(code, c.code);
    }
}

TEST(StoCompressHandle, TruncatedInputEndsOrRaises)
{
    std::vector<uint8_t> input = textInput(50000);
    std::vector<uint8_t> stream = LZWEncoder(compressVariant(16, true)).encode(input, false);
    for (size_t cut : {size_t {1}, size_t {2}, stream.size() / 3, stream.size() - 1}) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> part(stream.begin(), stream.begin() + cut);
        StoCompressHandle handle(memoryHandle(part), 0x90);
        std::vector<uint8_t> out;
        int code = StoCallWithoutExceptions([&] { out = readAllOf(handle); });
        EXPECT_TRUE(code == StoNoError || code == StoInputError) << code;
        if (code == StoNoError) {
            EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
        }
    }
}

// ---- PDF LZW and Zoo ----

TEST(LZWHandle, DecodesThePublishedExample)
{
    // "-----A---B" with early change, as documented for the filter.
    LZWHandle handle(memoryHandle(bytesOf({0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01})), true);
    std::vector<uint8_t> out = readAllOf(handle);
    EXPECT_EQ(std::string(out.begin(), out.end()), "-----A---B");
}

TEST(LZWHandle, SwitchesWidthsAtTheRightCode)
{
    for (bool early : {true, false}) {
        SCOPED_TRACE(early);
        std::vector<uint8_t> input = mixedInput(120000); // fills and clears the table several times
        std::vector<uint8_t> stream = LZWEncoder(pdfVariant(early)).encode(input, true);
        EXPECT_EQ(readAllOf(*std::make_shared<LZWHandle>(memoryHandle(stream), early)), input);
        // The other setting reads the 10-bit codes one code off and fails or differs.
        std::vector<uint8_t> other;
        int code = StoCallWithoutExceptions(
            [&] { other = readAllOf(*std::make_shared<LZWHandle>(memoryHandle(stream), !early)); });
        EXPECT_TRUE(code != StoNoError || other != input);
    }
}

TEST(LZWHandle, RaisesItsOwnExceptionForInvalidCodes)
{
    BitWriter w(false);
    w.write('a', 9);
    w.write(400, 9);
    LZWHandle handle(memoryHandle(w.bytes()), true);
    EXPECT_EQ(raisedName([&] { readAllOf(handle); }), LZWInvalidCodeException);
}

TEST(StoZooMethod1Handle, RoundTripsAndStopsAtTheEndCode)
{
    for (auto input : {textInput(100000), mixedInput(200000), std::vector<uint8_t>()}) {
        std::vector<uint8_t> stream = LZWEncoder(zooVariant()).encode(input, true);
        stream.push_back(0xAA); // anything after the end code is not read
        StoZooMethod1Handle handle(memoryHandle(stream), StoUnknownSize);
        EXPECT_EQ(readAllOf(handle, 777), input);
    }
}

TEST(StoZooMethod1Handle, InvalidOrTruncatedInputRaises)
{
    std::vector<uint8_t> stream = LZWEncoder(zooVariant()).encode(textInput(5000), true);
    stream.resize(stream.size() / 2);
    StoZooMethod1Handle truncated(memoryHandle(stream), StoUnknownSize);
    EXPECT_EQ(StoCallWithoutExceptions([&] { readAllOf(truncated); }), StoInputError);

    BitWriter w(true);
    w.write('a', 9);
    w.write(259, 9);
    StoZooMethod1Handle invalid(memoryHandle(w.bytes()), StoUnknownSize);
    EXPECT_EQ(StoCallWithoutExceptions([&] { readAllOf(invalid); }), StoDecrunchError);
}

// ---- zip members (Shrink, Implode) ----

struct ZipMember {
    std::string name;
    int method;
    int flags;
    uint32_t crc;
    int64_t size;
    std::vector<uint8_t> data;
};

uint32_t le(const std::vector<uint8_t>& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | b.at(at + i);
    return v;
}

// The members of a zip file, found through its central directory, with their raw data.
std::vector<ZipMember> zipMembers(const std::string& path)
{
    std::vector<uint8_t> zip = fileBytes(path);
    size_t end = zip.size() - 22;
    while (end > 0 && le(zip, end, 4) != 0x06054b50)
        end--;
    std::vector<ZipMember> members;
    size_t at = le(zip, end + 16, 4);
    for (uint32_t i = 0, n = le(zip, end + 10, 2); i < n; i++) {
        ZipMember m;
        m.flags = static_cast<int>(le(zip, at + 8, 2));
        m.method = static_cast<int>(le(zip, at + 10, 2));
        m.crc = le(zip, at + 16, 4);
        uint32_t csize = le(zip, at + 20, 4);
        m.size = le(zip, at + 24, 4);
        uint32_t nameLength = le(zip, at + 28, 2);
        m.name.assign(zip.begin() + at + 46, zip.begin() + at + 46 + nameLength);
        size_t local = le(zip, at + 42, 4);
        size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
        m.data.assign(zip.begin() + data, zip.begin() + data + csize);
        members.push_back(std::move(m));
        at += 46 + nameLength + le(zip, at + 30, 2) + le(zip, at + 32, 2);
    }
    return members;
}

std::shared_ptr<StoHandle> zipDecoder(const ZipMember& m)
{
    if (m.method == 1) return std::make_shared<StoZipShrinkHandle>(memoryHandle(m.data), m.size);
    return std::make_shared<StoZipImplodeHandle>(
        memoryHandle(m.data), m.size, (m.flags & 2) != 0, (m.flags & 4) != 0);
}

TEST(ZipLegacyMethods, DecodeMembersOfRealArchives)
{
    const char* files[] = {"zip/cc_SHRUNK.ZIP", "zip/sc_Zip.shrink.zip", "zip/cc_imploding-4Kdict-2trees.zip",
        "zip/cc_imploding-8Kdict-3trees.zip", "zip/cc_lorem-ipsum-implode.zip", "zip/cc_moby-imploded.zip",
        "zip/sc_Zip.implode.zip"};
    if (!std::filesystem::exists(corpusPath("zip"))) GTEST_SKIP() << "corpus not present";
    for (const char* file : files) {
        for (const ZipMember& m : zipMembers(corpusPath(file))) {
            if (m.method != 1 && m.method != 6) continue;
            SCOPED_TRACE(std::string(file) + ": " + m.name);
            auto handle = zipDecoder(m);
            std::vector<uint8_t> out;
            EXPECT_EQ(StoCallWithoutExceptions([&] { out = readAllOf(*handle, 4000); }), StoNoError);
            EXPECT_EQ(static_cast<int64_t>(out.size()), m.size);
            EXPECT_EQ(crcOf(out), m.crc);
        }
    }
}

// Uniform code tables (every literal 8 bits, every length and offset symbol 6 bits), then one
// literal 'a' and a match of length symbol 63 with the extra byte 255 at distance 1.
std::vector<uint8_t> implodeLongMatch(bool literals)
{
    BitWriter w(true);
    if (literals) {
        w.write(15, 8);
        for (int i = 0; i < 16; i++)
            w.write(0xF7, 8);
    }
    for (int table = 0; table < 2; table++) {
        w.write(3, 8);
        for (int i = 0; i < 4; i++)
            w.write(0xF5, 8);
    }
    // Codes are stored complemented and read from their first bit on.
    auto code = [&](uint32_t symbol, int length) {
        for (int i = length - 1; i >= 0; i--)
            w.write(((~symbol) >> i) & 1, 1);
    };
    w.write(1, 1);
    if (literals)
        code('a', 8);
    else
        w.write('a', 8);
    w.write(0, 1);
    w.write(0, literals ? 7 : 6); // low distance bits
    code(0, 6); // high distance bits
    code(63, 6);
    w.write(255, 8);
    return w.bytes();
}

TEST(StoZipImplodeHandle, LongestMatchAndTruncation)
{
    for (bool literals : {true, false}) {
        SCOPED_TRACE(literals);
        std::vector<uint8_t> stream = implodeLongMatch(literals);
        int64_t length = literals ? 322 : 321;
        StoZipImplodeHandle handle(memoryHandle(stream), length, literals, literals);
        EXPECT_EQ(readAllOf(handle, 100), std::vector<uint8_t>(length, 'a'));

        stream.resize(stream.size() - 2);
        StoZipImplodeHandle truncated(memoryHandle(stream), length, literals, literals);
        EXPECT_EQ(StoCallWithoutExceptions([&] { readAllOf(truncated); }), StoInputError);
    }
    // Code lengths adding up to fewer symbols than the table holds.
    StoZipImplodeHandle shortTable(memoryHandle(bytesOf({0, 0xF5, 0, 0})), 10, false, false);
    EXPECT_EQ(StoCallWithoutExceptions([&] { readAllOf(shortTable); }), StoDecrunchError);
}

// ---- Shrink ----

TEST(StoZipShrinkHandle, WidthEscapesUpToThirteenBits)
{
    // Each escape (256, 1) widens the codes; the literals in between use the new width.
    BitWriter ok(true);
    int width = 9;
    std::vector<uint8_t> expected;
    for (; width < 13; width++) {
        ok.write('a' + width, width);
        expected.push_back('a' + width);
        ok.write(256, width);
        ok.write(1, width);
    }
    ok.write('z', 13);
    expected.push_back('z');
    StoZipShrinkHandle handle(memoryHandle(ok.bytes()), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(readAllOf(handle), expected);

    BitWriter tooWide(ok);
    tooWide.write(256, 13);
    tooWide.write(1, 13);
    tooWide.write('y', 14);
    StoZipShrinkHandle failing(memoryHandle(tooWide.bytes()), StoUnknownSize);
    EXPECT_EQ(StoCallWithoutExceptions([&] { readAllOf(failing); }), StoDecrunchError);
}

TEST(StoZipShrinkHandle, PartialClearFreesLeavesForReuse)
{
    // a, b (257 = ab), partial clear (frees the leaf 257), 257 (now being defined: b + b), then
    // 300, which is free and not the code being defined.
    BitWriter w(true);
    for (int32_t code : {0x61, 0x62, 256, 2, 257, 300})
        w.write(code, 9);
    StoZipShrinkHandle handle(memoryHandle(w.bytes()), StoUnknownSize);
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(1);
    int code = StoCallWithoutExceptions([&] {
        while (handle.readAtMost(1, buffer.data()) == 1)
            out.push_back(buffer[0]);
    });
    EXPECT_EQ(code, StoDecrunchError);
    EXPECT_EQ(std::string(out.begin(), out.end()), "abbb");
}

} // namespace
