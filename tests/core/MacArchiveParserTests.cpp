// The Mac fork merging base through the tests' fixture format: "._" companions matched to
// their files in and out of order, directory forks, dropped "__MACOSX" folders, MacBinary
// expansion with its header checks, the switch that turns all of it off, and what reaches
// the delegate when a companion is damaged.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "reader/core/StoAppleDouble.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"
#include "support/FixtureParser.h"
#include "support/MacFixtureParser.h"

namespace {

// Records every entry and reads each one while it is being handed on, as an extractor would.
struct ForkCollector : StoArchiveParserDelegate {
    // Every entry dictionary, in the order the parser hands it on.
    std::vector<std::shared_ptr<StoDict>> entries;
    std::vector<std::string> contentsDuringHandOff;

    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser& parser, const std::shared_ptr<StoDict>& dict) override
    {
        entries.push_back(dict);
        // Reading inside the call checks that forks are readable before parsing ends; these
        // results are later compared with reads made after the parse.
        auto fh = parser.handleForEntryWithDictionary(*dict, false);
        contentsDuringHandOff.push_back(fh ? fh->remainingFileContents().string() : "<none>");
    }
};

// "name", "name/" for a directory, with " [fork]" for a resource fork.
std::string summary(const StoDict& dict)
{
    auto name = dict.pathForKey(StoFileName);
    std::string text = name ? name->string() : "<none>";
    if (dict.boolForKey(StoIsDirectory)) text += "/";
    if (dict.boolForKey(StoIsResourceFork)) text += " [fork]";
    return text;
}

// parseFixture hands the collector's address to the parser as delegate, so this is kept behind a
// unique_ptr and never moved.
struct ParseResult {
    std::shared_ptr<MacFixtureParser> parser;
    ForkCollector collector;
    std::vector<std::string> summaries;
    // Stays -1 until parseWithoutExceptions stores its result.
    int code = -1;
};

std::unique_ptr<ParseResult> parseFixture(
    const FixtureArchive& archive, std::function<void(MacFixtureParser&)> setUp = nullptr)
{
    auto result = std::make_unique<ParseResult>();
    result->parser = macFixtureParser(archive.bytes());
    // setUp runs before the delegate is attached and parsing starts, so it can install
    // prepareEntry hooks or options.
    if (setUp) setUp(*result->parser);
    result->parser->setDelegate(&result->collector);
    result->code = result->parser->parseWithoutExceptions();
    for (const auto& entry : result->collector.entries)
        result->summaries.push_back(summary(*entry));
    return result;
}

std::string contentsAfterParse(StoArchiveParser& parser, const StoDict& dict)
{
    // Opens the entry again after parsing has finished; this assumes a handle is always returned.
    return parser.handleForEntryWithDictionary(dict, false)->remainingFileContents().string();
}

// Builds a companion file: the AppleDouble header for a fork of this size, optionally with
// extended attributes, followed by the fork bytes.
std::string appleDouble(const std::string& fork, const StoExtendedAttributeDictionary* attributes = nullptr)
{
    auto out = StoMemoryHandle::memoryHandleForWriting();
    StoAppleDouble::writeAppleDoubleHeaderToHandle(*out, static_cast<uint32_t>(fork.size()), attributes);
    out->writeBytes(static_cast<int32_t>(fork.size()), fork.data());
    return out->data().string();
}

// ---- MacBinary ----

uint16_t xmodemCRC(const uint8_t* bytes, size_t length)
{
    // This is the XMODEM CRC-16, with polynomial 0x1021, starting value 0, and the most
    // significant bit first. Its standard check value 0x31C3 for "123456789" is asserted in the
    // version cases.
    uint16_t crc = 0;
    for (size_t i = 0; i < length; i++) {
        crc ^= uint16_t(bytes[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

void putBE(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int width)
{
    // Writes the low width bytes of value big-endian, so width 2 and 0x1234 give 12 34.
    for (int i = 0; i < width; i++)
        bytes[at + i] = uint8_t(value >> (8 * (width - 1 - i)));
}

void seal(std::vector<uint8_t>& header)
{
    // Stores the CRC of header bytes 0 to 123 at offsets 124 and 125.
    putBE(header, 124, xmodemCRC(header.data(), 124), 2);
}

struct MacBinaryFile {
    std::string name = "Read Me";
    std::string data;
    std::string resource;
    // Length of the secondary header that follows the main one. It is written into the header only
    // for checked headers, and the layout pads it to 128 bytes.
    uint16_t secondaryHeader = 0;
};

// A version 1 header (no CRC) when `checked` is false, else version 2.
std::vector<uint8_t> macBinaryHeader(const MacBinaryFile& file, bool checked = true)
{
    std::vector<uint8_t> h(128);
    // The name length goes at byte 1 and the name at byte 2, cut to 63 bytes; type and creator
    // follow at 65.
    h[1] = uint8_t(file.name.size());
    std::memcpy(&h[2], file.name.data(), std::min<size_t>(file.name.size(), 63));
    std::memcpy(&h[65], "TEXTttxt", 8);
    // High byte of the Finder flags. Together with 0x20 at 101 in a checked header, it reads back
    // as 0x0120.
    h[73] = 0x01;
    putBE(h, 83, uint32_t(file.data.size()), 4);
    putBE(h, 87, uint32_t(file.resource.size()), 4);
    // Creation and modification dates, which the field check reads back as seconds since 1904.
    putBE(h, 91, 0xB0000000, 4);
    putBE(h, 95, 0xB0000100, 4);
    if (checked) {
        h[101] = 0x20;
        putBE(h, 120, file.secondaryHeader, 2);
        seal(h);
    }
    return h;
}

std::string paddedTo128(std::string bytes)
{
    // Rounds the length up to a multiple of 128 with zero bytes: 13 becomes 128, 0 stays 0, and
    // 129 becomes 256.
    bytes.resize((bytes.size() + 127) / 128 * 128);
    return bytes;
}

std::string macBinary(const MacBinaryFile& file)
{
    auto header = macBinaryHeader(file);
    // The layout is a 128-byte header, the padded secondary header, the padded data fork, and then
    // the resource fork unpadded. With a secondary header of 5 and a 13-byte data fork, the data
    // starts at 256 and the resource fork at 384.
    return std::string(header.begin(), header.end()) + paddedTo128(std::string(file.secondaryHeader, 'S'))
        + paddedTo128(file.data) + file.resource;
}

// Returns a setUp that sets key to true on every entry whose name ends in ".bin" before the parser
// examines it.
std::function<void(MacFixtureParser&)> markEntries(const char* key)
{
    return [key](MacFixtureParser& parser) {
        parser.prepareEntry = [key](StoDict& dict) {
            if (dict.pathForKey(StoFileName)->string().ends_with(".bin")) dict.set(key, true);
        };
    };
}

} // namespace

TEST(StoMacArchiveParser, MergesMacOSXCompanionIntoItsFile)
{
    StoExtendedAttributeDictionary attributes {{"user.colour", StoData(std::string_view("blue"))}};
    auto result = parseFixture(FixtureArchive()
                                   .directory("a/")
                                   .file("a/x", "data of x", 0100644)
                                   .directory("__MACOSX/")
                                   .directory("__MACOSX/a/")
                                   .file("__MACOSX/a/._x", appleDouble("RSRC", &attributes), 0100644));
    ASSERT_EQ(result->code, 0);
    // The companion and the __MACOSX folders never reach the delegate themselves; the companion
    // comes out as a fork entry right after a/x.
    ASSERT_EQ(result->summaries, (std::vector<std::string> {"a/", "a/x", "a/x [fork]"}));

    const auto& entries = result->collector.entries;
    const StoDict& fork = *entries[2];
    // The fork shares the very path object of its file, not just an equal path.
    EXPECT_EQ(fork.pathForKey(StoFileName).get(), entries[1]->pathForKey(StoFileName).get());
    // The size is that of the fork "RSRC", and StoIndex 2 matches the fork's position among the
    // three entries handed on.
    EXPECT_EQ(fork.int64ForKey(StoFileSize), 4);
    EXPECT_EQ(fork.int64ForKey(StoIndex), 2);
    // The companion's offset, length and permissions are not carried over to the fork.
    for (const char* gone : {StoDataOffset, StoDataLength, StoPosixPermissions})
        EXPECT_FALSE(fork.contains(gone));
    // The companion's own dictionary is kept under StoMacOriginalDictionary, with its full path.
    auto original = fork.dictForKey(StoMacOriginalDictionary);
    ASSERT_TRUE(original);
    EXPECT_EQ(original->pathForKey(StoFileName)->string(), "__MACOSX/a/._x");
    // The attributes written into the AppleDouble header come back as the fork's extended
    // attributes.
    auto xattrs = fork.dictForKey(StoExtendedAttributes);
    ASSERT_TRUE(xattrs);
    EXPECT_EQ(xattrs->dataForKey("user.colour")->view(), "blue");

    // During the hand-off the fork is read from the companion's bytes already in memory.
    EXPECT_EQ(result->parser->rawOpened, (std::vector<std::string> {"a", "a/x", "__MACOSX/a/._x"}));
    EXPECT_EQ(result->collector.contentsDuringHandOff[2], "RSRC");
    // Opened again after parsing, the fork and the file each still give their own bytes.
    EXPECT_EQ(contentsAfterParse(*result->parser, fork), "RSRC");
    EXPECT_EQ(contentsAfterParse(*result->parser, *entries[1]), "data of x");
    EXPECT_EQ(result->parser->inspected, std::vector<std::string> {"a/x"});
}

TEST(StoMacArchiveParser, PlacesCompanionsWhateverTheirOrder)
{
    std::string fork = appleDouble("fork");
    // A companion that comes before its file is held back. It is emitted as that file's fork,
    // taking the file's directory flag, if the file arrives next. It is emitted alone with the
    // derived name if another entry, another companion or the end comes first. A companion the
    // parser cannot read, or one whose name gives no file, passes through unchanged, and the
    // __MACOSX folder itself is dropped while other files in it are kept.
    struct Case {
        const char* label;
        FixtureArchive archive;
        std::vector<std::string> expected;
    } cases[] = {
        {"companion beside its file", FixtureArchive().file("x", "x").file("._x", fork), {"x", "x [fork]"}},
        {"companion first is queued", FixtureArchive().file("._x", fork).file("x", "x"), {"x [fork]", "x"}},
        {"queued companion of a missing file, then another file",
            FixtureArchive().file("._y", fork).file("z", "z"), {"y [fork]", "z"}},
        {"queued companion at the end", FixtureArchive().file("z", "z").file("__MACOSX/._w", fork),
            {"z", "w [fork]"}},
        {"queued companion replaced by the next one",
            FixtureArchive().file("._p", fork).file("._q", fork).file("q", "q"),
            {"p [fork]", "q [fork]", "q"}},
        {"directory fork", FixtureArchive().directory("a").directory("__MACOSX").file("__MACOSX/._a", fork),
            {"a/", "a/ [fork]"}},
        {"nested directory fork after a file inside it",
            FixtureArchive().directory("a").directory("a/b").file("a/b/f", "f").file("__MACOSX/a/._b", fork),
            {"a/", "a/b/", "a/b/f", "a/b/ [fork]"}},
        {"companion of a folder that comes later", FixtureArchive().file("__MACOSX/._d", fork).directory("d"),
            {"d/ [fork]", "d/"}},
        {"damaged companion passed on unchanged",
            FixtureArchive().file("._x", "not a companion").file("x", "x"), {"._x", "x"}},
        {"a companion of no file", FixtureArchive().file("__MACOSX/._", fork), {"__MACOSX/._"}},
        {"other files in __MACOSX are kept",
            FixtureArchive().directory("__MACOSX").file("__MACOSX/notes", "n"), {"__MACOSX/notes"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = parseFixture(c.archive);
        EXPECT_EQ(result->code, 0);
        EXPECT_EQ(result->summaries, c.expected);
        const auto& entries = result->collector.entries;
        for (size_t i = 0; i < entries.size(); i++) {
            // Whatever the order, what was read during the hand-off must equal what is read after
            // the parse, and each fork reads as "fork".
            EXPECT_EQ(
                result->collector.contentsDuringHandOff[i], contentsAfterParse(*result->parser, *entries[i]));
            if (entries[i]->boolForKey(StoIsResourceFork)) {
                EXPECT_EQ(result->collector.contentsDuringHandOff[i], "fork");
            }
        }
    }
}

TEST(StoMacArchiveParser, QueuedCompanionTakesTheNameObjectOfItsFile)
{
    auto result
        = parseFixture(FixtureArchive().file("__MACOSX/dir/._x", appleDouble("fork")).file("dir/x", "x"));
    ASSERT_EQ(result->summaries, (std::vector<std::string> {"dir/x [fork]", "dir/x"}));
    const auto& entries = result->collector.entries;
    // The fork is emitted before dir/x, yet it already holds the very path object that dir/x is
    // handed.
    EXPECT_EQ(entries[0]->pathForKey(StoFileName).get(), entries[1]->pathForKey(StoFileName).get());
}

TEST(StoMacArchiveParser, LeavesCompanionsItCannotUseAsTheyAre)
{
    std::string fork = appleDouble("fork");
    // Each change makes the companion unusable as a fork, so it must reach the delegate under its
    // own name. The changes are a stated size of 0x1010001, no size at all, or a stored CRC that
    // does not match the data.
    struct Case {
        const char* label;
        std::function<void(StoDict&)> prepare;
    } cases[] = {
        {"larger than an AppleDouble file is read",
            [](StoDict& d) { d.set(StoFileSize, int64_t(0x1010001)); }},
        {"no size", [](StoDict& d) { d.remove(StoFileSize); }},
        // The stored data fails its check: the fork would carry damaged bytes unnoticed.
        {"checksum mismatch", [](StoDict& d) { d.set(MacFixtureCRC32, int64_t(0x12345678)); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result
            = parseFixture(FixtureArchive().file("x", "x").file("._x", fork), [&](MacFixtureParser& parser) {
                  // Only the companion's dictionary is altered, before the parser looks at it.
                  parser.prepareEntry = [&](StoDict& d) {
                      if (d.pathForKey(StoFileName)->string() == "._x") c.prepare(d);
                  };
              });
        EXPECT_EQ(result->code, 0);
        EXPECT_EQ(result->summaries, (std::vector<std::string> {"x", "._x"}));
    }
}

TEST(StoMacArchiveParser, ExpandsMacBinaryFiles)
{
    MacBinaryFile both {"Both Forks", "the data fork", "the resource fork", 5};
    MacBinaryFile resourceOnly {"Res", "", "only resources", 0};
    MacBinaryFile dataOnly {"Dat", "only data", "", 0};
    // The header claims 200 data bytes starting at 128, ending at 328, but the entry is cut to 250
    // bytes.
    std::string liar = macBinary(MacBinaryFile {"Liar", std::string(200, 'd'), "rsrc", 0});
    std::string huge = macBinary(MacBinaryFile {"Huge", "data", "rsrc", 0});
    // Overwrites bytes 83 to 90, making both fork lengths 0xFFFFFFFF.
    std::memset(&huge[83], 0xFF, 8);

    // StoIsMacBinary declares an entry MacBinary outright, while StoMightBeMacBinary asks for a
    // header check first. The offsets are each produced entry's StoMacDataOffset: 128 after the
    // main header, 256 after a padded secondary header. An entry that fails keeps the name
    // app.bin.
    struct Case {
        const char* label;
        const char* key;
        std::string bytes;
        std::vector<std::string> expected;
        std::vector<int64_t> offsets;
        std::vector<std::string> contents;
    } cases[] = {
        {"both forks after a secondary header", StoIsMacBinary, macBinary(both),
            {"dir/Both Forks", "dir/Both Forks [fork]"}, {256, 384}, {"the data fork", "the resource fork"}},
        {"empty data fork gives only the resource fork", StoIsMacBinary, macBinary(resourceOnly),
            {"dir/Res [fork]"}, {128}, {"only resources"}},
        {"probed and recognised", StoMightBeMacBinary, macBinary(dataOnly), {"dir/Dat"}, {128},
            {"only data"}},
        {"probed and not MacBinary", StoMightBeMacBinary, std::string(300, 'x'), {"dir/app.bin"}, {}, {}},
        {"shorter than a header", StoIsMacBinary, macBinary(dataOnly).substr(0, 100), {"dir/app.bin"}, {},
            {}},
        {"data fork longer than the entry", StoIsMacBinary, liar.substr(0, 250), {"dir/app.bin"}, {}, {}},
        {"fork lengths that overflow 32 bits", StoIsMacBinary, huge, {"dir/app.bin"}, {}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = parseFixture(FixtureArchive().file("dir/app.bin", c.bytes), markEntries(c.key));
        ASSERT_EQ(result->code, 0);
        EXPECT_EQ(result->summaries, c.expected);
        const auto& entries = result->collector.entries;
        for (size_t i = 0; i < entries.size() && i < c.offsets.size(); i++) {
            EXPECT_EQ(entries[i]->int64ForKey(StoMacDataOffset), c.offsets[i]);
            EXPECT_EQ(result->collector.contentsDuringHandOff[i], c.contents[i]);
            EXPECT_EQ(contentsAfterParse(*result->parser, *entries[i]), c.contents[i]);
        }
        // When nothing was expanded, the single entry reads back as all of its original bytes.
        if (c.offsets.empty() && !entries.empty()) {
            EXPECT_EQ(result->collector.contentsDuringHandOff[0], c.bytes);
        }
    }
}

TEST(StoMacArchiveParser, MacBinaryForksCarryTheHeaderFields)
{
    MacBinaryFile both {"Both Forks", "the data fork", "the resource fork", 0};
    auto result = parseFixture(
        FixtureArchive().file("app.bin", macBinary(both), 0100644), markEntries(StoIsMacBinary));
    ASSERT_EQ(result->collector.entries.size(), 2u);
    for (const auto& entry : result->collector.entries) {
        // Type and creator are the big-endian ASCII "TEXT" and "ttxt" from header bytes 65 to 72.
        EXPECT_EQ(entry->int64ForKey(StoFileType), 0x54455854);
        EXPECT_EQ(entry->int64ForKey(StoFileCreator), 0x74747874);
        // The flags combine 0x01 from byte 73 with 0x20 from byte 101.
        EXPECT_EQ(entry->int64ForKey(StoFinderFlags), 0x0120);
        EXPECT_EQ(entry->dateForKey(StoCreationDate), StoDate::StoDateWithTimeIntervalSince1904(0xB0000000));
        EXPECT_EQ(entry->dateForKey(StoLastModificationDate),
            StoDate::StoDateWithTimeIntervalSince1904(0xB0000100));
        // Permissions come from the archive entry, since the MacBinary header written here holds
        // none.
        EXPECT_EQ(entry->int64ForKey(StoPosixPermissions), 0100644);
        for (const char* gone : {StoIsMacBinary, StoDataOffset, StoDataLength})
            EXPECT_FALSE(entry->contains(gone));
    }
    EXPECT_EQ(result->collector.entries[0]->int64ForKey(StoCompressedSize), 128);
    // 17 is the length of "the resource fork".
    EXPECT_EQ(result->collector.entries[1]->int64ForKey(StoFileSize), 17);
    EXPECT_EQ(result->parser->inspected, (std::vector<std::string> {"Both Forks", "Both Forks"}));
}

TEST(StoMacArchiveParser, KnownMacBinaryWithAnOverlongNameStaysInsideItsHeader)
{
    std::string bytes = macBinary(MacBinaryFile {"Name", "data", "", 0});
    // The name length byte now says 200, but the name field holds at most 63 bytes. The
    // declared-MacBinary entry's name is cut to 63 bytes rather than running on into later header
    // fields.
    bytes[1] = char(200);
    auto result = parseFixture(FixtureArchive().file("app.bin", bytes), markEntries(StoIsMacBinary));
    ASSERT_EQ(result->code, 0);
    ASSERT_EQ(result->collector.entries.size(), 1u);
    EXPECT_EQ(result->collector.entries[0]->pathForKey(StoFileName)->data().size(), 63u);
}

TEST(StoMacArchiveParser, DisabledForkHandlingPassesEverythingOn)
{
    auto result = parseFixture(FixtureArchive()
                                   .directory("__MACOSX")
                                   .file("__MACOSX/._x", appleDouble("fork"))
                                   .file("x", "x")
                                   .file("app.bin", macBinary(MacBinaryFile {"Name", "data", "rsrc", 0})),
        [](MacFixtureParser& parser) {
            markEntries(StoIsMacBinary)(parser);
            // StoDisableMacForkExpansionKey turns off both companion merging and MacBinary
            // expansion, so every entry passes through, __MACOSX included.
            parser.setObject(true, StoDisableMacForkExpansionKey);
        });
    ASSERT_EQ(result->code, 0);
    EXPECT_EQ(result->summaries, (std::vector<std::string> {"__MACOSX/", "__MACOSX/._x", "x", "app.bin"}));
    // With expansion off, the .bin entry marked MacBinary is flagged StoIsArchive instead, while
    // the plain file x is not.
    EXPECT_TRUE(result->collector.entries[3]->boolForKey(StoIsArchive));
    EXPECT_FALSE(result->collector.entries[2]->boolForKey(StoIsArchive));
}

TEST(StoMacArchiveParser, RefusesToRetainPositions)
{
    auto parser = macFixtureParser(FixtureArchive().bytes());
    auto dict = std::make_shared<StoDict>();
    dict->set(StoFileName, parser->StoPathWithString("x"));
    // Passing true to addEntryWithDictionary, which retains the position, is refused with
    // StoNotSupportedError.
    EXPECT_EQ(
        StoCallWithoutExceptions([&] { parser->addEntryWithDictionary(dict, true); }), StoNotSupportedError);
}

TEST(StoMacArchiveParser, RecognisesMacBinaryVersions)
{
    ASSERT_EQ(xmodemCRC(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);
    MacBinaryFile file {"Name", "data", "rsrc", 0};
    auto unchecked = macBinaryHeader(file, false);
    auto checked = macBinaryHeader(file, true);
    // Changes a copy of the header and reseals the CRC only if asked. A case can thus break the
    // CRC alone, or break a field behind a valid CRC.
    auto with = [](std::vector<uint8_t> h, std::function<void(std::vector<uint8_t>&)> change, bool reseal) {
        change(h);
        if (reseal) seal(h);
        return h;
    };
    // Version 1 has no CRC, version 2 has a valid one, and version 3 also carries "mBIN" at 102. A
    // checked header whose CRC is broken is not accepted as version 1 either. Any single
    // out-of-range field gives 0 even with a resealed CRC, as does a buffer shorter than 128
    // bytes.
    struct Case {
        const char* label;
        std::vector<uint8_t> header;
        int version;
    } cases[] = {
        {"version 1", unchecked, 1},
        {"version 2", checked, 2},
        {"version 3",
            with(
                checked, [](auto& h) { std::memcpy(&h[102], "mBIN", 4); }, true),
            3},
        {"wrong CRC and not version 1",
            with(
                checked, [](auto& h) { h[125] ^= 1; }, false),
            0},
        {"version 1 with a zero creation date",
            with(
                unchecked, [](auto& h) { putBE(h, 91, 0, 4); }, false),
            0},
        {"version 1 with a huge data fork",
            with(
                unchecked, [](auto& h) { h[83] = 0x80; }, false),
            0},
        {"first byte set",
            with(
                checked, [](auto& h) { h[0] = 1; }, true),
            0},
        {"byte 74 set",
            with(
                checked, [](auto& h) { h[74] = 1; }, true),
            0},
        {"byte 82 set",
            with(
                checked, [](auto& h) { h[82] = 1; }, true),
            0},
        {"reserved bytes set",
            with(
                checked, [](auto& h) { h[112] = 1; }, true),
            0},
        {"empty name",
            with(
                checked, [](auto& h) { h[1] = 0; }, true),
            0},
        {"name of 64 bytes",
            with(
                checked, [](auto& h) { h[1] = 64; }, true),
            0},
        {"NUL in the name",
            with(
                checked, [](auto& h) { h[3] = 0; }, true),
            0},
        {"short buffer", std::vector<uint8_t>(checked.begin(), checked.begin() + 127), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StoMacArchiveParser::macBinaryVersionForHeader(StoData(c.header)), c.version) << c.label;
}

TEST(StoMacArchiveParser, DescribesItsKeys)
{
    StoMacArchiveParser parser;
    struct Case {
        const char* key;
        const char* text;
    } keys[] = {
        {StoIsMacBinary, "Is an embedded MacBinary file"},
        {StoMightBeMacBinary, "Check for MacBinary"},
        {StoDisableMacForkExpansionKey, "Mac OS fork handling is disabled"},
        {"MacOriginalDictionary", "Original archive entry"},
        {"MacDataOffset", "Start of embedded data"},
        {"MacDataLength", "Length of embedded data"},
    };
    for (const auto& c : keys)
        EXPECT_EQ(parser.descriptionOfKey(c.key), c.text);
    // A key the parser does not own falls back to the general describer's label.
    EXPECT_EQ(parser.descriptionOfKey(StoFileName), StoEntryDescriber().descriptionOfKey(StoFileName));

    StoDict original;
    original.set(StoFileName, parser.StoPathWithString("a/._x"));
    original.set(StoFileSize, int64_t(10));
    StoDict dict;
    dict.set("MacOriginalDictionary", original);
    dict.set(StoMightBeMacBinary, int64_t(1));
    // The kept original dictionary is described as a whole entry, with the parser itself as
    // describer.
    EXPECT_EQ(parser.descriptionOfValueInDictionary(dict, "MacOriginalDictionary"),
        StoDescriptionOfEntryDictionary(original, parser));
    EXPECT_EQ(parser.descriptionOfValueInDictionary(dict, StoMightBeMacBinary), "Yes");
    dict.set(StoMightBeMacBinary, int64_t(0));
    EXPECT_EQ(parser.descriptionOfValueInDictionary(dict, StoMightBeMacBinary), "No");
    dict.set(StoMightBeMacBinary, int64_t(0x2a));
    // StoMightBeMacBinary shows 1 and 0 as Yes and No, and any other value as lowercase hex
    // without a prefix, so 0x2a gives "2a".
    EXPECT_EQ(parser.descriptionOfValueInDictionary(dict, StoMightBeMacBinary), "2a");
    // An absent key has no description.
    EXPECT_FALSE(parser.descriptionOfValueInDictionary(dict, StoIsMacBinary));
}

namespace {

// One member of a zip file, inflated; the peer archive keeps its sizes in a data descriptor,
// so the stream is inflated until it ends.
std::optional<std::string> zipMember(const std::string& path, const std::string& member)
{
    std::ifstream in(path, std::ios::binary);
    std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reads a little-endian 16-bit value at a byte offset in the zip.
    auto le16 = [&](size_t at) { return uint8_t(zip[at]) | (uint8_t(zip[at + 1]) << 8); };
    // Walks the local file headers, each a PK\3\4 signature starting a 30-byte fixed part, and
    // stops at the first position that is not one.
    for (size_t at = 0; at + 30 <= zip.size() && zip.compare(at, 4, "PK\3\4") == 0;) {
        // The name length is at 26 and the extra-field length at 28; the member's deflated data
        // starts after the fixed part, the name and the extra field.
        size_t nameLength = le16(at + 26), start = at + 30 + nameLength + le16(at + 28);
        if (zip.compare(at + 30, nameLength, member) != 0) {
            // With no length to skip by, the next member is found by searching for the next
            // signature.
            size_t next = zip.find("PK\3\4", at + 4);
            if (next == std::string::npos) break;
            at = next;
            continue;
        }
        z_stream stream {};
        // Window bits of -15 select raw deflate without a zlib header, which is how zip members
        // are stored.
        if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;
        // Output is capped at 64 KiB. A larger member leaves inflate short of the stream end, and
        // the function returns nullopt.
        std::string out(1 << 16, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(&zip[start]);
        stream.avail_in = uInt(zip.size() - start);
        stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
        stream.avail_out = uInt(out.size());
        int status = inflate(&stream, Z_FINISH);
        out.resize(stream.total_out);
        inflateEnd(&stream);
        if (status != Z_STREAM_END) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

} // namespace

TEST(StoMacArchiveParser, MergesACompanionMadeByAMac)
{
    std::string path = std::string(STOWLY_CORPUS) + "/zip/test_read_format_zip_mac_metadata.zip";
    // The corpus is optional; without it the case is skipped rather than failed.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "corpus not available: " << path;
    auto companion = zipMember(path, "__MACOSX/._file3");
    ASSERT_TRUE(companion);

    auto result = parseFixture(FixtureArchive()
                                   .file("file3", "contents")
                                   .directory("__MACOSX/")
                                   .file("__MACOSX/._file3", *companion));
    ASSERT_EQ(result->summaries, (std::vector<std::string> {"file3", "file3 [fork]"}));
    const StoDict& fork = *result->collector.entries[1];
    // This companion carries an empty resource fork, so the fork entry has size 0 and reads back
    // empty; what it adds are the extended attributes, here an ACL text.
    EXPECT_EQ(fork.int64ForKey(StoFileSize), 0);
    EXPECT_EQ(contentsAfterParse(*result->parser, fork), "");
    auto xattrs = fork.dictForKey(StoExtendedAttributes);
    ASSERT_TRUE(xattrs);
    ASSERT_TRUE(xattrs->dataForKey("com.apple.acl.text"));
    EXPECT_TRUE(xattrs->dataForKey("com.apple.acl.text")->string().starts_with("!#acl 1\n"));
}
