/*
 * Builds new-ASCII and old-binary cpio archives byte by byte in memory and checks what
 * StoCpioParser makes of them: data offsets, checksums, device numbers, dates beyond 2038,
 * hard-link groups and errors on broken input. newASCII writes one member, newArchive appends the
 * TRAILER!!! member that ends an archive, and cpioEntries parses the bytes. cpioEntries can hand
 * back its parser, because an entry is read through the parser that found it. The parameterized
 * tests then have cpio and bsdtar archive a generated tree in six forms and require stowly-extract
 * to reproduce it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "formats/mainstream/ArchiveTreeSupport.h"
#include "formats/mainstream/CompressedFileTestSupport.h"
#include "reader/formats/mainstream/StoCpioParser.h"

namespace {

namespace fs = std::filesystem;
using namespace ArchiveTree;

// One new-ASCII member; mode defaults to a regular file 0644, and check is written as the header's
// checksum field.
struct NewMember {
    std::string name;
    std::string data;
    uint32_t mode = 0100644;
    uint32_t ino = 1;
    uint32_t nlink = 1;
    uint32_t check = 0;
};

std::vector<uint8_t> newASCII(const NewMember& m, const char* magic = "070701")
{
    // The six-byte magic plus thirteen 8-digit hex fields make 110 characters; the 111th byte
    // holds snprintf's terminating zero.
    char header[111];
    // Fields in newc order: inode, mode, uid 0, gid 0, link count, mtime, data size, device 0/0,
    // rdev 3/4, name size counting its zero byte, and check.
    std::snprintf(header, sizeof(header), "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", magic,
        m.ino, m.mode, 0u, 0u, m.nlink, 1234567890u, static_cast<unsigned>(m.data.size()), 0u, 0u, 3u, 4u,
        static_cast<unsigned>(m.name.size() + 1), m.check);
    std::string bytes(header, 110);
    bytes += m.name + '\0';
    // Header plus name, then the data, are each padded to a multiple of 4. Example: an empty name
    // gives 110 + 1 = 111 → 112, which is the data offset the first test expects.
    bytes.resize((bytes.size() + 3) & ~size_t(3), '\0');
    bytes += m.data;
    bytes.resize((bytes.size() + 3) & ~size_t(3), '\0');
    return textBytes(bytes);
}

std::vector<uint8_t> newArchive(std::vector<NewMember> members, const char* magic = "070701")
{
    // The trailer has mode 0, inode 0, link count 1 and no data.
    members.push_back({"TRAILER!!!", "", 0, 0, 1, 0});
    std::vector<uint8_t> bytes;
    for (const auto& m : members)
        bytes = joined(bytes, newASCII(m, magic));
    return bytes;
}

// An old binary member in either byte order.
std::vector<uint8_t> binary(const std::string& name, const std::string& data, uint32_t mtime, bool big)
{
    // Thirteen 16-bit words in the old binary layout: magic, dev, inode, mode, uid, gid, link
    // count, rdev, mtime high and low, name size, and file size high and low. Both 32-bit values
    // put their high word first in either byte order.
    uint16_t words[13] = {0x71C7, 7, 1, 0100644, 0, 0, 1, 0, static_cast<uint16_t>(mtime >> 16),
        static_cast<uint16_t>(mtime), static_cast<uint16_t>(name.size() + 1),
        static_cast<uint16_t>(data.size() >> 16), static_cast<uint16_t>(data.size())};
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
        bytes.push_back(static_cast<uint8_t>(big ? w >> 8 : w));
        bytes.push_back(static_cast<uint8_t>(big ? w : w >> 8));
    }
    bytes = joined(bytes, textBytes(name + '\0'));
    // Name and data are each padded to an even length. For "odd" with "12345": 26 + 4 = 30 stays
    // even, and 30 + 5 = 35 → 36.
    if (bytes.size() & 1) bytes.push_back(0);
    bytes = joined(bytes, textBytes(data));
    if (bytes.size() & 1) bytes.push_back(0);
    return bytes;
}

std::vector<std::shared_ptr<StoDict>> cpioEntries(
    const std::vector<uint8_t>& bytes, int* error = nullptr, std::shared_ptr<StoCpioParser>* keep = nullptr)
{
    auto parser = std::make_shared<StoCpioParser>();
    parser->setHandle(memoryHandle(bytes));
    auto entries = parseEntries(*parser, error);
    if (keep) *keep = parser;
    return entries;
}

} // namespace

TEST(Cpio, NewFormWithEmptyNameAndChecksums)
{
    int error = 0;
    std::shared_ptr<StoCpioParser> parser;
    auto entries = cpioEntries(
        newArchive({{"", "abc"}, {"dir", "", 040755}, {"ok", "xyz", 0100644, 2, 1, 'x' + 'y' + 'z'},
                       {"bad", "xyz", 0100644, 3, 1, 5}, {"tty", "", 0x21A4}, {"fifo", "", 0x1000}},
            "070702"),
        &error, &parser);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(entries.size(), 6u);
    // The member with the empty name is still reported, with its data at 112 as traced in
    // newASCII.
    EXPECT_EQ(entries[0]->int64ForKey(StoDataOffset), 112);
    EXPECT_FALSE(entries[1]->contains(CpioChecksum));
    EXPECT_TRUE(entries[1]->boolForKey(StoIsDirectory));
    EXPECT_TRUE(extractEntry(*parser, *entries[2]).checksumCorrect);
    EXPECT_FALSE(extractEntry(*parser, *entries[3]).checksumCorrect);
    EXPECT_EQ(entries[4]->int64ForKey(StoDeviceMajor), 3);
    EXPECT_FALSE(entries[5]->contains(StoDeviceMajor));
}

TEST(Cpio, BinaryFormsInBothByteOrders)
{
    // The high bit is set, so the time only comes out right if the two 16-bit halves are read as
    // unsigned.
    uint32_t after2038 = 0x90000000u;
    for (bool big : {false, true}) {
        auto bytes = joined(binary("odd", "12345", after2038, big), binary("TRAILER!!!", "", 0, big));
        std::shared_ptr<StoCpioParser> parser;
        auto entries = cpioEntries(bytes, nullptr, &parser);
        ASSERT_EQ(entries.size(), 1u) << big;
        EXPECT_EQ(entries[0]->pathForKey(StoFileName)->string(), "odd");
        EXPECT_EQ(entries[0]->dateForKey(StoLastModificationDate)->timeIntervalSince1970(), after2038);
        EXPECT_EQ(extractEntry(*parser, *entries[0]).data, textBytes("12345"));
    }
}

// Members of one inode: the one with the data is the file, the others hard links to it.
TEST(Cpio, MembersSharingAnInodeBecomeHardLinks)
{
    // Members a, b and c share inode 9 and only c holds data, so c is reported first even though
    // it comes last. lonely and twin share inode 5 with no data at all, so the first, lonely,
    // stands as the file.
    auto entries = cpioEntries(newArchive({{"a", "", 0100644, 9, 3}, {"b", "", 0100644, 9, 3},
        {"c", "data", 0100644, 9, 3}, {"lonely", "", 0100644, 5, 2}, {"twin", "", 0100644, 5, 2}}));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0]->pathForKey(StoFileName)->string(), "c");
    EXPECT_FALSE(entries[0]->boolForKey(StoIsHardLink));
    for (int i : {1, 2}) {
        EXPECT_TRUE(entries[i]->boolForKey(StoIsHardLink));
        EXPECT_EQ(entries[i]->StoStringForKey(StoLinkDestination)->string(), "c");
    }
    EXPECT_FALSE(entries[3]->boolForKey(StoIsHardLink));
    EXPECT_EQ(entries[4]->StoStringForKey(StoLinkDestination)->string(), "lonely");
}

TEST(Cpio, BrokenArchivesAreErrors)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int error;
    } cases[] = {
        {"unknown magic", joined(newASCII({"a", "x"}), textBytes("070799")), StoIllegalDataError},
        {"not a digit", textBytes("070701zzzzzzzz"), StoIllegalDataError},
        {"no trailer", newASCII({"a", "x"}), StoInputError},
        {"huge name", textBytes("070701" + std::string(88, '0') + "FFFFFFFF00000000"), StoInputError},
    };
    for (const Case& c : cases) {
        int error = 0;
        cpioEntries(c.bytes, &error);
        EXPECT_NE(error, 0) << c.what;
        // Only the illegal-data cases must give that exact code; the others need just a nonzero
        // error.
        if (c.error == StoIllegalDataError) {
            EXPECT_EQ(error, c.error) << c.what;
        }
    }
}

class CpioTools : public testing::TestWithParam<const char*> { };

TEST_P(CpioTools, ExtractsTheTreeTheToolArchived)
{
    std::string command = GetParam();
    // The tool is the command's first word, e.g. "cpio" or "bsdtar".
    std::string tool = command.substr(0, command.find(' '));
    if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    TemporaryFolder folder;
    // The tree is made without the long names and the long link.
    makeTree(folder.path() / "in" / "tree", false);
    fs::path archive = folder.path() / "archive.cpio";
    // find runs in "in", so members are named tree/..., which extraction places under out/tree.
    // bsdtar's -n stops it from recursing into the directories find already lists, and -T - reads
    // the names from standard input.
    ASSERT_EQ(run("cd " + shellQuoted(folder.path() / "in") + " && find tree | " + command + " > "
                  + shellQuoted(archive)),
        0);
    ASSERT_EQ(extract(archive, folder.path() / "out"), 0);
    auto problems = differences(folder.path() / "in" / "tree", folder.path() / "out" / "tree");
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

INSTANTIATE_TEST_SUITE_P(Forms, CpioTools,
    testing::Values("cpio -o -H bin", "cpio -o -H odc", "cpio -o -H newc", "cpio -o -H crc",
        "bsdtar --format=newc -cnf - -T -", "bsdtar --format=odc -cnf - -T -"));
