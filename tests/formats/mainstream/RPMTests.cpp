/*
 * Tests for the RPM parser build packages in memory: a 96-byte lead, a signature header padded to
 * a multiple of 8 bytes, an optional main header of string tags, then a few payload bytes. The
 * first test checks that the parser reports a single archive entry whose name is derived from the
 * headers and whose offset and length cover exactly the payload. The second checks the error codes
 * of broken packages. The third builds a real package with rpmbuild, when it is installed, and
 * extracts it through its payload.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "formats/mainstream/ArchiveTreeSupport.h"
#include "formats/mainstream/CompressedFileTestSupport.h"
#include "reader/formats/mainstream/StoRPMParser.h"

namespace {

namespace fs = std::filesystem;
using namespace ArchiveTree;

// Appends the value big-endian, most significant byte first, so 0x8EADE801 becomes 8E AD E8 01.
void put32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// The lead is all zeros apart from the four magic bytes at 0, the major version at byte 4, the
// name "leadname" at byte 10 and the signature type in byte 79. The name is what the payload is
// called when no main header follows.
std::vector<uint8_t> lead(int major, int signatureType)
{
    std::vector<uint8_t> bytes(96, 0);
    const uint8_t magic[4] = {0xED, 0xAB, 0xEE, 0xDB};
    std::memcpy(bytes.data(), magic, 4);
    bytes[4] = static_cast<uint8_t>(major);
    std::memcpy(&bytes[10], "leadname", 8);
    bytes[79] = static_cast<uint8_t>(signatureType);
    return bytes;
}

// A header structure of string tags.
std::vector<uint8_t> header(
    const std::vector<std::pair<uint32_t, std::string>>& tags, bool magic = true, uint32_t extraStore = 0)
{
    std::vector<uint8_t> bytes;
    // Without magic the header begins directly with its counts; the major-2 case below uses this
    // form.
    if (magic) {
        put32(bytes, 0x8EADE801);
        put32(bytes, 0);
    }
    std::string store;
    std::vector<uint8_t> index;
    // Each index entry is 16 bytes: tag, type 6, offset into the store, count 1. Each value is
    // stored with a trailing NUL, so {{1000, "hello"}, {1125, "xz"}} gives offsets 0 and 6 and the
    // 9-byte store "hello\0xz\0".
    for (const auto& [tag, value] : tags) {
        put32(index, tag);
        put32(index, 6);
        put32(index, static_cast<uint32_t>(store.size()));
        put32(index, 1);
        store += value + '\0';
    }
    // Extra NUL bytes only lengthen the store, which lets the signature below reach 14 bytes with
    // a one-character value.
    store.resize(store.size() + extraStore, '\0');
    // The entry count and store size come after the optional magic, then the index and then the
    // store.
    put32(bytes, static_cast<uint32_t>(tags.size()));
    put32(bytes, static_cast<uint32_t>(store.size()));
    return joined(joined(bytes, index), textBytes(store));
}

// Parses the bytes from memory; when error is given, it receives the parse's error code.
std::vector<std::shared_ptr<StoDict>> rpmEntries(const std::vector<uint8_t>& bytes, int* error = nullptr)
{
    auto parser = std::make_shared<StoRPMParser>();
    parser->setHandle(memoryHandle(bytes));
    return parseEntries(*parser, error);
}

} // namespace

TEST(RPM, PayloadNamesAndOffsets)
{
    // An index of 16 bytes and a store of 14, skipped as 32.
    auto signature = header({{1, "x"}}, true, 12);
    // The expected name is tag 1000 plus suffixes chosen by tags 1124 and 1125: ".cpio.gz" when
    // neither is set, ".cpio.xz" for "xz", only ".cpio" for "zstd", and ".bz2" alone for "tar"
    // with "bzip2". Major 1 has no main header and takes the lead's name.
    struct Case {
        std::vector<uint8_t> main;
        int major;
        const char* name;
    } cases[] = {
        {header({{1000, "hello"}, {1125, "xz"}}), 3, "hello.cpio.xz"},
        {header({{1000, "hello"}}), 3, "hello.cpio.gz"},
        {header({{1000, "hello"}, {1125, "zstd"}}), 3, "hello.cpio"},
        {header({{1000, "hello"}, {1124, "tar"}, {1125, "bzip2"}}), 3, "hello.bz2"},
        {header({{1000, "two"}}, false), 2, "two.cpio.gz"},
        {{}, 1, "leadname.cpio.gz"},
    };
    for (const Case& c : cases) {
        auto bytes = joined(lead(c.major, 5), signature);
        // The signature is 8 + 8 + 16 + 14 = 46 bytes, so (8 - 46 % 8) % 8 = 2 zero bytes bring it
        // to 48 before the main header.
        size_t padding = (8 - signature.size() % 8) % 8;
        bytes.resize(bytes.size() + padding, 0);
        // The 7-byte "PAYLOAD" is the last thing in the file, so the entry must start at size - 7
        // and be 7 bytes long.
        bytes = joined(joined(bytes, c.main), textBytes("PAYLOAD"));
        auto entries = rpmEntries(bytes);
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0]->pathForKey(StoFileName)->string(), c.name);
        EXPECT_TRUE(entries[0]->boolForKey(StoIsArchive));
        EXPECT_EQ(entries[0]->int64ForKey(StoDataOffset), static_cast<int64_t>(bytes.size()) - 7) << c.name;
        EXPECT_EQ(entries[0]->int64ForKey(StoDataLength), 7);
    }
}

TEST(RPM, BrokenPackagesAreErrors)
{
    int error = 0;
    // Signature type 3 is refused as unsupported.
    rpmEntries(joined(lead(3, 3), std::vector<uint8_t>(64, 0)), &error);
    EXPECT_EQ(error, StoNotSupportedError);
    // Signature type 5 with zeros where the signature header should start fails as illegal data.
    rpmEntries(joined(lead(3, 5), std::vector<uint8_t>(64, 0)), &error);
    EXPECT_EQ(error, StoIllegalDataError);
    // With signature type 0 the main header follows the lead directly; byte 11 is the low byte of
    // its big-endian entry count, which raises the count from 1 to 255 index entries of 16 bytes
    // each, more than the file holds.
    auto huge = header({{1000, "x"}});
    huge[11] = 0xFF; // an index of millions of entries in a tiny file
    rpmEntries(joined(lead(3, 0), huge), &error);
    EXPECT_EQ(error, StoInputError);
}

TEST(RPM, PayloadOfABuiltPackageIsItsCpioArchive)
{
    // Skips, rather than fails, on machines without rpmbuild.
    if (!haveTool("rpmbuild")) GTEST_SKIP() << "rpmbuild is not installed";
    TemporaryFolder folder;
    fs::path top = folder.path() / "top";
    fs::create_directories(top / "SPECS");
    std::ofstream(top / "SPECS" / "hello.spec")
        << "Name: hello\nVersion: 1\nRelease: 1\nSummary: s\nLicense: MIT\n"
           "BuildArch: noarch\n%description\nd\n%install\n"
           "mkdir -p %{buildroot}/opt\necho hi > %{buildroot}/opt/greeting\n"
           "%files\n/opt/greeting\n";
    // Builds under the temporary top folder only, asks for a gzip payload and turns off the
    // post-install steps so that the package holds just /opt/greeting.
    ASSERT_EQ(run("rpmbuild --quiet -bb --define '_topdir " + top.string()
                  + "' --define '_binary_payload w9.gzdio' --define '__os_install_post %{nil}' "
                  + shellQuoted(top / "SPECS" / "hello.spec")),
        0);
    // The path follows rpmbuild's layout of RPMS/arch/name-version-release.arch.rpm.
    fs::path package = top / "RPMS" / "noarch" / "hello-1-1.noarch.rpm";
    // The package unwraps through its gzip payload to the files of its cpio archive in one go.
    ASSERT_EQ(extract(package, folder.path() / "out"), 0);
    std::ifstream in(folder.path() / "out" / "opt" / "greeting");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi\n");
}
