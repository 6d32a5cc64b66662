/*
 * Checks StoDict, the keyed store that holds an entry's values, and StoEntryDescriber, which turns
 * those keys and values into display text. The dictionary cases set values of many kinds and read
 * them back through the typed getters. They pin how a getter converts a value of another kind, or
 * gives an empty result for it. Further cases show that copies share nested dictionaries and that
 * keys of every length survive copying, moving and removal. The describer cases fix key labels,
 * display order, the text for each kind of value and the aligned layout of a whole entry.
 */
#include "reader/core/StoDict.h"
#include "reader/core/StoEntryKeys.h"
#include "reader/core/StoPath.h"
#include "reader/core/StoString.h"

#include <gtest/gtest.h>

using Strings = std::vector<std::string>;

TEST(DictTests, ValuesAndNumbers)
{
    StoDict dict;
    // 2^40 does not fit in 32 bits, so reading it back exactly shows integers are kept at full
    // 64-bit width.
    dict.set(StoFileSize, uint64_t(1) << 40);
    dict.set(StoPosixPermissions, 0644);
    dict.set(StoIsDirectory, true);
    dict.set(StoDataOffset, -5);
    dict.set("Ratio", 2.75);
    dict.set(StoFileName, StoPath::separatedPathWithString("a/b"));
    dict.set(StoComment, StoString::StoStringWithString("note"));
    dict.set(StoLastModificationDate, StoDate(10));
    dict.set(StoFinderInfo, StoData(std::string_view("abcd")));
    auto marker = std::make_shared<int>(7);
    // The object goes in as a shared pointer; objectForKey must return that same pointer, which is
    // compared for identity below.
    dict.set(StoSolidObject, StoValue::object(marker));

    EXPECT_EQ(dict.int64ForKey(StoFileSize), int64_t(1) << 40);
    EXPECT_EQ(dict.int64ForKey(StoPosixPermissions), 0644);
    // A stored bool reads back as the integer 1.
    EXPECT_EQ(dict.int64ForKey(StoIsDirectory), 1);
    EXPECT_EQ(dict.int64ForKey(StoDataOffset), -5);
    // A double read as an integer is truncated, so 2.75 gives 2, while doubleForKey still returns
    // 2.75.
    EXPECT_EQ(dict.int64ForKey("Ratio"), 2);
    EXPECT_EQ(dict.doubleForKey("Ratio"), 2.75);
    // A getter of the wrong kind gives an empty optional instead of raising; an absent key gives
    // the same empty result.
    EXPECT_FALSE(dict.int64ForKey(StoComment));
    EXPECT_FALSE(dict.int64ForKey("Absent"));
    EXPECT_TRUE(dict.boolForKey(StoIsDirectory));
    // boolForKey on a key that was never set reads as false.
    EXPECT_FALSE(dict.boolForKey(StoIsLink));
    EXPECT_EQ(dict.pathForKey(StoFileName)->string(), "a/b");
    EXPECT_EQ(dict.StoStringForKey(StoComment)->string(), "note");
    EXPECT_EQ(dict.dateForKey(StoLastModificationDate), StoDate(10));
    EXPECT_EQ(dict.dataForKey(StoFinderInfo)->view(), "abcd");
    EXPECT_EQ(dict.objectForKey(StoSolidObject), marker);
    EXPECT_FALSE(dict.pathForKey(StoComment));

    // Setting a key again replaces its value, so the count stays at the ten distinct keys set
    // above.
    dict.set(StoFileSize, 3);
    EXPECT_EQ(dict.int64ForKey(StoFileSize), 3);
    EXPECT_EQ(dict.size(), 10u);
    // remove reports whether the key was present, so removing the same key a second time returns
    // false.
    EXPECT_TRUE(dict.remove(StoFileSize));
    EXPECT_FALSE(dict.remove(StoFileSize));
    EXPECT_FALSE(dict.contains(StoFileSize));
}

TEST(DictTests, NestedValuesAreShared)
{
    StoDict attributes;
    attributes.set("user.note", StoData(std::string_view("x")));
    StoDict entry;
    entry.set(StoExtendedAttributes, std::move(attributes));
    entry.set(StoVolumes, StoArray {std::string("a.rar"), std::string("a.r00")});
    // The copy holds the same nested dictionary object as the original, so the two dictForKey
    // pointers compare equal.
    StoDict copy = entry;
    EXPECT_EQ(copy.dictForKey(StoExtendedAttributes), entry.dictForKey(StoExtendedAttributes));
    EXPECT_EQ(copy.dictForKey(StoExtendedAttributes)->dataForKey("user.note")->view(), "x");
    EXPECT_EQ(copy.arrayForKey(StoVolumes)->size(), 2u);
}

TEST(EntryDescriptionTests, LabelsAndOrder)
{
    StoEntryDescriber describer;
    EXPECT_EQ(describer.descriptionOfKey(StoFileName), "Name");
    EXPECT_EQ(describer.descriptionOfKey(StoSolidLength), "Length of data in solid stream");
    // A key with no label of its own is described by the key text itself.
    EXPECT_EQ(describer.descriptionOfKey("ZipCRC32"), "ZipCRC32");
    StoDict dict;
    dict.set("Zebra", 1);
    dict.set(StoFileSize, 1);
    dict.set("Apple", 1);
    dict.set(StoFileName, StoPath::pathWithString("x"));
    // Known keys come first, name before size, then the other keys, Apple before Zebra although
    // Zebra was set first.
    EXPECT_EQ(describer.descriptiveOrderingOfKeysInDictionary(dict),
        (Strings {StoFileName, StoFileSize, "Apple", "Zebra"}));
}

TEST(EntryDescriptionTests, ValueTexts)
{
    // Each case sets one key to one value and expects the describer's text. IsDirectory shows 1
    // and 0 as Yes and No but other values as they are. The two checksum keys give hex padded to 8
    // and 4 digits. Sizes under a thousand are plain bytes. Larger sizes use three significant
    // digits in decimal units plus the grouped exact count, e.g. 1234567 gives 1.23 MB.
    // Permission-like keys pair a symbolic form with the number. Arrays list index-prefixed items,
    // with continuation lines indented to align.
    struct Case {
        const char* key;
        StoValue value;
        const char* text;
    } cases[] = {
        {StoIsDirectory, 1, "Yes"},
        {StoIsDirectory, 0, "No"},
        {StoIsDirectory, 2, "2"},
        {StoIsDirectory, std::string("maybe"), "maybe"},
        {"ZipCRC32", 255, "0x000000ff"},
        {"ArcCRC16", 255, "0x00ff"},
        {StoFileSize, 999, "999 bytes"},
        {StoFileSize, 1234567, "1.23 MB (1,234,567 bytes)"},
        {StoCompressedSize, 45678, "45.7 KB (45,678 bytes)"},
        {StoFileSize, 123456789012LL, "123 GB (123,456,789,012 bytes)"},
        {StoPosixPermissions, 0644, "rw-r--r-- (644)"},
        {StoAmigaProtectionBits, 0x40, "-s--rwed (0x40)"},
        {StoDOSFileAttributes, 0x21, "A----R (0x21)"},
        {StoWindowsFileAttributes, 0x20, "---------A----- (0x0020)"},
        {StoFileType, 0x54455854, "TEXT (0x54455854)"},
        {StoFileCreator, 1, "???? (0x00000001)"},
        {StoFinderFlags, 0x100, "0x0100"},
        {StoIndex, 42, "42"},
        {StoFinderInfo, StoData(std::string_view("\x01\x02\x03\x04\x05", 5)), "5 bytes (01020304 05)"},
        {StoVolumes, StoArray {std::string("a"), std::string("b\nc")}, "0: a\n1: b\n   c"},
    };
    StoEntryDescriber describer;
    for (const auto& c : cases) {
        StoDict dict;
        dict.set(c.key, c.value);
        EXPECT_EQ(describer.descriptionOfValueInDictionary(dict, c.key), c.text) << c.key;
    }
    // An absent key has no description at all: an empty optional, not an empty string.
    EXPECT_FALSE(describer.descriptionOfValueInDictionary(StoDict(), StoFileSize));

    StoDict big;
    // Here 300 bytes are too many to show in full. The text lists only the first 64 groups of four
    // bytes, 256 bytes, and then ends with "...)".
    big.set(StoFinderInfo, StoData(std::vector<uint8_t>(300, 0xab)));
    auto text = *describer.descriptionOfValueInDictionary(big, StoFinderInfo);
    EXPECT_EQ(text.rfind("300 bytes (abababab abababab", 0), 0u);
    EXPECT_TRUE(text.ends_with("abababab...)"));
    // The expected length is 11 for "300 bytes (", plus 64 groups of 8 hex digits, 63 separating
    // spaces, and 4 characters for "...)".
    EXPECT_EQ(text.size(), std::string("300 bytes (").size() + 64 * 8 + 63 + 4);
}

TEST(EntryDescriptionTests, WholeDictionary)
{
    StoDict dict;
    dict.set(StoFileSize, 10);
    dict.set(StoFileName, StoPath::separatedPathWithString("dir/file"));
    dict.set(StoIsLink, false);
    StoEntryDescriber describer;
    // Labels are padded so every value starts one column past the longest label, "Is a link:".
    // Lines follow the descriptive key order and have no newline after the last.
    EXPECT_EQ(StoDescriptionOfEntryDictionary(dict, describer),
        "Name:      dir/file\n"
        "Size:      10 bytes\n"
        "Is a link: No");
    // An empty dictionary describes as an empty string.
    EXPECT_EQ(StoDescriptionOfEntryDictionary(StoDict(), describer), "");
    // The short form is plain bytes with "B" below a thousand. Larger sizes keep three significant
    // digits, so 5000000000 gives 5.00 GB.
    EXPECT_EQ(StoShortSizeDescription(999), "999 B");
    EXPECT_EQ(StoShortSizeDescription(5000000000LL), "5.00 GB");
}

// Short keys are kept inline and long ones apart; either kind survives copies, moves and removal.
TEST(DictTests, KeysOfEveryLength)
{
    StoDict dict;
    std::vector<std::string> keys;
    // Lengths run from 0 to 40, each key a single repeated letter, so the empty key and both short
    // and long keys are covered.
    for (size_t length = 0; length <= 40; length++)
        keys.push_back(std::string(length, char('a' + length % 26)));
    for (size_t i = 0; i < keys.size(); i++)
        dict.set(keys[i], int(i));
    StoDict copy = dict;
    // This move leaves copy moved-from; assigning to it again further down must still produce a
    // working dictionary.
    StoDict moved = std::move(copy);
    // The removal happens on the moved dictionary, which was copied from dict, and must leave dict
    // untouched.
    EXPECT_TRUE(moved.remove(keys[10]));
    copy = moved;
    for (size_t i = 0; i < keys.size(); i++) {
        // Key 10 is missing only from the copies; the original dict still holds every value.
        EXPECT_EQ(copy.int64ForKey(keys[i]), i == 10 ? std::nullopt : std::optional<int64_t>(i)) << i;
        EXPECT_EQ(dict.int64ForKey(keys[i]), int64_t(i)) << i;
    }
    // The last key set, the 40-character one, is also the last one allKeys returns.
    EXPECT_EQ(copy.allKeys().back(), keys.back());
}
