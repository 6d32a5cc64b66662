/*
 * Tests for the tar parser build archives byte by byte: tarHeader writes a 512-byte header with a
 * correct checksum, padded rounds data up to whole blocks, paxRecord writes records that state
 * their own length, and archiveOf joins members and appends two zero blocks. Most tests hand these
 * bytes to StoTarParser through a memory handle, then check the listed entry keys and what
 * extractEntry returns, so data lengths and block steps are verified together. The remaining tests
 * run tar or bsdtar when installed, and skip when they are not, checking listings of sparse
 * members and that whole trees extract unchanged.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>

#include "formats/mainstream/ArchiveTreeSupport.h"
#include "formats/mainstream/CompressedFileTestSupport.h"
#include "reader/core/StoFileHandle.h"
#include "reader/formats/mainstream/StoTarParser.h"

namespace {

namespace fs = std::filesystem;
using namespace ArchiveTree;

std::vector<uint8_t> withChecksum(std::vector<uint8_t> h)
{
    // The eight bytes of the checksum field at 148 are counted as spaces, 8 * 32 = 256, and every
    // other byte is added as unsigned.
    unsigned sum = 8 * ' ';
    for (int i = 0; i < 512; i++)
        sum += (i >= 148 && i < 156) ? 0 : h[i];
    // Six octal digits and the NUL written by snprintf, then a space in byte 155.
    std::snprintf(reinterpret_cast<char*>(&h[148]), 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

// One 512-byte header with a correct checksum.
std::vector<uint8_t> tarHeader(const std::string& name, char type, int64_t size,
    const char* magic = "ustar\0"
                        "00",
    const std::string& linkname = "")
{
    // Field offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136, type 156, link name
    // 157, magic and version 257. Each snprintf width leaves room for a terminating NUL inside its
    // field.
    std::vector<uint8_t> h(512, 0);
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(reinterpret_cast<char*>(&h[100]), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(&h[108]), 8, "%07o", 1000);
    std::snprintf(reinterpret_cast<char*>(&h[116]), 8, "%07o", 1000);
    // Eleven octal digits can hold at most 8^11 - 1 bytes, just under 8 GiB; larger sizes need a
    // pax record.
    std::snprintf(reinterpret_cast<char*>(&h[124]), 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(reinterpret_cast<char*>(&h[136]), 12, "%011o", 1234567890);
    h[156] = static_cast<uint8_t>(type);
    std::memcpy(&h[157], linkname.data(), std::min<size_t>(linkname.size(), 100));
    std::memcpy(&h[257], magic, 8);
    return withChecksum(h);
}

// Rounds up to a multiple of 512: 5 bytes become 512, 512 stays 512, and empty data stays empty,
// so an empty member is a header alone.
std::vector<uint8_t> padded(std::string data)
{
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return textBytes(data);
}

// A record's length counts its own digits, so it is searched upward from body + 1. For "size"="5"
// the body " size=5\n" has 8 characters and 9 fits at once, giving "9 size=5\n"; with a
// 98-character body, 99 gives 100 and 100 gives 101, so 101 is taken.
std::string paxRecord(const std::string& key, const std::string& value)
{
    std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        length++;
    return std::to_string(length) + body;
}

std::vector<uint8_t> member(const std::string& name, char type, const std::string& data)
{
    return joined(tarHeader(name, type, static_cast<int64_t>(data.size())), padded(data));
}

std::vector<uint8_t> archiveOf(std::initializer_list<std::vector<uint8_t>> members)
{
    std::vector<uint8_t> bytes;
    for (const auto& m : members)
        bytes = joined(bytes, m);
    // Two zero blocks of 512 bytes close the archive.
    return joined(bytes, std::vector<uint8_t>(1024, 0));
}

std::vector<std::shared_ptr<StoDict>> tarEntries(const std::vector<uint8_t>& bytes, int* error = nullptr)
{
    auto parser = std::make_shared<StoTarParser>();
    parser->setHandle(memoryHandle(bytes));
    parser->setName("test.tar");
    return parseEntries(*parser, error);
}

std::string nameOf(const StoDict& dict)
{
    return dict.pathForKey(StoFileName)->string();
}

} // namespace

TEST(Tar, NumbersAndChecksums)
{
    // The mode field "0000644" is read as octal, giving 420.
    uint8_t field[512] = {};
    std::memcpy(field + 100, "0000644", 8);
    EXPECT_EQ(StoTarParser::readOctalNumberInRangeFromBuffer(100, 8, field), 420);
    // A first byte of 0x80 marks a base-256 number whose following bytes are big-endian, so 2 in
    // byte 7 and 1 in byte 11 give (2 << 32) + 1.
    const uint8_t base256[12] = {0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1};
    std::memcpy(field + 124, base256, 12);
    EXPECT_EQ(StoTarParser::readOctalNumberInRangeFromBuffer(124, 12, field), (int64_t(2) << 32) + 1);
    // The decimal digits of the argument are taken as octal: 7 * 64 + 5 * 8 + 5 = 493.
    EXPECT_EQ(StoTarParser::octalToDecimal(755), 493);

    // Byte 300 is set after the checksum was written, so the sum here is computed with bytes read
    // as signed: each 0xE9 of the name adds -23 and 0xF0 adds -16. That sum must be accepted and
    // the sum plus one refused.
    auto header = tarHeader("\xE9t\xE9", '0', 0);
    header[300] = 0xF0; // a byte above 127 counted as signed
    int signedSum = 8 * ' ';
    for (int i = 0; i < 512; i++)
        signedSum += (i >= 148 && i < 156) ? 0 : static_cast<int8_t>(header[i]);
    EXPECT_TRUE(StoTarParser::isTarChecksumCorrect(header.data(), signedSum));
    EXPECT_FALSE(StoTarParser::isTarChecksumCorrect(header.data(), signedSum + 1));
}

TEST(Tar, RecognisesByHeaderOrName)
{
    std::vector<uint8_t> junk(1024, 'x');
    // A header with the GNU magic is recognised without a name, junk is refused under "a.zip", and
    // the same junk is accepted under "x.TAR", because the extension is matched without regard to
    // case.
    EXPECT_TRUE(
        StoTarParser::recognizeFileWithHandle(nullptr, StoData(tarHeader("a", '0', 0, "ustar  \0")), ""));
    EXPECT_FALSE(StoTarParser::recognizeFileWithHandle(nullptr, StoData(junk), "a.zip"));
    EXPECT_TRUE(StoTarParser::recognizeFileWithHandle(nullptr, StoData(junk), "x.TAR"));
    int error = 0;
    // Recognition by name alone still leaves junk to fail when it is parsed.
    tarEntries(junk, &error);
    EXPECT_EQ(error, StoIllegalDataError);
}

TEST(Tar, EntryKeysOfPlainMembers)
{
    // "dir/" with the old type NUL is a directory, while "file/" with type '0' is not, despite its
    // slash. The compressed size includes the header: 512 + 512 for the 512-byte member and 512
    // for the empty one. The data of "data" starts after the two header-only members and its own
    // header, at 3 * 512.
    auto entries = tarEntries(archiveOf({member("dir/", '\0', ""), member("file/", '0', ""),
        member("data", '0', std::string(512, 'a')), member("empty", '0', "")}));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_TRUE(entries[0]->boolForKey(StoIsDirectory));
    EXPECT_FALSE(entries[1]->boolForKey(StoIsDirectory));
    EXPECT_EQ(entries[2]->int64ForKey(StoCompressedSize), 1024);
    EXPECT_EQ(entries[3]->int64ForKey(StoCompressedSize), 512);
    EXPECT_EQ(entries[2]->int64ForKey(StoPosixPermissions), 0644);
    EXPECT_EQ(entries[2]->int64ForKey(StoDataOffset), 3 * 512);
}

TEST(Tar, PaxAndGlobalHeadersDescribeTheMembersAfterThem)
{
    // The pax size of 5 overrides the size 0 in the header of "short", so the padded "12345" block
    // is read as its data rather than as the next header. The global uname reaches the later
    // member "next", and neither the 'g' nor the 'x' header becomes an entry.
    std::string pax
        = paxRecord("path", "pax/\xC3\xBC.txt") + paxRecord("mtime", "1600000000.5") + paxRecord("size", "5");
    std::string global = paxRecord("uname", "globaluser");
    auto bytes = archiveOf({member("g", 'g', global), member("x", 'x', pax),
        joined(tarHeader("short", '0', 0), padded("12345")), member("next", '0', "n")});
    auto entries = tarEntries(bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(nameOf(*entries[0]), "pax/\xC3\xBC.txt");
    EXPECT_EQ(entries[0]->int64ForKey(StoDataLength), 5);
    EXPECT_EQ(entries[0]->dateForKey(StoLastModificationDate)->timeIntervalSince1970(), 1600000000.5);
    EXPECT_EQ(nameOf(*entries[1]), "next");
    EXPECT_EQ(entries[1]->StoStringForKey(StoPosixUserName)->string(), "globaluser");
}

// A global header's records reach the members after it, but neither the pax headers, whose own
// sizes say how much to read, nor a member's data length, which its own headers give.
TEST(Tar, GlobalRecordsReachOnlyTheMembers)
{
    // Each case lists the two expected names and user names; an empty user means that
    // StoPosixUserName is absent.
    struct Case {
        const char* what;
        std::vector<uint8_t> archive;
        std::vector<std::string> names;
        std::vector<std::string> users;
    } cases[] = {
        {"a global size before a pax header",
            archiveOf({member("g", 'g', paxRecord("size", "5") + paxRecord("uname", "gu")),
                member("x", 'x', paxRecord("path", "long/name")), member("a", '0', "abc"),
                member("b", '0', "de")}),
            {"long/name", "b"}, {"gu", "gu"}},
        {"a global size beyond the next member",
            archiveOf({member("g", 'g', paxRecord("size", "100000")), member("a", '0', "abc"),
                member("b", '0', "de")}),
            {"a", "b"}, {"", ""}},
        {"global sparse records",
            archiveOf(
                {member("g", 'g', paxRecord("GNU.sparse.name", "s") + paxRecord("GNU.sparse.realsize", "9")),
                    member("a", '0', "abc"), member("b", '0', "de")}),
            {"a", "b"}, {"", ""}},
        {"a later global header",
            archiveOf({member("g", 'g', paxRecord("uname", "first")), member("a", '0', "abc"),
                member("g", 'g', paxRecord("uname", "second")), member("b", '0', "de")}),
            {"a", "b"}, {"first", "second"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto parser = std::make_shared<StoTarParser>();
        parser->setHandle(memoryHandle(c.archive));
        // Starts at -1, so a 0 afterwards cannot come from the initial value.
        int error = -1;
        auto entries = parseEntries(*parser, &error);
        EXPECT_EQ(error, 0);
        ASSERT_EQ(entries.size(), 2u);
        const std::string contents[] = {"abc", "de"};
        for (size_t i = 0; i < 2; i++) {
            EXPECT_EQ(nameOf(*entries[i]), c.names[i]);
            EXPECT_FALSE(entries[i]->boolForKey(TARIsSparseFile));
            EXPECT_EQ(entries[i]->int64ForKey(StoFileSize), static_cast<int64_t>(contents[i].size()));
            // Extracting exactly "abc" and "de" shows that the data length came from each member's
            // own header, whatever a global size record said.
            EXPECT_EQ(extractEntry(*parser, *entries[i]).data, textBytes(contents[i]));
            auto user = entries[i]->StoStringForKey(StoPosixUserName);
            EXPECT_EQ(user ? user->string() : "", c.users[i]);
        }
    }
}

// Several pax headers before one member: only the last one describes it.
TEST(Tar, OnlyTheLastOfSeveralPaxHeadersApplies)
{
    // The second pax header carries only a link path; the first one's path is dropped, so the name
    // comes from the header of the symbolic link "bar".
    auto bytes = archiveOf({member("x", 'x', paxRecord("path", "first/name")),
        member("x", 'x', paxRecord("linkpath", "second/target")), tarHeader("bar", '2', 0)});
    auto entries = tarEntries(bytes);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(nameOf(*entries[0]), "bar");
    EXPECT_EQ(entries[0]->StoStringForKey(StoLinkDestination)->string(), "second/target");
}

TEST(Tar, GnuLongNamesAndLinksSwitchToGnuRules)
{
    std::string longName = std::string(150, 'n');
    std::string longLink = std::string(130, 'l');
    // 'L' data replaces the name and 'K' data replaces the link target; both are longer than the
    // 100-byte header fields, and their data ends in a NUL.
    auto bytes = archiveOf(
        {member("././@LongLink", 'L', longName + '\0'), member("././@LongLink", 'K', longLink + '\0'),
            tarHeader("cut", '2', 0,
                "ustar\0"
                "00")});
    auto entries = tarEntries(bytes);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(nameOf(*entries[0]), longName);
    EXPECT_EQ(entries[0]->StoStringForKey(StoLinkDestination)->string(), longLink);
    EXPECT_TRUE(entries[0]->boolForKey(StoIsLink));
}

// Each broken record must end the parse with a data error, never loop or read past the data.
TEST(Tar, MalformedPaxRecordsAreDataErrors)
{
    // In order: a length of 0, a length shorter than the record, a length past the data, a length
    // that is not a number, a length of 17 digits, and two records of correct length with a NUL in
    // the key or in the value.
    const std::string records[] = {"0 path=a\n", "2 path=a\n", "99 path=a\n", "x path=a\n",
        "12345678901234567 a=b\n", std::string("7 p\0=a\n", 7), std::string("10 path=\0\n", 10)};
    for (const std::string& record : records) {
        int error = 0;
        tarEntries(archiveOf({member("x", 'x', record), member("f", '0', "")}), &error);
        EXPECT_EQ(error, StoIllegalDataError) << record;
    }
}

// Lengths from headers are checked against the file before anything is allocated.
TEST(Tar, HugeLengthsFailWithoutAllocating)
{
    for (char type : {'x', 'g'}) {
        // Each header claims 2^40 bytes of pax data in a file of only a few blocks.
        auto bytes = archiveOf({tarHeader("x", type, int64_t(1) << 40), member("f", '0', "")});
        int error = 0;
        tarEntries(bytes, &error);
        EXPECT_NE(error, 0) << type;
    }
    // A GNU long-name header claims 2^33 bytes, again far more than the file holds.
    auto longName = archiveOf({tarHeader("././@LongLink", 'L', int64_t(1) << 33, "ustar  \0")});
    int error = 0;
    tarEntries(longName, &error);
    EXPECT_NE(error, 0);
}

// A pax size beyond the 8 GiB of the header field is both the data length and the step to the next
// header; the archive is a sparse file, so nothing of that size is written.
TEST(Tar, PaxSizeOverEightGiBStepsToTheNextHeader)
{
    TemporaryFolder folder;
    // 9 GiB + 3 bytes does not fit in the 11 octal digits of the size field, so only the pax
    // record carries it.
    int64_t size = (int64_t(9) << 30) + 3;
    auto head
        = archiveOf({member("x", 'x', paxRecord("size", std::to_string(size))), tarHeader("big", '0', 0)});
    head.erase(head.end() - 1024, head.end()); // drop the end blocks
    auto tail = archiveOf({member("after", '0', "tail")});
    std::string path = folder.write("big.tar", head);
    int fd = ::open(path.c_str(), O_WRONLY);
    // The next header lies after the data rounded up to whole blocks: 9 GiB + 3 becomes 9 GiB +
    // 512. pwrite past the end leaves a hole, so the file takes little space on disk.
    int64_t next = static_cast<int64_t>(head.size()) + (size + 511) / 512 * 512;
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), next), static_cast<ssize_t>(tail.size()));
    ::close(fd);

    auto parser = std::make_shared<StoTarParser>();
    parser->setHandle(StoFileHandle::fileHandleForReadingAtPath(path));
    int error = 0;
    auto entries = parseEntries(*parser, &error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->int64ForKey(StoDataLength), size);
    EXPECT_EQ(nameOf(*entries[1]), "after");
    EXPECT_EQ(extractEntry(*parser, *entries[1]).data, textBytes("tail"));
}

TEST(Tar, SparseMembersAreListedWithoutData)
{
    // Type 'S' with the GNU magic; bytes 483 to 493 hold the real size in octal, 1750 or 1000, and
    // the checksum is written again after that edit.
    auto sparse = tarHeader("holes", 'S', 0, "ustar  \0");
    std::memcpy(&sparse[483], "00000001750", 11); // the size with its holes: 1000
    auto entries = tarEntries(archiveOf({withChecksum(sparse), member("after", '0', "a")}));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0]->boolForKey(TARIsSparseFile));
    // Listed at its full size, so that it is never taken for an empty file.
    EXPECT_EQ(entries[0]->int64ForKey(StoFileSize), 1000);
    // The header size is 0, so nothing is stored even though the file size is 1000.
    EXPECT_EQ(entries[0]->int64ForKey(StoDataLength), 0);
    auto parser = std::make_shared<StoTarParser>();
    EXPECT_EQ(parser->rawHandleForEntryWithDictionary(*entries[0], false), nullptr);
}

// Pax sparse records give the member's real name and size in place of the stand-ins of its
// header, and make it a sparse member like a GNU one, whatever the order of the records.
TEST(Tar, PaxSparseRecordsDescribeASparseMember)
{
    // The map of version 1.0 (one piece of 3 bytes at 0) fills a block of its own before the pieces.
    std::string stored = "1\n0\n3\n";
    // 515 bytes in all: the map block, then the 3 stored bytes.
    stored.resize(512, '\0');
    stored += "abc";
    // Each case gives the pax records, the name in the member's header, the stored data, and the
    // name and real size expected in the listing.
    struct Case {
        const char* what;
        std::string records;
        std::string headerName;
        std::string data;
        std::string name;
        int64_t size;
    } cases[] = {
        {"version 1.0, the stored size after the real one",
            paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0")
                + paxRecord("GNU.sparse.name", "dir/sparse.db") + paxRecord("GNU.sparse.realsize", "1000")
                + paxRecord("size", std::to_string(stored.size())),
            "GNUSparseFile.0/sparse.db", stored, "dir/sparse.db", 1000},
        {"version 0.1",
            paxRecord("GNU.sparse.size", "1000") + paxRecord("GNU.sparse.numblocks", "1")
                + paxRecord("GNU.sparse.name", "holes") + paxRecord("GNU.sparse.map", "997,3"),
            "./GNUSparseFile.7/holes", "abc", "holes", 1000},
        {"version 0.0, named by its header",
            paxRecord("GNU.sparse.size", "1000") + paxRecord("GNU.sparse.numblocks", "1")
                + paxRecord("GNU.sparse.offset", "997") + paxRecord("GNU.sparse.numbytes", "3"),
            "holes", "abc", "holes", 1000},
        {"a path record after the sparse name",
            paxRecord("GNU.sparse.name", "real") + paxRecord("GNU.sparse.realsize", "1000")
                + paxRecord("path", "GNUSparseFile.0/real"),
            "GNUSparseFile.0/real", "abc", "real", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto parser = std::make_shared<StoTarParser>();
        parser->setHandle(memoryHandle(archiveOf({member("x", 'x', c.records),
            joined(tarHeader(c.headerName, '0', static_cast<int64_t>(c.data.size())), padded(c.data)),
            member("after", '0', "a")})));
        int error = -1;
        auto entries = parseEntries(*parser, &error);
        EXPECT_EQ(error, 0);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(nameOf(*entries[0]), c.name);
        EXPECT_EQ(entries[0]->int64ForKey(StoFileSize), c.size);
        // The data length is the stored size, 515 for version 1.0 and 3 for the others, and it is
        // also the step to "after".
        EXPECT_EQ(entries[0]->int64ForKey(StoDataLength), static_cast<int64_t>(c.data.size()));
        EXPECT_TRUE(entries[0]->boolForKey(TARIsSparseFile));
        EXPECT_EQ(parser->rawHandleForEntryWithDictionary(*entries[0], false), nullptr);
        EXPECT_EQ(nameOf(*entries[1]), "after");
        EXPECT_EQ(extractEntry(*parser, *entries[1]).data, textBytes("a"));
    }
}

// The sparse forms the tools write: listed under the real name at the full size; extracting
// the member is an error, never its map and pieces written as the file, and the members after
// it still come out.
TEST(Tar, SparseMembersOfTheToolsFailAloneAndByTheirRealNames)
{
    // GNU tar with -S writes the GNU form and the three pax sparse versions; bsdtar writes pax.
    const char* commands[] = {"tar -S --format=gnu", "tar -S --format=pax --sparse-version=0.0",
        "tar -S --format=pax --sparse-version=0.1", "tar -S --format=pax --sparse-version=1.0",
        "bsdtar --format=pax"};
    constexpr int64_t size = 200000;
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        std::string tool = std::string(command).substr(0, std::string(command).find(' '));
        // Only this command is skipped when its tool is missing; the GTEST_SKIP below ends the
        // whole test instead.
        if (!haveTool(tool)) continue;
        TemporaryFolder folder;
        fs::path in = folder.path() / "in";
        writeFile(in / "after.txt", "after\n", 0644, 1500000000);
        writeFile(in / "holes.bin", "", 0644, 1500000000);
        // 200000 bytes of which only the 6 bytes of "middle" at 100000 are written, leaving holes
        // on both sides.
        fs::resize_file(in / "holes.bin", size);
        {
            std::fstream file(in / "holes.bin", std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(size / 2);
            file << "middle";
        }
        fs::path archive = folder.path() / "sparse.tar";
        ASSERT_EQ(run(std::string(command) + " -cf " + shellQuoted(archive) + " -C " + shellQuoted(in)
                      + " holes.bin after.txt"),
            0);
        // An archive at least as large as the file means that the holes were stored as data and no
        // sparse member was written.
        if (fs::file_size(archive) >= size) GTEST_SKIP() << "the file system keeps no holes";

        auto parser = std::make_shared<StoTarParser>();
        parser->setHandle(StoFileHandle::fileHandleForReadingAtPath(archive.string()));
        int error = -1;
        auto entries = parseEntries(*parser, &error);
        EXPECT_EQ(error, 0);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(nameOf(*entries[0]), "holes.bin");
        EXPECT_EQ(entries[0]->int64ForKey(StoFileSize), size);
        EXPECT_TRUE(entries[0]->boolForKey(TARIsSparseFile));
        EXPECT_EQ(nameOf(*entries[1]), "after.txt");

        fs::path out = folder.path() / "out";
        // Extraction reports an error for the sparse member, but after.txt is still written under
        // a folder named after the archive.
        EXPECT_NE(extract(archive, out), 0);
        std::ifstream after(out / "sparse" / "after.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "after\n");
        for (const auto& entry : fs::recursive_directory_iterator(out))
            EXPECT_EQ(entry.path().string().find("GNUSparseFile"), std::string::npos);
    }
}

// Solaris ACL headers carry the next member's access control list: they are no entries, and
// the member after them keeps its name, type and data.
TEST(Tar, SolarisACLHeadersAreSkipped)
{
    // Each case lists the names of the two entries expected, a file and a directory.
    std::string acl = "1000007\0user::rw-,group::r--,mask:r--,other:r--";
    struct Case {
        const char* what;
        std::vector<uint8_t> archive;
        std::vector<std::string> names;
    } cases[] = {
        {"before a file and a directory",
            archiveOf({member("file", 'A', acl), member("file", '0', "data"), member("dir/", 'A', acl),
                member("dir/", '5', "")}),
            {"file", "dir"}},
        {"between a pax header and its member",
            archiveOf({member("x", 'x', paxRecord("path", "long/name")), member("file", 'A', acl),
                member("file", '0', "data"), member("dir/", '5', "")}),
            {"long/name", "dir"}},
        {"with data of several blocks",
            archiveOf({member("file", 'A', std::string(1500, 'u')), member("file", '0', "data"),
                member("dir/", '5', "")}),
            {"file", "dir"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto parser = std::make_shared<StoTarParser>();
        parser->setHandle(memoryHandle(c.archive));
        int error = -1;
        auto entries = parseEntries(*parser, &error);
        EXPECT_EQ(error, 0);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(nameOf(*entries[0]), c.names[0]);
        EXPECT_EQ(extractEntry(*parser, *entries[0]).data, textBytes("data"));
        EXPECT_EQ(nameOf(*entries[1]), c.names[1]);
        EXPECT_TRUE(entries[1]->boolForKey(StoIsDirectory));
    }
    // An ACL header must be followed by its member.
    int error = 0;
    // An ACL header with its data but no member after it.
    auto cut = joined(tarHeader("file", 'A', 600), padded(std::string(600, 'u')));
    tarEntries(cut, &error);
    EXPECT_NE(error, 0);
    // An ACL header whose 600 bytes of data are missing.
    tarEntries(tarHeader("file", 'A', 600), &error);
    EXPECT_NE(error, 0);
}

// name is both the archive's extension and the test's name; longNames is passed to makeTree and is
// true only for formats that can store long names.
struct ToolCase {
    const char* name;
    const char* command; // %s: archive, then the folder holding "tree"
    bool longNames;
};

class TarTools : public testing::TestWithParam<ToolCase> { };

// Real tools' archives extract to the very tree they were made from.
TEST_P(TarTools, ExtractsTheTreeTheToolArchived)
{
    const ToolCase& c = GetParam();
    std::string tool = std::string(c.command).substr(0, std::string(c.command).find(' '));
    if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    TemporaryFolder folder;
    makeTree(folder.path() / "in" / "tree", c.longNames);
    fs::path archive = folder.path() / (std::string("archive.") + c.name);
    char command[1024];
    // The first %s receives the archive path and the second the folder holding "tree", both quoted
    // for the shell.
    std::snprintf(command, sizeof(command), c.command, shellQuoted(archive).c_str(),
        shellQuoted(folder.path() / "in").c_str());
    ASSERT_EQ(run(command), 0) << command;
    ASSERT_EQ(extract(archive, folder.path() / "out"), 0);
    // An empty list means that the extracted tree matches the one the tool archived.
    auto problems = differences(folder.path() / "in" / "tree", folder.path() / "out" / "tree");
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

// The pax-global case writes a global size record of 5, which, as the tests above require, must
// not become the data length of any member.
INSTANTIATE_TEST_SUITE_P(Formats, TarTools,
    testing::Values(ToolCase {"v7.tar", "tar --format=v7 -cf %s -C %s tree", false},
        ToolCase {"ustar.tar", "tar --format=ustar -cf %s -C %s tree", false},
        ToolCase {"gnu.tar", "tar --format=gnu -cf %s -C %s tree", true},
        ToolCase {"pax.tar", "tar --format=pax -cf %s -C %s tree", true},
        ToolCase {"pax-global.tar", "tar --format=pax --pax-option=size=5,uname=globaluser -cf %s -C %s tree",
            true},
        ToolCase {"bsd-ustar.tar", "bsdtar --format=ustar -cf %s -C %s tree", false},
        ToolCase {"bsd-gnu.tar", "bsdtar --format=gnutar -cf %s -C %s tree", true},
        ToolCase {"bsd-pax.tar", "bsdtar --format=pax -cf %s -C %s tree", true},
        ToolCase {"bsd-v7.tar", "bsdtar --format=v7tar -cf %s -C %s tree", false},
        ToolCase {"tar.gz", "tar --format=pax -czf %s -C %s tree", true},
        ToolCase {"tgz", "tar --format=gnu -czf %s -C %s tree", true},
        ToolCase {"tar.bz2", "tar --format=pax -cjf %s -C %s tree", true}),
    [](const testing::TestParamInfo<ToolCase>& info) {
        // Test names may hold only letters, digits and underscores, so "tar.gz" becomes "tar_gz".
        std::string name = info.param.name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });
