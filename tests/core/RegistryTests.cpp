// The registry through split files, the one format the core itself reads: recognition by
// name, volume scanning beside the first file, and the joined entry.
#include <gtest/gtest.h>

#include "reader/core/StoArchiveParserRegistry.h"
#include "reader/core/StoRegex.h"
#include "support/TestHandles.h"

namespace {

// Keeps each entry dictionary the parser reports, holding the shared pointer so entries outlive
// parsing.
struct Entries : StoArchiveParserDelegate {
    std::vector<std::shared_ptr<StoDict>> list;
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override
    {
        list.push_back(dict);
    }
};

// Keeps only the bare file names, so comparisons do not depend on the temporary folder's path.
std::vector<std::string> volumeNames(const StoArchiveParser& parser)
{
    std::vector<std::string> names;
    for (const std::string& path : parser.allFilenames())
        names.push_back(std::filesystem::path(path).filename());
    return names;
}

} // namespace

// Starting from 0, the expected size is the largest requirement over all registered classes.
TEST(StoArchiveParserRegistry, HeaderSizeIsTheLargestAnyClassNeeds)
{
    int largest = 0;
    for (const StoParserClass& c : StoArchiveParserRegistry::parserClasses())
        largest = std::max(largest, c.requiredHeaderSize());
    EXPECT_EQ(StoArchiveParserRegistry::headerSize(), largest);
}

// Opening the middle piece still finds all three pieces of stem a in order and names the parser
// after the first, while b.001 is left out. The joined entry is named a, its 3000 bytes are the
// sum of three 1000-byte pieces, and its contents equal the original bytes.
TEST(StoSplitFileParser, JoinsEveryVolumeBesideAnyOfThem)
{
    TemporaryFolder folder;
    auto a = countingBytes(3000);
    folder.write("a.001", std::vector<uint8_t>(a.begin(), a.begin() + 1000));
    folder.write("a.002", std::vector<uint8_t>(a.begin() + 1000, a.begin() + 2000));
    folder.write("a.003", std::vector<uint8_t>(a.begin() + 2000, a.end()));
    folder.write("b.001", bytesOf({1}));

    auto parser = StoArchiveParser::archiveParserForPath(folder.file("a.002"));
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->formatName(), "Split file");
    EXPECT_EQ(volumeNames(*parser), (std::vector<std::string> {"a.001", "a.002", "a.003"}));
    EXPECT_EQ(parser->name(), "a.001");
    Entries entries;
    parser->setDelegate(&entries);
    ASSERT_EQ(parser->parseWithoutExceptions(), 0);
    ASSERT_EQ(entries.list.size(), 1u);
    const StoDict& entry = *entries.list[0];
    EXPECT_EQ(entry.pathForKey(StoFileName)->string(), "a");
    EXPECT_EQ(entry.int64ForKey(StoFileSize), 3000);
    EXPECT_FALSE(entry.boolForKey(StoIsArchive));
    EXPECT_EQ(parser->handleForEntryWithDictionary(entry, true)->remainingFileContents().bytes(), a);
}

// A lone .001 piece is not recognized. A missing path reports error 11, while an empty file is
// simply not recognized and overwrites the error with 0.
TEST(StoSplitFileParser, RecognitionNeedsASecondPiece)
{
    TemporaryFolder folder;
    folder.write("x.001", bytesOf({1, 2}));
    EXPECT_EQ(StoArchiveParser::archiveParserForPath(folder.file("x.001")), nullptr);
    int error = -1;
    EXPECT_EQ(StoArchiveParser::archiveParserForPath(folder.file("missing.001"), &error), nullptr);
    EXPECT_EQ(error, 11);

    folder.write("empty", {});
    EXPECT_EQ(StoArchiveParser::archiveParserForPath(folder.file("empty"), &error), nullptr);
    EXPECT_EQ(error, 0);
}

// The stem ends in ZIP in capitals, so the joined entry is still flagged as an archive.
TEST(StoSplitFileParser, UpperCaseZipPiecesBecomeAnArchiveEntry)
{
    TemporaryFolder folder;
    folder.write("DATA.ZIP.001", bytesOf({'P', 'K'}));
    folder.write("DATA.ZIP.002", bytesOf({3, 4}));
    auto parser = StoArchiveParser::archiveParserForPath(folder.file("DATA.ZIP.001"));
    ASSERT_TRUE(parser);
    Entries entries;
    parser->setDelegate(&entries);
    parser->parse();
    ASSERT_EQ(entries.list.size(), 1u);
    EXPECT_EQ(entries.list[0]->pathForKey(StoFileName)->string(), "DATA.ZIP");
    EXPECT_TRUE(entries.list[0]->boolForKey(StoIsArchive));
}

// The pieces sit on disk, yet a memory handle given the name a.001 is not taken as a split file.
TEST(StoSplitFileParser, EntriesOfOtherArchivesAreNotSplitFiles)
{
    TemporaryFolder folder;
    folder.write("a.001", bytesOf({1}));
    folder.write("a.002", bytesOf({2}));
    auto memory = memoryHandle(bytesOf({1}));
    EXPECT_EQ(StoArchiveParser::archiveParserForHandle(memory, folder.file("a.001")), nullptr);
}

// The regex is matched against the full path. v.exe, whose extension is passed in, comes first and
// the numbered volumes follow in order, while w.r00 fails the pattern.
TEST(StoArchiveParser, VolumeScanPutsTheFirstFileExtensionFirst)
{
    TemporaryFolder folder;
    for (const char* name : {"v.r01", "v.exe", "v.r00", "w.r00"})
        folder.write(name, bytesOf({0}));
    StoRegex regex("/v\\.(exe|r[0-9]{2})$", 2);
    auto volumes
        = StoArchiveParser::scanForVolumesWithFilename(folder.file("v.exe"), regex, std::string("exe"));
    std::vector<std::string> names;
    for (const auto& path : volumes)
        names.push_back(std::filesystem::path(path).filename());
    EXPECT_EQ(names, (std::vector<std::string> {"v.exe", "v.r00", "v.r01"}));
    // A folder that does not exist gives an empty list rather than an exception.
    EXPECT_TRUE(
        StoArchiveParser::scanForVolumesWithFilename("/nonexistent/dir/v.exe", regex, std::nullopt).empty());
}
