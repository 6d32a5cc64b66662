// Bzip2 and compress (.Z) files made by the tools: names, concatenated and empty streams, code
// widths, and damaged input that must end in an error rather than a hang or a crash.
#include <gtest/gtest.h>

#include "formats/mainstream/CompressedFileTestSupport.h"
#include "reader/formats/mainstream/StoBzip2Parser.h"
#include "reader/formats/mainstream/StoCompressParser.h"

namespace {

// The plain text of the hello fixture, used as the expected content of the bzip2 and compress
// files made from it.
std::vector<uint8_t> helloText()
{
    return fixtureBytes("gzip/hello.txt");
}

} // namespace

TEST(StoBzip2AndCompressParsers, ReadFilesMadeByTheTools)
{
    // compressedSizeLess is what is subtracted from the file size to get the expected
    // StoCompressedSize. It is 0 for bzip2, where the whole file counts, and 3 for compress, whose
    // three header bytes are excluded (matching the StoDataOffset of 3 below).
    struct Case {
        const char* file;
        const char* format;
        const char* entryName;
        bool isArchive;
        std::vector<uint8_t> contents;
        int64_t compressedSizeLess;
    } cases[] = {
        {"bzip2/hello.txt.bz2", "Bzip2", "hello.txt", false, helloText(), 0},
        {"bzip2/two-streams.bz2", "Bzip2", "two-streams", false,
            joined(helloText(), textBytes("second member\n")), 0},
        {"bzip2/empty.bz2", "Bzip2", "empty", false, {}, 0},
        {"bzip2/backup.tbz2", "Bzip2", "backup.tar", true, {}, 0},
        {"compress/hello.txt.Z", "Compress", "hello.txt", false, helloText(), 3},
        {"compress/logs.tar.Z", "Compress", "logs.tar", true, {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = fixturePath(c.file);
        auto parser = StoArchiveParser::archiveParserForPath(path);
        ASSERT_TRUE(parser);
        EXPECT_EQ(parser->formatName(), c.format);
        int error = -1;
        // Starting from -1 means the assertion below only passes once parseEntries has stored a
        // real code.
        auto entries = parseEntries(*parser, &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(entries.size(), 1u);
        const StoDict& entry = *entries[0];
        EXPECT_EQ(entry.pathForKey(StoFileName)->string(), c.entryName);
        EXPECT_EQ(entry.boolForKey(StoIsArchive), c.isArchive);
        EXPECT_EQ(*entry.stringForKey(StoCompressionName), c.format);
        EXPECT_EQ(entry.int64ForKey(StoCompressedSize),
            static_cast<int64_t>(fileBytes(path).size()) - c.compressedSizeLess);
        // Wrapped archives are only checked for whole 512-byte blocks, not for exact content.
        expectExtracted(*parser, entry, c.isArchive, c.contents);
    }
}

TEST(StoCompressParser, KeepsTheFlagsByte)
{
    auto parser = StoArchiveParser::archiveParserForPath(fixturePath("compress/hello-b9.Z"));
    ASSERT_TRUE(parser);
    auto entries = parseEntries(*parser);
    ASSERT_EQ(entries.size(), 1u);
    // The flags byte is kept whole. Its low five bits give the code width, as the damaged cases
    // below use it: 0x89 → 9, 0x88 → 8, 0x91 → 17.
    EXPECT_EQ(entries[0]->int64ForKey(CompressFlags), 0x89);
    EXPECT_EQ(entries[0]->int64ForKey(StoDataOffset), 3);
}

TEST(StoBzip2AndCompressParsers, Recognition)
{
    // Builds "BZh", one level digit, then the six given bytes. The two six-byte lists are the
    // block and end-of-stream markers the case labels name.
    auto bz = [](const char* level, std::initializer_list<int> magic) {
        std::vector<uint8_t> bytes = textBytes(std::string("BZh") + level);
        for (int b : magic)
            bytes.push_back(static_cast<uint8_t>(b));
        return bytes;
    };
    std::initializer_list<int> block = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    std::initializer_list<int> end = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool bzip2;
        bool compress;
    } cases[] = {
        {"bzip2 block", bz("9", block), true, false},
        {"bzip2 end of stream", bz("1", end), true, false},
        {"bzip2 level 0", bz("0", block), false, false},
        {"bzip2 without a block", bz("9", {0x31, 0x41, 0x59, 0x26, 0x53, 0x58}), false, false},
        {"bzip2 too short", bz("9", {0x31, 0x41}), false, false},
        {"compress", bytesOf({0x1F, 0x9D, 0x90}), false, true},
        {"compress too short", bytesOf({0x1F, 0x9D}), false, false},
    };
    // Each case goes to both parsers, so a file of one kind must also be refused by the other.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoData first(c.bytes);
        // The name "x" has no extension, so each verdict rests on the bytes alone.
        EXPECT_EQ(StoBzip2Parser::recognizeFileWithHandle(memoryHandle(c.bytes), first, "x"), c.bzip2);
        EXPECT_EQ(StoCompressParser::recognizeFileWithHandle(memoryHandle(c.bytes), first, "x"), c.compress);
    }
}

// Parsing reads only the header; damage shows when the entry is read, and reading always ends.
TEST(StoBzip2AndCompressParsers, DamagedDataFailsWhenRead)
{
    std::vector<uint8_t> bz = fixtureBytes("bzip2/hello.txt.bz2");
    std::vector<uint8_t> z = fixtureBytes("compress/hello.txt.Z");
    // Both lambdas take the vector by value and return a changed copy, leaving the fixture intact.
    auto cut = [](std::vector<uint8_t> bytes, size_t length) {
        bytes.resize(length);
        return bytes;
    };
    auto withByte = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    // Ten bytes: "BZh", the level digit and the six-byte block marker, followed in the case below
    // by 300 bytes of 0x55.
    std::vector<uint8_t> bzipHeaderOnly = cut(bz, 10);
    struct Case {
        const char* what;
        const char* name;
        std::vector<uint8_t> file;
        int error;
    } cases[] = {
        {"bzip2 cut short", "a.bz2", cut(bz, bz.size() / 2), StoInputError},
        {"bzip2 header and garbage", "a.bz2", joined(bzipHeaderOnly, std::vector<uint8_t>(300, 0x55)),
            StoDecrunchError},
        {"bzip2 data damaged", "a.bz2", withByte(bz, bz.size() / 2, bz[bz.size() / 2] ^ 0x40),
            StoDecrunchError},
        {"compress width 8", "a.Z", withByte(z, 2, 0x88), StoIllegalDataError},
        {"compress width 17", "a.Z", withByte(z, 2, 0x91), StoIllegalDataError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto parser = parserForBytes(c.file, c.name);
        ASSERT_TRUE(parser);
        int error = -1;
        auto entries = parseEntries(*parser, &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(entries.size(), 1u);
        Extraction out = extractEntry(*parser, *entries[0]);
        EXPECT_EQ(out.error, c.error);
    }
}

TEST(StoBzip2Parser, ZeroPaddingAfterTheLastStreamEndsTheData)
{
    // 512 zero bytes after the second stream must end the data without an error and without
    // changing the checksum verdict.
    std::vector<uint8_t> padded = joined(fixtureBytes("bzip2/two-streams.bz2"), std::vector<uint8_t>(512, 0));
    auto parser = parserForBytes(padded, "padded.bz2");
    ASSERT_TRUE(parser);
    auto entries = parseEntries(*parser);
    ASSERT_EQ(entries.size(), 1u);
    Extraction out = extractEntry(*parser, *entries[0]);
    EXPECT_EQ(out.error, 0);
    EXPECT_TRUE(out.checksumCorrect);
    EXPECT_EQ(out.data, joined(helloText(), textBytes("second member\n")));
}
