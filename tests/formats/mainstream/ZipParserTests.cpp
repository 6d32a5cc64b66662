// Zips made by the real tools must extract with the right contents and verdicts; damaged and
// lying directories must fail cleanly or keep the good entries; the held-back empty entry,
// the walk without a directory and the Mac companions must behave as users expect.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "formats/mainstream/ZipTestSupport.h"
#include "reader/core/StoSimpleUnarchiver.h"
#include "reader/formats/mainstream/StoZipVariantParsers.h"

namespace fs = std::filesystem;

namespace {

// The expected contents of "dir/numbers.txt" and of "-" in the fixtures: the lines "1" to "3000",
// each ending in a newline.
std::string numbersText()
{
    std::string text;
    for (int i = 1; i <= 3000; i++)
        text += std::to_string(i) + "\n";
    return text;
}

// Name -> contents of every file entry, with each entry's error and checksum verdict checked.
std::map<std::string, std::string> readAll(StoArchiveParser& parser, int expectedError = 0)
{
    // Keyed by path string, so a later entry with the same name replaces an earlier one; directory
    // entries are skipped and never read.
    std::map<std::string, std::string> files;
    for (const auto& entry : parseZipEntries(parser)) {
        if (entry->boolForKey(StoIsDirectory)) continue;
        std::string name = entry->pathForKey(StoFileName)->string();
        ZipReadResult result = readZipEntry(parser, *entry);
        EXPECT_EQ(result.error, expectedError) << name;
        // A failing entry is left out of the map, so with a wrong password the map ends up empty;
        // the checksum verdict is checked only when the read worked.
        if (result.error) continue;
        EXPECT_TRUE(result.checksumCorrect) << name;
        files[name] = std::string(result.data.begin(), result.data.end());
    }
    return files;
}

} // namespace

TEST(ZipParser, ExtractsArchivesOfTheRealTools)
{
    struct Case {
        const char* file;
        const char* format;
        const char* password;
        const char* method;
    } cases[] = {
        {"infozip.zip", "Zip", nullptr, "Deflate"},
        {"traditional.zip", "Zip", "secret", "Deflate"},
        {"zip64.zip", "Zip", nullptr, "Deflate"},
        {"deflate64.zip", "Zip", nullptr, "Deflate64"},
        {"bzip2.zip", "Zip", nullptr, "Bzip2"},
        {"aes128.zip", "Zip", "secret", nullptr},
        {"aes192.zip", "Zip", "secret", nullptr},
        {"aes256.zip", "Zip", "secret", nullptr},
        {"zipcrypto.zip", "Zip", "secret", "Deflate"},
        {"sfx.exe", "Self-extracting Zip", nullptr, "Deflate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto parser = StoArchiveParser::archiveParserForPath(zipFixturePath(c.file));
        ASSERT_TRUE(parser);
        // The self-extractor is recognised under its own format name, yet must yield the same
        // files as the plain archives.
        EXPECT_EQ(parser->formatName(), c.format);
        // The password is set before any entry is read; archives without one are read as they are.
        if (c.password) parser->setPassword(std::string(c.password));
        auto files = readAll(*parser);
        // operator[] inserts an empty string for a missing name, so a lost entry shows as a
        // mismatch rather than a crash.
        EXPECT_EQ(files["hello.txt"], "hello world\n");
        EXPECT_EQ(files["dir/numbers.txt"], numbersText());
    }
}

TEST(ZipParser, WrongPasswordFailsEachEncryptedEntry)
{
    // Each fixture here holds encrypted entries; with "wrong" every read must report
    // StoPasswordError, and readAll then keeps none of them.
    for (const char* file : {"traditional.zip", "aes256.zip", "zipcrypto.zip"}) {
        SCOPED_TRACE(file);
        auto parser = StoArchiveParser::archiveParserForPath(zipFixturePath(file));
        ASSERT_TRUE(parser);
        parser->setPassword(std::string("wrong"));
        auto files = readAll(*parser, StoPasswordError);
        EXPECT_TRUE(files.empty());
    }
}

TEST(ZipParser, KeepsHeaderFieldsAndExtraFields)
{
    auto parser = StoArchiveParser::archiveParserForPath(zipFixturePath("infozip.zip"));
    ASSERT_TRUE(parser);
    std::map<std::string, std::shared_ptr<StoDict>> byName;
    for (const auto& entry : parseZipEntries(*parser))
        byName[entry->pathForKey(StoFileName)->string()] = entry;
    ASSERT_TRUE(byName.count("hello.txt"));
    const StoDict& hello = *byName["hello.txt"];
    // The host comes from the high byte of the central header's version-made-by.
    EXPECT_EQ(*hello.stringForKey(ZipOSName), "Unix");
    EXPECT_EQ(hello.int64ForKey(ZipCompressionMethod), 0); // too short to deflate
    // Masking with 0777 compares the permission bits alone; value_or(0) makes a missing value fail
    // the check instead of throwing.
    EXPECT_EQ(hello.int64ForKey(StoPosixPermissions).value_or(0) & 0777, 0644);
    // The extended timestamp replaces the local MS-DOS time.
    EXPECT_EQ(hello.dateForKey(StoLastModificationDate)->timeIntervalSince1970(), 1614834368);
    EXPECT_TRUE(hello.contains(StoPosixUser));
    // byName["dir"] inserts a null pointer when the name is missing, so the first check guards the
    // dereference.
    EXPECT_TRUE(byName["dir"] && byName["dir"]->boolForKey(StoIsDirectory));
}

TEST(ZipParser, ReadsDescriptorsSplitArchivesAndWalksWithoutDirectory)
{
    auto stream = StoArchiveParser::archiveParserForPath(zipFixturePath("descriptor.zip"));
    ASSERT_TRUE(stream);
    // The entry named "-" has sizes known only from its data descriptor and must still decode to
    // the numbers text.
    EXPECT_EQ(readAll(*stream)["-"], numbersText());

    auto split = StoArchiveParser::archiveParserForPath(zipFixturePath("split.zip"));
    ASSERT_TRUE(split);
    auto files = readAll(*split);
    // The pieces of the split fixture are read as one archive; the 70000-byte file must come back
    // whole.
    EXPECT_EQ(files["big.bin"].size(), 70000u);

    // The local headers alone, data descriptors included.
    std::vector<uint8_t> bytes = readFileBytes(zipFixturePath("descriptor.zip"));
    // The loop keeps the last offset of the central header signature; cutting there leaves no end
    // record, so the parser has to walk the local headers and their descriptors.
    size_t central = 0;
    for (size_t i = 0; i + 4 <= bytes.size(); i++)
        if (bytes[i] == 'P' && bytes[i + 1] == 'K' && bytes[i + 2] == 1 && bytes[i + 3] == 2) central = i;
    bytes.resize(central);
    auto walked = zipParserForBytes(bytes, "walked.zip");
    EXPECT_EQ(readAll(*walked)["-"], numbersText());
}

TEST(ZipParser, WalkCutInsideAnEntryWithoutItsDescriptorKeepsTheEntriesBefore)
{
    // Flag 0x08 promises a data descriptor that the builder never writes, and build(false) drops
    // the directory, so the walk runs off the end inside "cut.txt".
    ZipTestEntry kept {bytesOfText("kept.txt"), bytesOfText("kept"), 3};
    ZipTestEntry cut {bytesOfText("cut.txt"), bytesOfText("no descriptor follows"), 3, 0x08};
    struct Case {
        std::vector<ZipTestEntry> entries;
        int error;
        size_t found;
    } cases[] = {{{kept, cut}, 0, 1}, {{cut}, StoIllegalDataError, 0}};
    for (const Case& c : cases) {
        ZipTestBuilder builder;
        for (const ZipTestEntry& entry : c.entries)
            builder.add(entry);
        auto parser = zipParserForBytes(builder.build(false), "cut.zip");
        int error = -1;
        auto entries = parseZipEntries(*parser, &error);
        EXPECT_EQ(error, c.error);
        ASSERT_EQ(entries.size(), c.found);
        EXPECT_EQ(parser->properties().boolForKey(StoIsCorrupted), c.found > 0);
    }
}

TEST(ZipParser, EmptyEntryBecomesDirectoryOnlyWhenSomethingIsInside)
{
    ZipTestBuilder builder;
    // Empty data and a name without a trailing "/": whether such an entry is a directory depends
    // on the entries after it.
    builder.add({bytesOfText("a"), {}, 3, 0, 0, {}, {}});
    builder.add({bytesOfText("a/b"), bytesOfText("x"), 3, 0, 0, {}, {}});
    builder.add({bytesOfText("c"), {}, 3, 0, 0, {}, {}});
    builder.add({bytesOfText("cd"), bytesOfText("y"), 3, 0, 0, {}, {}});
    builder.add({bytesOfText("last"), {}, 3, 0, 0, {}, {}});
    // The archive comment in the end record must reach the parser's properties as well.
    auto parser = zipParserForBytes(builder.build(true, "archive comment"), "held.zip");
    auto entries = parseZipEntries(*parser);
    ASSERT_EQ(entries.size(), 5u);
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& e : entries)
        seen.emplace_back(e->pathForKey(StoFileName)->string(), e->boolForKey(StoIsDirectory));
    // "a" has a child "a/b" and becomes a directory; "c" is only a string prefix of "cd", not its
    // parent, and "last" has nothing after it, so both stay empty files, reported in their
    // original order.
    std::vector<std::pair<std::string, bool>> expected
        = {{"a", true}, {"a/b", false}, {"c", false}, {"cd", false}, {"last", false}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(parser->properties().StoStringForKey(StoComment)->string(), "archive comment");
}

TEST(ZipParser, EntryWithoutNameIsNamedAfterTheArchive)
{
    // An empty name vector: the entry has no name in either header.
    ZipTestEntry unnamed {{}, bytesOfText("no name\n"), 3};
    ZipTestEntry named {bytesOfText("b.txt"), bytesOfText("bee\n"), 3};
    struct Case {
        const char* archive;
        std::vector<ZipTestEntry> entries;
        bool centralDirectory;
        std::map<std::string, std::string> extracted;
    } cases[] = {
        {"lone.zip", {unnamed}, true, {{"lone", "no name\n"}}},
        {"lone.zip", {unnamed}, false, {{"lone", "no name\n"}}},
        {"backup.tar.zip", {unnamed}, true, {{"backup.tar", "no name\n"}}},
        {"pair.zip", {unnamed, named}, true, {{"pair/pair", "no name\n"}, {"pair/b.txt", "bee\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + (c.centralDirectory ? "" : " without directory"));
        ZipTestBuilder builder;
        for (const ZipTestEntry& entry : c.entries)
            builder.add(entry);
        // Each case writes its archive and extracts into its own TemporaryFolder, so files from
        // one case cannot show up in the next map.
        TemporaryFolder folder;
        auto unarchiver = StoSimpleUnarchiver::simpleUnarchiverForPath(
            folder.write(c.archive, builder.build(c.centralDirectory)));
        ASSERT_TRUE(unarchiver);
        fs::path dest = folder.path() / "dest";
        // The destination is set before parse and unarchive, which run in that order.
        unarchiver->setDestination(dest.string());
        ASSERT_EQ(unarchiver->parse(), 0);
        EXPECT_EQ(unarchiver->unarchive(), 0);
        ASSERT_TRUE(fs::is_directory(dest));
        std::map<std::string, std::string> extracted;
        // Only regular files are gathered, keyed by path relative to dest, so folders appear only
        // through the file paths.
        for (const auto& entry : fs::recursive_directory_iterator(dest)) {
            if (!entry.is_regular_file()) continue;
            std::vector<uint8_t> bytes = readFileBytes(entry.path().string());
            extracted[entry.path().lexically_relative(dest).string()]
                = std::string(bytes.begin(), bytes.end());
        }
        EXPECT_EQ(extracted, c.extracted);
    }
}

TEST(ZipParser, LyingDirectoriesFailCleanlyOrKeepTheGoodEntries)
{
    ZipTestBuilder builder;
    builder.add({bytesOfText("one.txt"), bytesOfText("first"), 3, 0, 0, {}, {}});
    builder.add({bytesOfText("two.txt"), bytesOfText("second"), 3, 0, 0, {}, {}});
    const std::vector<uint8_t> good = builder.build();
    // 22 is the size of the end record with an empty comment, so end is where it starts; end + 10,
    // + 12 and + 16 hold its total entry count, directory size and directory offset.
    size_t end = good.size() - 22;
    // Copies the good archive and overwrites bytes at one position, so each case damages a single
    // field of an otherwise valid archive.
    auto patched = [&](size_t at, std::vector<uint8_t> value) {
        std::vector<uint8_t> bytes = good;
        std::copy(value.begin(), value.end(), bytes.begin() + long(at));
        return bytes;
    };
    // The directory offset as written; within a central header, +20 and +24 hold the sizes, +30
    // and +32 the extra and comment lengths, and +42 the local header offset, which the cases
    // patch.
    size_t central = ZipTestBuilder::littleEndianAt(good, end + 16);
    // The second local header follows the first: 30 header bytes, 7 for "one.txt" and 5 for
    // "first", giving 42.
    size_t secondLocal = 30 + 7 + 5;
    // A central header is 46 bytes plus its name, so the second one starts 53 bytes into the
    // directory.
    size_t secondCentral = central + 46 + 7;
    // 100 junk bytes in front shift every real position by 100 while the stored offsets stay as
    // they were.
    std::vector<uint8_t> prefixed(100, 'x');
    prefixed.insert(prefixed.end(), good.begin(), good.end());
    // A writer that counted no data descriptor: only the headers after it are moved.
    std::vector<uint8_t> uncounted = good;
    // A 16-byte descriptor: signature, a zero CRC and two sizes of 5.
    std::vector<uint8_t> descriptor = bytesOf({'P', 'K', 7, 8, 0, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0});
    // Inserted before the second local header, it moves that header and the directory 16 bytes
    // past what the stored offsets say; dropping the first 20 bytes for trailing cuts into the
    // first local header.
    uncounted.insert(uncounted.begin() + long(secondLocal), descriptor.begin(), descriptor.end());
    // The last piece of an archive split at an arbitrary byte: the first entry began before it.
    std::vector<uint8_t> trailing(good.begin() + 20, good.end());
    // error 0 asks for success, any other value for some failure; entries is the count reported
    // and corrupted the expected StoIsCorrupted property.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int error;
        size_t entries;
        bool corrupted;
    } cases[] = {
        {"count too large", patched(end + 10, bytesOf({0xFF, 0xFF})), 0, 2, true},
        // A wrong offset alone is made good by the size: the directory ends at the end record.
        {"directory offset past the end", patched(end + 16, bytesOf({0xFF, 0xFF, 0xFF, 0x7F})), 0, 2, false},
        {"directory offset and size past the end",
            patched(end + 12, bytesOf({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F})), StoInputError, 0, false},
        {"directory offset and size into data", patched(end + 12, bytesOf({1, 0, 0, 0, 0, 0, 0, 0})),
            StoIllegalDataError, 0, false},
        {"data in front, offsets not adjusted", prefixed, 0, 2, false},
        {"a descriptor left out of the offsets", uncounted, 0, 2, false},
        {"the trailing piece of a split archive", trailing, StoIllegalDataError, 0, false},
        {"first header's extra field past the end", patched(central + 30, bytesOf({0xFF, 0xFF})),
            StoIllegalDataError, 0, false},
        {"second header's extra field past the end", patched(secondCentral + 30, bytesOf({0xFF, 0xFF})), 0, 1,
            true},
        {"second header's comment past the end", patched(secondCentral + 32, bytesOf({0xFF, 0xFF})), 0, 1,
            true},
        {"local offset past the end", patched(central + 46 + 7 + 42, bytesOf({0xFF, 0xFF, 0xFF, 0x0F})), 0, 1,
            true},
        {"local header overwritten", patched(secondLocal, bytesOf({'X', 'X', 'X', 'X'})), 0, 1, true},
        {"huge sizes", patched(central + 20, bytesOf({0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF})), 0, 2,
            false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto parser = zipParserForBytes(c.bytes, "lies.zip");
        int error = -1;
        auto entries = parseZipEntries(*parser, &error);
        // Only success is matched exactly; for failures any non-zero code passes.
        if (c.error == 0) {
            EXPECT_EQ(error, 0);
        } else {
            EXPECT_NE(error, 0);
        }
        EXPECT_EQ(entries.size(), c.entries);
        EXPECT_EQ(parser->properties().boolForKey(StoIsCorrupted), c.corrupted);
        // The read results are discarded: what is checked is that every read returns, whatever its
        // error.
        for (const auto& entry : entries)
            readZipEntry(*parser, *entry); // must not crash or allocate the lie
    }
}

TEST(ZipParser, MacCompanionsMergeIntoTheirFiles)
{
    // An AppleDouble file with Finder information (type TEXT, creator ttxt) and a resource fork.
    std::vector<uint8_t> fork = bytesOfText("resource fork bytes");
    // The first eight bytes are taken as given and padded with zeros to 24, followed by a 16-bit
    // count of two entries.
    std::vector<uint8_t> ad = bytesOf({0, 5, 0x16, 7, 0, 2, 0, 0});
    ad.resize(24, 0);
    // Appends a 32-bit value high byte first, the order in which the AppleDouble fields are
    // written here.
    auto put32be = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            ad.push_back(uint8_t(v >> s));
    };
    ad.push_back(0);
    ad.push_back(2);
    // Each entry is an id, an offset and a length: the 32 bytes at 26 + 24 = 50, past the 26-byte
    // header and two 12-byte entries, then the fork right after them at 82.
    put32be(9);
    put32be(26 + 24);
    put32be(32);
    put32be(2);
    put32be(26 + 24 + 32);
    put32be(uint32_t(fork.size()));
    std::vector<uint8_t> finder = bytesOfText("TEXTttxt");
    // Type and creator fill the first eight of the 32 bytes; the rest stay zero.
    finder.resize(32, 0);
    ad.insert(ad.end(), finder.begin(), finder.end());
    ad.insert(ad.end(), fork.begin(), fork.end());

    ZipTestBuilder builder;
    builder.add({bytesOfText("note.txt"), bytesOfText("data fork"), 3, 0, 0, {}, {}});
    // The "__MACOSX/" folder and the "._" companion must not be reported as entries of their own,
    // leaving two.
    builder.add({bytesOfText("__MACOSX/"), {}, 3, 0, 0, {}, {}});
    builder.add({bytesOfText("__MACOSX/._note.txt"), ad, 3, 0, 0, {}, {}});
    auto parser = zipParserForBytes(builder.build(), "mac.zip");
    auto entries = parseZipEntries(*parser);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0]->boolForKey(StoIsResourceFork));
    // The second entry is the companion merged in: named after "note.txt", flagged as a resource
    // fork, and reading it gives the fork bytes alone.
    const StoDict& merged = *entries[1];
    EXPECT_EQ(merged.pathForKey(StoFileName)->string(), "note.txt");
    EXPECT_TRUE(merged.boolForKey(StoIsResourceFork));
    ZipReadResult result = readZipEntry(*parser, merged);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.data, fork);
    // The Finder information comes from the parser, not from the entry's data.
    auto info = parser->finderInfoForDictionary(merged);
    ASSERT_TRUE(info);
    EXPECT_EQ(std::string(info->begin(), info->begin() + 8), "TEXTttxt");
}

TEST(ZipParser, TrailingPieceOfASplitArchiveAloneIsNoArchive)
{
    // A directory listing an entry of the piece before one that began in an earlier piece.
    ZipTestBuilder builder;
    // 300 bytes make the first local header and data 30 + 7 + 300 = 337 long, so cutting 200 bytes
    // below leaves "one.txt" without its header while "two.txt" stays whole.
    builder.add({bytesOfText("one.txt"), std::vector<uint8_t>(300, 'a'), 3});
    builder.add({bytesOfText("two.txt"), bytesOfText("second"), 3});
    std::vector<uint8_t> whole = builder.build();
    // A central header here is 46 + 7 = 53 bytes; the rotate swaps the two, so the directory lists
    // "two.txt" first.
    size_t central = ZipTestBuilder::littleEndianAt(whole, whole.size() - 22 + 16);
    std::rotate(whole.begin() + long(central), whole.begin() + long(central + 53),
        whole.begin() + long(central + 106));
    // The stored offsets are now 200 too high for these bytes; unlike the prefixed case above,
    // this one must be refused.
    std::vector<uint8_t> reordered(whole.begin() + 200, whole.end());

    struct Case {
        const char* what;
        std::shared_ptr<StoArchiveParser> parser;
    } cases[] = {
        // Cut from a zip by a splitting tool: its directory is whole, its first entry is not.
        {"trailing.zip.002", StoArchiveParser::archiveParserForPath(zipFixturePath("trailing.zip.002"))},
        {"directory in another order", zipParserForBytes(reordered, "reordered.zip.002")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.parser);
        int error = 0;
        auto entries = parseZipEntries(*c.parser, &error);
        // Both must fail with no entry reported.
        EXPECT_NE(error, 0);
        EXPECT_TRUE(entries.empty());
    }
}

TEST(ZipVariants, RecognitionEdges)
{
    // A 64-byte stub starting with "MZ", with a local file header directly after it.
    std::vector<uint8_t> exe = bytesOf({'M', 'Z'});
    exe.resize(64, 0);
    std::vector<uint8_t> header = bytesOf({'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0});
    std::vector<uint8_t> plausible = exe;
    plausible.insert(plausible.end(), header.begin(), header.end());
    std::vector<uint8_t> version45 = plausible;
    // Byte 4 of the local header is the version needed; 20 is recognised, 45 is not.
    version45[64 + 4] = 45;
    EXPECT_TRUE(StoZipSFXParser::recognizeFileWithHandle(nullptr, StoData(plausible), "a.exe"));
    EXPECT_FALSE(StoZipSFXParser::recognizeFileWithHandle(nullptr, StoData(version45), "a.exe"));

    std::string text = "WinZip(R) Self-Extractor";
    // At 2 the text follows a whole "MZ" and is recognised; at 1 its "W" sits where "Z" belongs,
    // and it is not.
    for (size_t at : {1, 2}) {
        std::vector<uint8_t> bytes = bytesOf({'M', 'Z'});
        bytes.resize(at);
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.resize(64, 0);
        if (at == 1) bytes[0] = 'M', bytes[1] = 'W'; // the text may not overlap "MZ"
        EXPECT_EQ(StoWinZipSFXParser::recognizeFileWithHandle(nullptr, StoData(bytes), "w.exe"), at == 2);
    }
    // Recognition rests on the leading "Joy!peff" alone, whatever the name.
    EXPECT_TRUE(StoZipItSEAParser::recognizeFileWithHandle(nullptr, StoData(bytesOfText("Joy!peff")), "x"));
}

TEST(ZipParser, FuzzFindingsFailCleanly)
{
    // A walk without directory whose local size reaches past the largest offset.
    for (const char* file : {"fuzz-size-overflow.zip"}) {
        SCOPED_TRACE(file);
        // Read into memory and handed to the zip parser directly, without recognition.
        auto parser = zipParserForBytes(readFileBytes(zipFixturePath(file)), file);
        auto entries = parseZipEntries(*parser);
        // Passes if the parse and every read return; their results are not checked.
        for (const auto& entry : entries)
            readZipEntry(*parser, *entry);
    }
}
