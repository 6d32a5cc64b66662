// AppleDouble headers and resource forks: round trips through the writer, the exact layout of
// the attribute block, a companion file made on a Mac, and damaged headers and maps that must
// end in a library error rather than a crash, a hang or a huge allocation.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reader/core/StoAppleDouble.h"
#include "reader/core/StoResourceFork.h"
#include "support/TestHandles.h"

namespace {

using Attributes = StoExtendedAttributeDictionary;
using Bytes = std::vector<uint8_t>;

StoData dataOf(const std::string& text)
{
    return StoData(std::string_view(text));
}

// Writes `value` big-endian into `width` bytes at `offset`; at() makes a write outside the vector
// throw rather than grow it.
void putBE(Bytes& bytes, size_t offset, uint32_t value, int width)
{
    for (int i = 0; i < width; i++)
        bytes.at(offset + i) = uint8_t(value >> (8 * (width - 1 - i)));
}

// Grows the vector by `width` bytes and fills them big-endian.
void appendBE(Bytes& bytes, uint32_t value, int width)
{
    bytes.resize(bytes.size() + width);
    putBE(bytes, bytes.size() - width, value, width);
}

// Big-endian reading counterpart of putBE.
uint32_t getBE(const Bytes& bytes, size_t offset, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; i++)
        value = (value << 8) | bytes.at(offset + i);
    return value;
}

// The code of the library exception `body` raises, 0 when it raises none.
template<class Body> int raisedCode(Body&& body)
{
    try {
        body();
    } catch (const StoException& e) {
        // parseException gives the code of the caught exception; 0 means the body raised nothing.
        return StoException::parseException(e);
    }
    return 0;
}

// Writes an AppleDouble header for a fork of fork.size() bytes, then the fork itself, and returns
// the whole buffer; a missing dictionary is passed as null.
Bytes writeAppleDouble(const std::optional<Attributes>& attributes, const Bytes& fork)
{
    auto handle = StoMemoryHandle::memoryHandleForWriting();
    StoAppleDouble::writeAppleDoubleHeaderToHandle(
        *handle, uint32_t(fork.size()), attributes ? &*attributes : nullptr);
    handle->writeBytes(int32_t(fork.size()), fork.data());
    return handle->mutableData();
}

struct ParsedAppleDouble {
    bool recognised = false;
    // -1 until the parser stores a value, so a parser that leaves them alone is visible.
    int64_t forkOffset = -1;
    int64_t forkLength = -1;
    // nullopt when the file yields no dictionary at all, which the tests keep apart from an empty
    // one.
    std::optional<Attributes> attributes;
};

ParsedAppleDouble parseAppleDouble(const Bytes& bytes)
{
    ParsedAppleDouble parsed;
    auto handle = memoryHandle(bytes);
    parsed.recognised = StoAppleDouble::parseAppleDoubleWithHandle(
        *handle, &parsed.forkOffset, &parsed.forkLength, &parsed.attributes);
    return parsed;
}

// A 32-byte Finder value with nonzero bytes at 0 and 8; unlike the all-zero value, it comes back
// from a round trip.
StoData finderInfo(int firstByte)
{
    Bytes bytes(32);
    bytes[0] = uint8_t(firstByte);
    bytes[8] = 0x40;
    return StoData(bytes);
}

} // namespace

// ---- AppleDouble: writing and reading back ----

TEST(StoAppleDouble, RoundTripsForkAndAttributes)
{
    struct Case {
        const char* what;
        std::optional<Attributes> written;
        std::optional<Attributes> read;
    };
    // A 127-byte name comes back; the 128-byte one does not.
    const std::string longest(127, 'n');
    const std::string tooLong(128, 'x');
    // Each case pairs what is written with what must be read back: an empty dictionary, an
    // all-zero Finder entry and the over-long name all vanish.
    const Case cases[] = {
        {"no attributes", std::nullopt, std::nullopt},
        {"empty dictionary", Attributes {}, std::nullopt},
        {"finder info only", Attributes {{"com.apple.FinderInfo", finderInfo(1)}},
            Attributes {{"com.apple.FinderInfo", finderInfo(1)}}},
        {"zero finder info and one attribute",
            Attributes {{"com.apple.FinderInfo", StoData(Bytes(32))}, {"a", dataOf("12345")}},
            Attributes {{"a", dataOf("12345")}}},
        {"several, one empty, names of every padding",
            Attributes {{"com.apple.FinderInfo", finderInfo(7)}, {"ab", dataOf("")},
                {"abc", dataOf("value of abc")}, {"abcd", dataOf("x")},
                {"user.\xc3\xa9t\xc3\xa9", dataOf(std::string("\0\1\2", 3))}, {longest, dataOf("kept")},
                {tooLong, dataOf("left out")}},
            Attributes {{"com.apple.FinderInfo", finderInfo(7)}, {"ab", dataOf("")},
                {"abc", dataOf("value of abc")}, {"abcd", dataOf("x")},
                {"user.\xc3\xa9t\xc3\xa9", dataOf(std::string("\0\1\2", 3))}, {longest, dataOf("kept")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs with no fork and with a 1000-byte fork, which must sit at the very end of
        // the file.
        for (const Bytes& fork : {Bytes {}, countingBytes(1000)}) {
            Bytes file = writeAppleDouble(c.written, fork);
            ParsedAppleDouble parsed = parseAppleDouble(file);
            ASSERT_TRUE(parsed.recognised);
            EXPECT_EQ(parsed.forkLength, int64_t(fork.size()));
            EXPECT_EQ(parsed.forkOffset + parsed.forkLength, int64_t(file.size()));
            EXPECT_TRUE(std::equal(fork.begin(), fork.end(), file.begin() + parsed.forkOffset));
            EXPECT_EQ(parsed.attributes, c.read);
        }
    }
}

TEST(StoAppleDouble, WritesTheDocumentedLayout)
{
    // Finder information only: no attribute block at all.
    Bytes plain = writeAppleDouble(Attributes {{"com.apple.FinderInfo", finderInfo(1)}}, bytesOf({0xee}));
    // 26 header bytes, two 12-byte entries (to 50), 32 Finder bytes (to 82) and the 1-byte fork
    // make 83.
    ASSERT_EQ(plain.size(), 83u);
    EXPECT_EQ(getBE(plain, 0, 4), 0x00051607u);
    EXPECT_EQ(getBE(plain, 4, 4), 0x00020000u);
    EXPECT_EQ(getBE(plain, 24, 2), 2u);
    // Entry 9 (Finder information) at 50 for 32 bytes, then entry 2 (resource fork) at 82 for 1
    // byte.
    EXPECT_EQ(Bytes(plain.begin() + 26, plain.begin() + 50),
        bytesOf({0, 0, 0, 9, 0, 0, 0, 50, 0, 0, 0, 32, 0, 0, 0, 2, 0, 0, 0, 82, 0, 0, 0, 1}));
    EXPECT_EQ(plain[50], 1);

    // One attribute "a" of 5 bytes: descriptors take 16 bytes, the value sits at 136.
    Bytes file = writeAppleDouble(Attributes {{"a", dataOf("hello")}}, bytesOf({0xee}));
    ASSERT_EQ(file.size(), 142u);
    // The Finder entry now runs from 50 to 141: 32 bytes, 2 padding bytes to 84, a 36-byte
    // attribute header to 120, a 16-byte descriptor to 136, then the 5-byte value.
    EXPECT_EQ(getBE(file, 34, 4), 91u); // Finder entry length
    EXPECT_EQ(getBE(file, 42, 4), 141u); // resource fork offset
    EXPECT_EQ(getBE(file, 82, 2), 0u); // padding
    EXPECT_EQ(getBE(file, 84, 4), 0x41545452u);
    EXPECT_EQ(getBE(file, 92, 4), 141u); // total size
    EXPECT_EQ(getBE(file, 96, 4), 136u); // first value
    EXPECT_EQ(getBE(file, 100, 4), 5u); // value length
    EXPECT_EQ(getBE(file, 118, 2), 1u); // count
    // Descriptor: offset 136, length 5, 2 flag bytes, name length 2 ('a' plus its NUL), the name,
    // then three zeros padding its 13 bytes to 16.
    EXPECT_EQ(Bytes(file.begin() + 120, file.begin() + 141),
        bytesOf({0, 0, 0, 136, 0, 0, 0, 5, 0, 0, 2, 'a', 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}));
}

TEST(StoAppleDouble, ShortFinderInfoCannotBeWritten)
{
    // Finder information of 5 bytes instead of 32 makes the writer raise.
    Attributes attributes {{"com.apple.FinderInfo", dataOf("short")}};
    auto handle = StoMemoryHandle::memoryHandleForWriting();
    EXPECT_EQ(raisedCode([&] { StoAppleDouble::writeAppleDoubleHeaderToHandle(*handle, 0, &attributes); }),
        StoUnknownError);
}

// ---- AppleDouble: reading ----

TEST(StoAppleDouble, RecognisesOnlyVersionTwoWithForkOrFinderInfo)
{
    Bytes good = writeAppleDouble(std::nullopt, bytesOf({1, 2, 3}));
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        bool recognised;
    };
    // Each case overwrites one 4-byte word of a valid file and says whether it must still be
    // recognised.
    const Case cases[] = {
        {"valid", 0, 0x00051607, true},
        {"AppleSingle magic", 0, 0x00051600, false},
        {"version 1", 4, 0x00010000, false},
        {"filler is not checked", 8, 0x4d616320, true},
        {"neither fork nor Finder information", 30, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = good;
        putBE(file, c.offset, c.value, 4);
        // Bytes 30 and 42 are the offsets of the two entries, so this case zeroes both.
        if (c.offset == 30) putBE(file, 42, 0, 4);
        EXPECT_EQ(parseAppleDouble(file).recognised, c.recognised);
    }
}

TEST(StoAppleDouble, ZeroFinderInfoWithoutBlockGivesNoDictionary)
{
    Bytes file = writeAppleDouble(std::nullopt, bytesOf({9}));
    ParsedAppleDouble parsed = parseAppleDouble(file);
    ASSERT_TRUE(parsed.recognised);
    EXPECT_FALSE(parsed.attributes.has_value());
    // 82 = 26 + 24 + 32: the Finder entry is still laid out, all zero, ahead of the fork.
    EXPECT_EQ(parsed.forkOffset, 82);

    // Null out-values are allowed.
    auto handle = memoryHandle(file);
    EXPECT_TRUE(StoAppleDouble::parseAppleDoubleWithHandle(*handle, nullptr, nullptr, nullptr));
}

// A Finder entry with one attribute descriptor per given name (stored with the given name
// length), every value "v" followed by its index, laid out as a writer would.
Bytes appleDoubleWithDescriptors(const std::vector<std::pair<Bytes, int>>& names, bool attrMagic = true)
{
    Attributes placeholder;
    for (size_t i = 0; i < names.size(); i++)
        placeholder["n" + std::to_string(i)] = dataOf("v" + std::to_string(i));
    Bytes file = writeAppleDouble(placeholder, {});
    // The descriptors start at 120, right after the attribute header.
    size_t at = 120;
    for (const auto& [name, storedLength] : names) {
        // Every placeholder name has 2 bytes, so each descriptor keeps its 16 bytes.
        file.at(at + 10) = uint8_t(storedLength);
        for (size_t i = 0; i < 2; i++)
            file.at(at + 11 + i) = i < name.size() ? name[i] : 0;
        at += 16;
    }
    // Byte 84 is the first byte of the attribute block's magic.
    if (!attrMagic) file[84] = 'X';
    return file;
}

TEST(StoAppleDouble, SkipsUnusableNamesAndMissingBlock)
{
    Bytes file
        = appleDoubleWithDescriptors({{bytesOf({'o', 'k'}), 3}, {bytesOf({0xff, 'x'}), 3}, {{}, 0}, {{}, 1}});
    ParsedAppleDouble parsed = parseAppleDouble(file);
    ASSERT_TRUE(parsed.recognised);
    // A name that is not UTF-8, one of length 0 (which also shortens its descriptor and
    // misplaces the next) and an empty one: only the valid first name survives.
    EXPECT_EQ(parsed.attributes, (Attributes {{"ok", dataOf("v0")}}));

    Bytes noMagic = appleDoubleWithDescriptors({{bytesOf({'o', 'k'}), 3}}, false);
    parsed = parseAppleDouble(noMagic);
    ASSERT_TRUE(parsed.recognised);
    // A block without its magic still gives an empty dictionary, not a missing one.
    EXPECT_EQ(parsed.attributes, Attributes {});
}

TEST(StoAppleDouble, EmptyValueDoesNotHideTheValueAtItsOffset)
{
    // An empty value shares its offset with the next one; both must come back.
    Attributes attributes {{"a", dataOf("")}, {"b", dataOf("")}, {"c", dataOf("bytes of c")}};
    // All three must come back, both empty values included.
    EXPECT_EQ(parseAppleDouble(writeAppleDouble(attributes, {})).attributes, attributes);
}

TEST(StoAppleDouble, OverlappingValuesAreReadOnceWithoutSeekingBack)
{
    Attributes attributes {{"a", dataOf("first")}, {"b", dataOf("second")}};
    Bytes file = writeAppleDouble(attributes, {});
    // b's value now starts inside a's.
    putBE(file, 136, getBE(file, 120, 4) + 2, 4);
    ParsedAppleDouble parsed = parseAppleDouble(file);
    ASSERT_TRUE(parsed.attributes.has_value());
    EXPECT_EQ(*parsed.attributes, (Attributes {{"a", dataOf("first")}}));

    // Values pointing back into the header would need a backward seek: they are left out.
    putBE(file, 136, 10, 4);
    putBE(file, 120, 10, 4);
    parsed = parseAppleDouble(file);
    EXPECT_EQ(parsed.attributes, Attributes {});
}

TEST(StoAppleDouble, DamagedHeadersRaiseLibraryErrors)
{
    Attributes attributes {
        {"com.apple.FinderInfo", finderInfo(3)}, {"a", dataOf("hello")}, {"bb", dataOf("xy")}};
    // Fields patched below: 24 entry count, 30 and 34 the Finder entry's offset and length, 42 and
    // 46 the fork's, 118 the attribute count, 120 and 124 the first value's offset and length.
    const Bytes good = writeAppleDouble(attributes, countingBytes(40));
    struct Case {
        const char* what;
        size_t offset; // where `value` goes, or the new size when width is 0
        uint32_t value;
        int width;
        int code;
    };
    // A width of 0 cuts the file to `offset` bytes instead, and 40 falls inside the entry table
    // that runs from 26 to 50.
    const Case cases[] = {
        {"truncated inside the descriptors", 40, 0, 0, StoInputError},
        {"entry count past the end", 24, 0xffff, 2, StoInputError},
        {"fork past the end", 46, 41, 4, StoIllegalDataError},
        {"fork offset past the end", 42, 0xfffffff0, 4, StoIllegalDataError},
        {"Finder entry past the end", 30, 0xffffff00, 4, StoIllegalDataError},
        {"Finder entry length wraps", 34, 0xffffffff, 4, StoIllegalDataError},
        {"attribute count past the end", 118, 0xffff, 2, StoInputError},
        {"value offset past the end", 120, 0x7ffffff0, 4, StoInputError},
        {"value length past the end", 124, 0x10000, 4, StoInputError},
        {"value length over 2 GB", 124, 0x90000000, 4, StoIllegalDataError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = good;
        if (c.width == 0)
            file.resize(c.offset);
        else
            putBE(file, c.offset, c.value, c.width);
        EXPECT_EQ(raisedCode([&] { parseAppleDouble(file); }), c.code);
    }
}

// ---- AppleDouble: a companion made on a Mac ----

namespace {

// The member `name` of a gzipped portable-ASCII cpio archive.
std::optional<Bytes> cpioMember(const std::string& path, const std::string& name)
{
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) return std::nullopt;
    Bytes archive;
    uint8_t buffer[4096];
    int got;
    while ((got = gzread(file, buffer, sizeof buffer)) > 0)
        archive.insert(archive.end(), buffer, buffer + got);
    gzclose(file);
    std::string text(archive.begin(), archive.end());
    // Finds the member by its NUL-terminated name; the 76-byte fixed header comes just before it,
    // holding the size as 11 octal digits at its offset 65.
    size_t at = text.find(name + '\0');
    if (at == std::string::npos || at < 76) return std::nullopt;
    size_t header = at - 76;
    size_t size = std::stoul(text.substr(header + 65, 11), nullptr, 8);
    size_t start = at + name.size() + 1;
    // A size running past the archive gives nullopt rather than a short member.
    if (start + size > archive.size()) return std::nullopt;
    return Bytes(archive.begin() + start, archive.begin() + start + size);
}

} // namespace

TEST(StoAppleDouble, ReadsACompanionMadeOnAMac)
{
    std::string path = std::string(STOWLY_CORPUS) + "/cpio/test_write_disk_appledouble.cpio.gz";
    // Without the optional corpus the test is skipped, not failed.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "corpus not present: " << path;
    auto file = cpioMember(path, "./._file3");
    ASSERT_TRUE(file.has_value());
    ParsedAppleDouble parsed = parseAppleDouble(*file);
    ASSERT_TRUE(parsed.recognised);
    // A fork offset of 0x11f with length 0: the companion holds attributes and no fork data.
    EXPECT_EQ(parsed.forkOffset, 0x11f);
    EXPECT_EQ(parsed.forkLength, 0);
    ASSERT_TRUE(parsed.attributes.has_value());
    ASSERT_EQ(parsed.attributes->size(), 1u);
    // The one attribute is text ending in a NUL byte, which must stay in the value.
    const StoData& acl = parsed.attributes->at("com.apple.acl.text");
    EXPECT_EQ(acl.size(), 0x87u);
    EXPECT_EQ(acl.string().substr(0, 8), "!#acl 1\n");
    EXPECT_EQ(acl.string().back(), '\0');
}

// ---- Resource forks ----

namespace {

struct TestResource {
    uint32_t type;
    int16_t id;
    std::string data;
    std::string name; // empty: unnamed
    uint8_t attributes = 0;
    // Lets a reference point somewhere other than where its data was placed.
    std::optional<uint32_t> offset; // overrides the data offset the reference points at
};

// Packs four characters big-endian, so "STR " becomes the same number the fork stores.
constexpr uint32_t typeCode(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16
        | uint32_t(uint8_t(code[2])) << 8 | uint8_t(code[3]);
}

struct ForkLayout {
    Bytes bytes;
    // Where the map starts within bytes, for tests that patch map fields.
    size_t mapStart = 0;
};

// A fork laid out as the classic tools do: header, padding to 256, data area, then the map.
// `unreferenced` goes first in the data area with no reference to it.
ForkLayout buildFork(const std::vector<TestResource>& resources, const std::string& unreferenced = "")
{
    // Each data entry is a 4-byte big-endian length followed by the bytes.
    Bytes data;
    auto addData = [&](const std::string& bytes) {
        appendBE(data, uint32_t(bytes.size()), 4);
        data.insert(data.end(), bytes.begin(), bytes.end());
    };
    if (!unreferenced.empty()) addData(unreferenced);
    // Groups resources by type; typeOrder keeps the order in which types first appear, which the
    // type list and reference lists follow.
    std::map<uint32_t, std::vector<const TestResource*>> byType;
    std::vector<uint32_t> typeOrder;
    std::vector<uint32_t> offsets;
    for (const auto& r : resources) {
        if (byType[r.type].empty()) typeOrder.push_back(r.type);
        byType[r.type].push_back(&r);
    }

    Bytes names;
    std::map<const TestResource*, std::pair<uint32_t, int>> placed; // data offset, name offset
    for (uint32_t type : typeOrder) {
        for (const TestResource* r : byType[type]) {
            // Data offsets count from the data area's start, so with sampleResources STR 128 sits
            // at 0, STR 129 at 16, STR -1 at 20 and ICN# at 35.
            uint32_t offset = r->offset.value_or(uint32_t(data.size()));
            addData(r->data);
            int nameOffset = -1;
            if (!r->name.empty()) {
                // Names are length-prefixed strings; -1 marks no name and is later stored as
                // 0xFFFF.
                nameOffset = int(names.size());
                names.push_back(uint8_t(r->name.size()));
                names.insert(names.end(), r->name.begin(), r->name.end());
            }
            placed[r] = {offset, nameOffset};
        }
    }

    // The map's first 28 bytes: 16 for a copy of the header, zeros, the type list offset at 24 (28
    // here) and the name list offset at 26.
    Bytes map(28);
    size_t typeListSize = 2 + 8 * typeOrder.size();
    size_t referencesSize = 12 * resources.size();
    putBE(map, 24, 28, 2);
    putBE(map, 26, uint32_t(28 + typeListSize + referencesSize), 2);
    // Counts are stored minus one; with no types this wraps to 0xFFFF in 2 bytes, the empty map
    // NoHandleAndEmptyMaps reads.
    appendBE(map, uint32_t(typeOrder.size() - 1), 2);
    size_t referenceOffset = typeListSize;
    for (uint32_t type : typeOrder) {
        appendBE(map, type, 4);
        appendBE(map, uint32_t(byType[type].size() - 1), 2);
        // Reference list offsets count from the type list's start, so the first list begins after
        // 2 bytes plus 8 per type, at 18 for sampleResources.
        appendBE(map, uint32_t(referenceOffset), 2);
        referenceOffset += 12 * byType[type].size();
    }
    for (uint32_t type : typeOrder) {
        for (const TestResource* r : byType[type]) {
            appendBE(map, uint16_t(r->id), 2);
            appendBE(map, uint16_t(placed[r].second), 2);
            // Each 12-byte reference holds the id, the name offset, the attributes in the top byte
            // above a 24-bit data offset, and 4 zero bytes.
            appendBE(map, uint32_t(r->attributes) << 24 | placed[r].first, 4);
            appendBE(map, 0, 4);
        }
    }
    map.insert(map.end(), names.begin(), names.end());

    Bytes header(16);
    putBE(header, 0, 256, 4);
    putBE(header, 4, uint32_t(256 + data.size()), 4);
    putBE(header, 8, uint32_t(data.size()), 4);
    putBE(header, 12, uint32_t(map.size()), 4);
    // The map begins with a copy of the header.
    std::copy(header.begin(), header.end(), map.begin());

    ForkLayout fork;
    fork.bytes = header;
    // The header is padded to 256 bytes, where the data area begins.
    fork.bytes.resize(256);
    fork.bytes.insert(fork.bytes.end(), data.begin(), data.end());
    fork.mapStart = fork.bytes.size();
    fork.bytes.insert(fork.bytes.end(), map.begin(), map.end());
    return fork;
}

// Types appear as STR then ICN#, with a named resource with attributes, an empty one, an unnamed
// one and negative ids.
const std::vector<TestResource> sampleResources = {
    {typeCode("STR "), 128, "first string", "Greeting", 0x20, std::nullopt},
    {typeCode("ICN#"), -16455, std::string(256, '\x5a'), "", 0, std::nullopt},
    {typeCode("STR "), 129, "", "Empty", 0, std::nullopt},
    {typeCode("STR "), -1, "negative id", "", 0, std::nullopt},
};

// Parsing starts at `at`, so the fork's offsets count from there.
std::shared_ptr<StoResourceFork> parseFork(const Bytes& bytes, size_t at = 0)
{
    auto handle = memoryHandle(bytes);
    handle->seekToFileOffset(int64_t(at));
    return StoResourceFork::resourceForkWithHandle(handle);
}

} // namespace

TEST(StoResourceFork, ReadsTypesIdentifiersNamesAndData)
{
    ForkLayout fork = buildFork(sampleResources);
    // The fork need not start at the handle's beginning: offsets count from where it does.
    Bytes shifted = bytesOf({1, 2, 3, 4, 5});
    shifted.insert(shifted.end(), fork.bytes.begin(), fork.bytes.end());
    auto parsed = parseFork(shifted, 5);
    ASSERT_NE(parsed, nullptr);

    // Resources are grouped by type, then keyed by id.
    ASSERT_EQ(parsed->resources().size(), 2u);
    EXPECT_EQ(parsed->resources().at(typeCode("STR ")).size(), 3u);
    for (const auto& expected : sampleResources) {
        SCOPED_TRACE(expected.id);
        const StoResource& r = parsed->resources().at(expected.type).at(expected.id);
        EXPECT_EQ(r.type, expected.type);
        EXPECT_EQ(r.id, expected.id);
        EXPECT_EQ(r.attributes, expected.attributes);
        EXPECT_EQ(r.nameOffset.has_value(), !expected.name.empty());
        EXPECT_EQ(r.nameData.has_value(), !expected.name.empty());
        if (r.nameData) {
            EXPECT_EQ(r.nameData->string(), expected.name);
        }
        EXPECT_EQ(parsed->resourceDataForType(expected.type, expected.id), dataOf(expected.data));
    }
    // Data offsets stay relative to the data area, not to the handle.
    EXPECT_EQ(parsed->resources().at(typeCode("STR ")).at(128).dataOffset, 0u);
    EXPECT_EQ(parsed->resourceDataForType(typeCode("STR "), 130), std::nullopt);
    EXPECT_EQ(parsed->resourceDataForType(typeCode("snd "), 128), std::nullopt);
}

TEST(StoResourceFork, UnreferencedDataAndDanglingReferences)
{
    std::vector<TestResource> resources = sampleResources;
    resources[1].offset = 2; // inside another resource's length word
    // The unreferenced item shifts the other data offsets by its 4 + 18 bytes.
    ForkLayout fork = buildFork(resources, "nobody points here");
    auto parsed = parseFork(fork.bytes);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->resourceDataForType(typeCode("STR "), 128), dataOf("first string"));
    const StoResource& dangling = parsed->resources().at(typeCode("ICN#")).at(-16455);
    // The reference keeps its offset even though no data is attached to it.
    EXPECT_EQ(dangling.dataOffset, 2u);
    EXPECT_FALSE(dangling.data.has_value());
}

TEST(StoResourceFork, NoHandleAndEmptyMaps)
{
    EXPECT_EQ(StoResourceFork::resourceForkWithHandle(nullptr), nullptr);
    int error = -1;
    // With an error out-parameter, a null handle gives nullptr and reports code 0.
    EXPECT_EQ(StoResourceFork::resourceForkWithHandle(nullptr, &error), nullptr);
    EXPECT_EQ(error, 0);

    // With no resources the stored type count is 0xFFFF, which must read as an empty map.
    ForkLayout fork = buildFork({});
    auto parsed = StoResourceFork::resourceForkWithHandle(memoryHandle(fork.bytes), &error);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(parsed->resources().empty());
}

namespace {

// A map whose `types` type entries all share one reference list of `count` entries.
Bytes forkWithSharedReferenceList(int types, int count)
{
    // The map's head stays zero except the type list offset 28 at 24 and, once the size is known,
    // the name list offset at 26 just past the last reference.
    Bytes map(28);
    putBE(map, 24, 28, 2);
    appendBE(map, uint32_t(types - 1), 2);
    size_t listOffset = 2 + 8 * size_t(types);
    for (int i = 0; i < types; i++) {
        appendBE(map, uint32_t(0x41414141 + i), 4);
        appendBE(map, uint32_t(count - 1), 2);
        // Every type points at the same list.
        appendBE(map, uint32_t(listOffset), 2);
    }
    for (int j = 0; j < count; j++) {
        appendBE(map, uint32_t(j), 2);
        // Name offset 0xFFFF, no name, as buildFork writes for unnamed resources; the data offset
        // is 0.
        appendBE(map, 0xffff, 2);
        appendBE(map, 0, 4);
        appendBE(map, 0, 4);
    }
    putBE(map, 26, uint32_t(map.size()), 2);
    Bytes fork(16);
    // The data area and the map both start at 16, right after the header, with no data.
    putBE(fork, 0, 16, 4);
    putBE(fork, 4, 16, 4);
    putBE(fork, 12, uint32_t(map.size()), 4);
    fork.insert(fork.end(), map.begin(), map.end());
    return fork;
}

} // namespace

TEST(StoResourceFork, DamagedForksRaiseLibraryErrors)
{
    const ForkLayout good = buildFork(sampleResources);
    const size_t map = good.mapStart;
    // The first reference comes after the 28-byte map head, the 2-byte type count and two 8-byte
    // type entries.
    const size_t firstReference = map + 28 + 2 + 16;
    struct Case {
        const char* what;
        size_t offset; // where `value` goes, or the new size when width is 0
        uint32_t value;
        int width;
        int code;
    };
    // Offsets 0, 4, 8 and 12 are the header's data offset, map offset, data length and map length;
    // 256 is the first resource's length word; map+24 the type list offset; map+28 the type count;
    // map+28+2+4 and +6 the first type's reference count and list offset; firstReference+2 that
    // reference's name offset.
    const Case cases[] = {
        {"truncated header", 10, 0, 0, StoInputError},
        {"truncated map", good.bytes.size() - 1, 0, 0, StoInputError},
        {"data area past the end", 8, 0x100000, 4, StoInputError},
        {"data offset past the end", 0, 0xfffffff0, 4, StoInputError},
        {"map offset past the end", 4, 0x80000000, 4, StoInputError},
        {"map length over 2 GB", 12, 0xfffffff0, 4, StoIllegalDataError},
        {"resource length past the data area", 256, 0x1000, 4, StoInputError},
        {"resource length over 2 GB", 256, 0xffffffff, 4, StoIllegalDataError},
        {"type count past the map", map + 28, 0x7fff, 2, StoIllegalDataError},
        {"negative type list", map + 24, 0x8000, 2, StoIllegalDataError},
        {"type list past the map", map + 24, 0x7000, 2, StoInputError},
        {"reference count past the map", map + 28 + 2 + 4, 0x0100, 2, StoIllegalDataError},
        {"reference list past the map", map + 28 + 2 + 6, 0x7ff0, 2, StoInputError},
        {"negative reference list", map + 28 + 2 + 6, 0x8000, 2, StoIllegalDataError},
        {"name past the map", firstReference + 2, 0x7ff0, 2, StoInputError},
        {"negative name offset", firstReference + 2, 0x8000, 2, StoIllegalDataError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = good.bytes;
        if (c.width == 0)
            bytes.resize(c.offset);
        else
            putBE(bytes, c.offset, c.value, c.width);
        EXPECT_EQ(raisedCode([&] { parseFork(bytes); }), c.code);
        // Through the error out-parameter, the same damage must give nullptr and the same code
        // instead of raising.
        int error = -1;
        EXPECT_EQ(StoResourceFork::resourceForkWithHandle(memoryHandle(bytes), &error), nullptr);
        EXPECT_EQ(error, c.code);
    }
}

TEST(StoResourceFork, SharedReferenceListsAreBoundedByTheMap)
{
    // Two types reading the same short list still fit in the map's bytes and are accepted...
    auto parsed = parseFork(forkWithSharedReferenceList(2, 3));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->resources().size(), 2u);
    // ...but thousands of types over one long list would be millions of records from 400 KB.
    EXPECT_EQ(raisedCode([&] { parseFork(forkWithSharedReferenceList(3000, 32000)); }), StoIllegalDataError);
}
