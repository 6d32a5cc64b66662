// Gzip files made by the gzip tools: members, names and dates, the self-extracting form, and
// damaged files, which must fail cleanly or report a wrong checksum, never lose good data.
#include <gtest/gtest.h>

#include "formats/mainstream/CompressedFileTestSupport.h"
#include "reader/formats/mainstream/StoGzipParser.h"

namespace {

// Size of the fixed header plus the stored name "hello.txt" and its zero byte.
constexpr size_t helloHeaderSize = 10 + 10;

// The uncompressed text that hello.txt.gz and the first member of two-members.gz decode to.
std::vector<uint8_t> helloText()
{
    return fixtureBytes("gzip/hello.txt");
}
std::vector<uint8_t> helloGzip()
{
    return fixtureBytes("gzip/hello.txt.gz");
}

} // namespace

TEST(StoGzipParser, ReadsFilesMadeByTheTools)
{
    // The expected content of hello-sfx.sh's entry.
    std::vector<uint8_t> script = textBytes("#!/bin/sh\necho hello from a script\n");
    struct Case {
        const char* file;
        const char* format;
        const char* entryName;
        bool isArchive;
        std::vector<uint8_t> contents;
    } cases[] = {
        {"hello.txt.gz", "Gzip", "hello.txt", false, helloText()},
        {"two-members.gz", "Gzip", "two-members", false, joined(helloText(), textBytes("second member\n"))},
        {"archive.tgz", "Gzip", "archive.tar", true, {}},
        {"hello-sfx.sh", "Gzip (Self-extracting)", "hello-sfx", false, script},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = fixturePath(std::string("gzip/") + c.file);
        auto parser = StoArchiveParser::archiveParserForPath(path);
        ASSERT_TRUE(parser);
        EXPECT_EQ(parser->formatName(), c.format);
        int error = -1;
        auto entries = parseEntries(*parser, &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(entries.size(), 1u);
        const StoDict& entry = *entries[0];
        EXPECT_EQ(entry.pathForKey(StoFileName)->string(), c.entryName);
        EXPECT_EQ(entry.boolForKey(StoIsArchive), c.isArchive);
        // The compressed size is the whole file, which for the self-extracting form includes the
        // script. No uncompressed size is recorded at all.
        EXPECT_EQ(entry.int64ForKey(StoCompressedSize), static_cast<int64_t>(fileBytes(path).size()));
        EXPECT_FALSE(entry.contains(StoFileSize));
        expectExtracted(*parser, entry, c.isArchive, c.contents);
    }
}

TEST(StoGzipParser, EntryKeepsTheHeaderFields)
{
    auto parser = StoArchiveParser::archiveParserForPath(fixturePath("gzip/hello.txt.gz"));
    ASSERT_TRUE(parser);
    auto entries = parseEntries(*parser);
    ASSERT_EQ(entries.size(), 1u);
    const StoDict& entry = *entries[0];
    EXPECT_EQ(entry.StoStringForKey(GzipFilename)->string(), "hello.txt");
    EXPECT_EQ(entry.dateForKey(StoLastModificationDate)->timeIntervalSince1970(), 1614834367);
    EXPECT_EQ(*entry.stringForKey(StoCompressionName), "Deflate");
    EXPECT_EQ(entry.uint64ForKey(GzipExtraFlags), 2u); // best compression
    EXPECT_EQ(entry.uint64ForKey(GzipOS), 3u); // Unix
    EXPECT_FALSE(entry.contains(StoComment));
}

TEST(StoGzipParser, SkipsEveryOptionalHeaderField)
{
    // Add an extra field, a comment and a header CRC around the stored name.
    std::vector<uint8_t> gz = helloGzip();
    // Copies the 10 fixed header bytes and sets the FEXTRA, FCOMMENT and FHCRC flags in byte 3
    // alongside the name flag already there.
    std::vector<uint8_t> rebuilt(gz.begin(), gz.begin() + 10);
    rebuilt[3] |= 0x04 | 0x10 | 0x02;
    // The extra-field length, 4 as two little-endian bytes, followed by those four bytes.
    for (int b : {4, 0, int('A'), int('B'), 2, 0})
        rebuilt.push_back(static_cast<uint8_t>(b));
    // The stored name "hello.txt" and its zero byte come next, as gzip orders the optional fields.
    rebuilt.insert(rebuilt.end(), gz.begin() + 10, gz.begin() + helloHeaderSize);
    for (char ch : std::string("a comment"))
        rebuilt.push_back(static_cast<uint8_t>(ch));
    // The comment's terminating zero, then two header-CRC bytes that are fixed rather than
    // computed from the header. The test still expects the file to parse and read.
    for (int b : {0, 0x12, 0x34})
        rebuilt.push_back(static_cast<uint8_t>(b));
    // Then the Deflate data and trailer, unchanged.
    rebuilt.insert(rebuilt.end(), gz.begin() + helloHeaderSize, gz.end());

    auto parser = parserForBytes(rebuilt, "hello.txt.gz");
    ASSERT_TRUE(parser);
    auto entries = parseEntries(*parser);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->StoStringForKey(StoComment)->string(), "a comment");
    EXPECT_EQ(entries[0]->StoStringForKey(GzipFilename)->string(), "hello.txt");
    Extraction out = extractEntry(*parser, *entries[0]);
    EXPECT_EQ(out.error, 0);
    EXPECT_TRUE(out.checksumCorrect);
    EXPECT_EQ(out.data, helloText());
}

TEST(StoGzipParser, ATimeOfZeroGivesNoDate)
{
    std::vector<uint8_t> gz = helloGzip();
    // Bytes 4 to 7 hold the header's modification time; zero there must yield no date at all.
    std::fill(gz.begin() + 4, gz.begin() + 8, 0);
    auto parser = parserForBytes(gz, "hello.txt.gz");
    auto entries = parseEntries(*parser);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0]->contains(StoLastModificationDate));
}

TEST(StoGzipParser, EntryNameComesFromTheArchiveName)
{
    struct Case {
        const char* archiveName;
        const char* entryName;
        bool isArchive;
    } cases[] = {
        {"archive.tgz", "archive.tar", true},
        {"x.cpgz", "x.cpio", true},
        {"disk.ADZ", "disk.adf", false},
        {"logs.TAR.gz", "logs.TAR", true},
        {"files.pax.gz", "files.pax", true},
        {"data.gz", "data", false},
        {"noextension", "noextension", false},
    };
    // Every case uses the same bytes, whose stored name is "hello.txt". The entry name comes from
    // the archive name instead: .tgz → .tar, .cpgz → .cpio, .ADZ → .adf (not an archive), a name's
    // case is kept, and a name without extension stays as it is.
    std::vector<uint8_t> gz = helloGzip();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archiveName);
        auto parser = parserForBytes(gz, c.archiveName);
        ASSERT_TRUE(parser);
        auto entries = parseEntries(*parser);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]->pathForKey(StoFileName)->string(), c.entryName);
        EXPECT_EQ(entries[0]->boolForKey(StoIsArchive), c.isArchive);
    }
}

TEST(StoGzipParser, RecognisesTheThreeMagics)
{
    struct Case {
        std::vector<uint8_t> bytes;
        bool recognized;
    } cases[] = {
        {bytesOf({0x1F, 0x8B, 8}), true},
        {bytesOf({0x1F, 0x9E, 8}), true},
        {bytesOf({0x1F, 0xA1, 0x33}), true},
        {bytesOf({0x1F, 0x8B, 7}), false},
        {bytesOf({0x1F, 0x9E, 0}), false},
        {bytesOf({0x1F, 0x8B}), false},
        {bytesOf({0x1E, 0x8B, 8}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StoGzipParser::recognizeFileWithHandle(memoryHandle(c.bytes), StoData(c.bytes), "x.gz"),
            c.recognized)
            << testing::PrintToString(c.bytes);
    }
}

TEST(StoGzipParser, AMethodOtherThanDeflateIsIllegalData)
{
    std::vector<uint8_t> gz = helloGzip();
    gz[1] = 0xA1;
    gz[2] = 7;
    auto parser = parserForBytes(gz, "x.gz");
    ASSERT_TRUE(parser);
    int error = -1;
    parseEntries(*parser, &error);
    EXPECT_EQ(error, StoIllegalDataError);
}

// Damage to files of one or two members: what reading yields, the error and the checksum verdict.
TEST(StoGzipHandle, DamagedFilesFailCleanlyAndKeepGoodData)
{
    std::vector<uint8_t> one = helloGzip();
    std::vector<uint8_t> two = fixtureBytes("gzip/two-members.gz");
    std::vector<uint8_t> text = helloText();
    std::vector<uint8_t> both = joined(text, textBytes("second member\n"));
    // Flips the low bit of the byte fromEnd bytes before the end. At 8 that is the first byte of
    // the trailer's CRC.
    auto flipped = [](std::vector<uint8_t> bytes, size_t fromEnd) {
        bytes[bytes.size() - fromEnd] ^= 0x01;
        return bytes;
    };
    auto cut = [](std::vector<uint8_t> bytes, size_t length) {
        bytes.resize(length);
        return bytes;
    };
    std::vector<uint8_t> secondMemberWithBadMethod = two;
    // The test takes the first member of two-members.gz to be exactly as long as hello.txt.gz.
    // one.size() is then where the second member starts, and + 2 is that member's method byte.
    secondMemberWithBadMethod[one.size() + 2] = 9;
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::vector<uint8_t> contents;
        int error;
        bool checksumCorrect;
    } cases[] = {
        {"CRC of the only member", flipped(one, 8), text, 0, false},
        {"CRC of the first of two members", flipped(two, two.size() - one.size() + 8), both, 0, false},
        {"CRC of the second member", flipped(two, 8), both, 0, false},
        {"zero padding after the last member", joined(two, std::vector<uint8_t>(512, 0)), both, 0, true},
        {"short garbage after the last member", joined(one, textBytes("abc")), text, 0, true},
        {"a second header with another method", secondMemberWithBadMethod, text, 0, true},
        {"a lone byte that is no magic after the last member", joined(one, bytesOf({0x1E})), text, 0, true},
        {"a magic with another method, cut", joined(one, bytesOf({0x1F, 0x8B, 7, 0})), text, 0, true},
        {"second member cut after its first byte", cut(two, one.size() + 1), {}, StoInputError, false},
        {"second member cut after its magic", cut(two, one.size() + 2), {}, StoInputError, false},
        {"second member cut after its method", cut(two, one.size() + 3), {}, StoInputError, false},
        {"second member cut before its last header byte", cut(two, one.size() + 9), {}, StoInputError, false},
        {"an old-magic member cut", joined(one, bytesOf({0x1F, 0x9E, 8, 0})), {}, StoInputError, false},
        {"a plain-magic member cut", joined(one, bytesOf({0x1F, 0xA1, 8, 0, 0})), {}, StoInputError, false},
        {"trailer cut short", cut(one, one.size() - 5), text, 0, false},
        {"trailer missing", cut(one, one.size() - 8), text, 0, false},
        {"Deflate data cut short", cut(one, one.size() / 2), {}, StoInputError, false},
        {"header cut short", cut(one, 12), {}, StoInputError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto parser = parserForBytes(c.file, "x.gz");
        ASSERT_TRUE(parser);
        auto entries = parseEntries(*parser);
        // A file that yields no entry at all must be one of the cases expecting an error.
        if (entries.empty()) {
            EXPECT_NE(c.error, 0);
            continue;
        }
        Extraction out = extractEntry(*parser, *entries[0]);
        EXPECT_EQ(out.error, c.error);
        // Content and verdict are compared only when reading succeeded.
        if (c.error == 0) {
            EXPECT_EQ(out.data, c.contents);
            EXPECT_EQ(out.checksumCorrect, c.checksumCorrect);
        }
    }
}

TEST(StoGzipHandle, ChecksumIsOnlyRightOnceEverythingWasRead)
{
    std::vector<uint8_t> both = joined(helloText(), textBytes("second member\n"));
    auto handle = std::make_shared<StoGzipHandle>(memoryHandle(fixtureBytes("gzip/two-members.gz")));
    EXPECT_TRUE(handle->hasChecksum());
    // The handle claims a checksum from the start, but it reads as correct only after both members
    // were read to the end; 100 bytes are not enough.
    EXPECT_FALSE(handle->isChecksumCorrect());
    std::vector<uint8_t> start(100);
    handle->readBytes(100, start.data());
    EXPECT_FALSE(handle->isChecksumCorrect());
    handle->readAndDiscardAtMost(StoUnknownSize);
    EXPECT_TRUE(handle->isChecksumCorrect());

    // Going back restarts from the first member and reproduces the same data.
    handle->seekToFileOffset(50);
    // Offset 50 of the joined text of both members: all bytes from there to the end must match,
    // and the verdict stays correct.
    EXPECT_EQ(handle->remainingFileContents().bytes(), std::vector<uint8_t>(both.begin() + 50, both.end()));
    EXPECT_TRUE(handle->isChecksumCorrect());
}

TEST(StoGzipSFXParser, FindsGzipDataBehindAScript)
{
    std::vector<uint8_t> script = textBytes("#!/bin/sh\n");
    // A 100-byte script: "#!/bin/sh\n", '#' padding, and a final newline, so the gzip data starts
    // at offset 100.
    script.resize(100, '#');
    script.back() = '\n';
    std::vector<uint8_t> file = joined(script, helloGzip());
    auto parser = parserForBytes(file, "installer.sh");
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->formatName(), "Gzip (Self-extracting)");
    EXPECT_EQ(parser->properties().int64ForKey(GzipSFXOffset), 100);
    auto entries = parseEntries(*parser);
    ASSERT_EQ(entries.size(), 1u);
    // The compressed size covers the whole file, script included.
    EXPECT_EQ(entries[0]->int64ForKey(StoCompressedSize), static_cast<int64_t>(file.size()));
    EXPECT_EQ(entries[0]->StoStringForKey(GzipFilename)->string(), "hello.txt");
    Extraction out = extractEntry(*parser, *entries[0]);
    EXPECT_EQ(out.error, 0);
    EXPECT_TRUE(out.checksumCorrect);
    EXPECT_EQ(out.data, helloText());

    // Gzip data past the first 5000 bytes, or a file that is no script, is not taken.
    std::vector<uint8_t> longScript = textBytes("#!/bin/sh\n");
    // The gzip data now starts at offset 5000 and is refused, while at offset 100 it was taken.
    longScript.resize(5000, '#');
    EXPECT_EQ(parserForBytes(joined(longScript, helloGzip()), "late.sh"), nullptr);
    // The text starts with '#' but not with "#!". A null result means no other format takes the
    // file either.
    std::vector<uint8_t> noScript = joined(textBytes("# not a script\n"), helloGzip());
    EXPECT_EQ(parserForBytes(noScript, "plain.txt"), nullptr);
}
