/*
 * Tests the ar parser on archives built in memory and on one made by binutils ar. arMember builds
 * one member with its header and padding, and arEntries puts the global magic in front and parses
 * the result with StoArParser. It can hand back the parser so that the entries can be extracted
 * afterwards. The tests cover GNU long names read through the "//" table, BSD "#1/N" names, symbol
 * tables that are skipped, and broken headers that must set an error.
 */
#include <gtest/gtest.h>

#include "formats/mainstream/ArchiveTreeSupport.h"
#include "formats/mainstream/CompressedFileTestSupport.h"
#include "reader/formats/mainstream/StoArParser.h"

namespace {

namespace fs = std::filesystem;
using namespace ArchiveTree;

// The header fields are 16+12+6+6+8+10 = 58 characters, and the 2-byte terminator brings it to 60.
// Odd data gets one '\n' pad so the next header starts on an even offset: "x" gives 61 bytes,
// padded to 62.
std::string arMember(const std::string& name, const std::string& data, const std::string& terminator = "`\n")
{
    char header[61];
    std::snprintf(header, sizeof(header), "%-16s%-12d%-6d%-6d%-8o%-10zu", name.c_str(), 1234567890, 1, 2,
        0644, data.size());
    std::string bytes = std::string(header, 58) + terminator + data;
    if (bytes.size() & 1) bytes += '\n';
    return bytes;
}

std::vector<std::shared_ptr<StoDict>> arEntries(
    const std::string& body, int* error = nullptr, std::shared_ptr<StoArParser>* keep = nullptr)
{
    // extractEntry reads through the parser that listed the entries, so a caller who extracts asks
    // for the parser through keep.
    auto parser = std::make_shared<StoArParser>();
    parser->setHandle(memoryHandle(textBytes("!<arch>\n" + body)));
    auto entries = parseEntries(*parser, error);
    if (keep) *keep = parser;
    return entries;
}

std::vector<std::string> namesOf(const std::vector<std::shared_ptr<StoDict>>& entries)
{
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e->pathForKey(StoFileName)->string());
    return names;
}

} // namespace

TEST(Ar, NamingConventions)
{
    // Both tables are followed by the next header at once, so they are of even sizes here.
    std::string table = "a_rather_long_name.o/\nanother_long_name.o/\n\n";
    std::shared_ptr<StoArParser> parser;
    // "/0" and "/22" are offsets into the name table: "a_rather_long_name.o/\n" is 22 characters,
    // so /22 lands on the second name. "#1/20" takes its name from the first 20 data bytes, with
    // the NULs dropped, so the entry's size counts only the 100 bytes after them.
    auto entries = arEntries(arMember("/", "symbols!") + arMember("//", table) + arMember("/0", "first")
            + arMember("/22", "second") + arMember("foo.o/", "odd")
            + arMember("#1/20", std::string("bsd_name_is_long\0\0\0\0", 20) + std::string(100, 'b')),
        nullptr, &parser);
    EXPECT_EQ(namesOf(entries),
        (std::vector<std::string> {
            "a_rather_long_name.o", "another_long_name.o", "foo.o", "bsd_name_is_long"}));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(extractEntry(*parser, *entries[2]).data, textBytes("odd"));
    EXPECT_EQ(entries[3]->int64ForKey(StoFileSize), 100);
    EXPECT_EQ(extractEntry(*parser, *entries[3]).data, textBytes(std::string(100, 'b')));
    EXPECT_EQ(entries[2]->int64ForKey(StoPosixPermissions), 0644);
    EXPECT_EQ(entries[2]->int64ForKey(StoPosixGroup), 2);
    // The magic alone yields no entries.
    EXPECT_TRUE(arEntries("").empty());
}

// Symbol tables of 32-bit and of 64-bit offsets are no entries, before or after the name table.
TEST(Ar, SymbolTablesAreNotEntries)
{
    std::string table = "a_rather_long_name.o/\n";
    std::string symbols = std::string("\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\x58sym\0", 20);
    // The same symbol bytes serve as a 32-bit "/" table and as a 64-bit "/SYM64/" table, and the
    // last body puts the 64-bit table after the name table.
    const std::string bodies[] = {
        arMember("/", symbols) + arMember("//", table) + arMember("/0", "long") + arMember("b.o/", "b"),
        arMember("/SYM64/", symbols) + arMember("//", table) + arMember("/0", "long") + arMember("b.o/", "b"),
        arMember("//", table) + arMember("/SYM64/", symbols) + arMember("/0", "long") + arMember("b.o/", "b"),
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 16));
        std::shared_ptr<StoArParser> parser;
        int error = -1;
        auto entries = arEntries(body, &error, &parser);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(namesOf(entries), (std::vector<std::string> {"a_rather_long_name.o", "b.o"}));
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(extractEntry(*parser, *entries[0]).data, textBytes("long"));
        EXPECT_EQ(extractEntry(*parser, *entries[1]).data, textBytes("b"));
    }
}

TEST(Ar, BrokenArchivesAreErrors)
{
    // The bad cases are: a "!!" terminator, "/5" with no name table, offset 7 at the end of a
    // 7-byte table, a BSD name longer than its data, and a header cut off at 30 bytes.
    const std::string cases[] = {arMember("a.o", "x", "!!"), arMember("/5", "no table"),
        arMember("//", "short/\n") + arMember("/7", "past the table"),
        arMember("#1/99", "too short for its name"), arMember("a.o", "x").substr(0, 30)};
    for (const std::string& body : cases) {
        int error = 0;
        arEntries(body, &error);
        EXPECT_NE(error, 0) << body;
    }
}

TEST(Ar, ExtractsWhatBinutilsArchived)
{
    if (!haveTool("ar")) GTEST_SKIP() << "ar is not installed";
    TemporaryFolder folder;
    writeFile(folder.path() / "in" / "short.o", "short\n", 0644, 1500000000);
    writeFile(folder.path() / "in" / "a_member_with_a_long_name.o", std::string(101, 'z'), 0644, 1500000000);
    fs::path archive = folder.path() / "lib.a";
    // The U modifier keeps the real times and owners, so differences can compare the 1500000000
    // mtime written above. The 27-character name goes into the GNU name table.
    ASSERT_EQ(run("cd " + shellQuoted(folder.path() / "in") + " && ar rcU " + shellQuoted(archive)
                  + " short.o a_member_with_a_long_name.o"),
        0);
    ASSERT_EQ(extract(archive, folder.path() / "out"), 0);
    // The extracted members are expected in a folder named after the archive, lib.
    auto problems = differences(folder.path() / "in", folder.path() / "out" / "lib");
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}
