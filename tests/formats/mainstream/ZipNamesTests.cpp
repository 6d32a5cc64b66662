// Names of zips made on MS-DOS and Windows without the UTF-8 flag must come out as their
// authors wrote them: detected over all names, CP437 when detection misreads or has no
// answer, split at "\" only after decoding, and overridden by the UTF-8 flag, a matching
// Unicode path field or the caller's chosen encoding.
#include <gtest/gtest.h>

#include "formats/mainstream/ZipTestSupport.h"
#include "reader/core/StoString.h"

namespace {

// A code page paired with names written in it; the same UTF-8 strings are the expected output
// after parsing, so a set passes only if every name decodes back exactly.
struct NameSet {
    const char* encoding;
    std::vector<std::string> names;
};

const std::vector<NameSet>& legacyNameSets()
{
    // Built on first use and kept for the whole run; every set holds twelve names, several with
    // "/", so detection has a whole archive of text to judge and splitting is exercised after
    // decoding.
    static const std::vector<NameSet> sets = {
        {"Shift_JIS",
            {"日本語.txt", "表示設定.txt", "ソフトウェア.doc", "東京タワー.jpg", "会議資料/議事録.txt",
                "写真フォルダ/桜の花.png", "予定表.xls", "新しいフォルダ/メモ.txt", "請求書.pdf",
                "データベース.mdb", "ゲーム.exe", "音楽/歌詞.txt"}},
        {"IBM437",
            {"Müller.txt", "Café/menü.txt", "Ärger.doc", "Größe.txt", "naïve.txt", "Übersicht.xls",
                "Résumé.doc", "Señor.txt", "Fähre.txt", "Bücher/Köln.txt", "Straße.txt", "Déjà vu.txt"}},
        {"IBM866",
            {"Документы/отчёт.txt", "Привет.txt", "Музыка/песня.mp3", "Фотографии.jpg", "Письмо.doc",
                "Таблица.xls", "Программа.exe", "Новая папка/файл.txt", "Договор аренды.pdf", "Счёт.txt",
                "Книга.txt", "Заметки.txt"}},
        {"CP949",
            {"한국어.txt", "문서/보고서.hwp", "사진/가족.jpg", "음악/노래.mp3", "새 폴더/메모.txt",
                "회의록.doc", "계약서.pdf", "프로그램.exe", "일정표.xls", "이력서.doc", "게임.exe",
                "편지.txt"}},
        {"GBK",
            {"中文.txt", "文档/报告.doc", "图片/家庭.jpg", "音乐/歌曲.mp3", "新建文件夹/备忘录.txt",
                "会议记录.doc", "合同.pdf", "程序.exe", "日程表.xls", "简历.doc", "游戏.exe", "信件.txt"}},
    };
    return sets;
}

std::vector<uint8_t> encoded(const std::string& name, const char* encoding)
{
    // A failed conversion is reported with the name and code page and then gives an empty name, so
    // the test goes on and fails at the comparison instead of stopping.
    auto data = StoString::dataForString(name, encoding);
    EXPECT_TRUE(data) << name << " in " << encoding;
    std::vector<uint8_t> bytes
        = data ? std::vector<uint8_t>(data->begin(), data->end()) : std::vector<uint8_t>();
    // The "/" of the expected names becomes a backslash byte only after encoding, so the archive
    // holds the separator an MS-DOS tool would write.
    for (uint8_t& b : bytes)
        if (b == '/') b = '\\';
    return bytes;
}

std::vector<uint8_t> dosZipOf(const NameSet& set)
{
    ZipTestBuilder builder;
    for (const std::string& name : set.names)
        builder.add({encoded(name, set.encoding), bytesOfText(name), 0, 0, 0, {}, {}});
    return builder.build();
}

std::vector<std::string> entryNames(StoArchiveParser& parser)
{
    std::vector<std::string> names;
    for (const auto& entry : parseZipEntries(parser))
        names.push_back(entry->pathForKey(StoFileName)->sanitizedPathString());
    return names;
}

std::vector<uint8_t> unicodePathField(const std::vector<uint8_t>& headerName, const std::string& utf8)
{
    std::vector<uint8_t> field;
    // Tag 0x7075, then a length counting the version byte, the four-byte CRC and the UTF-8 name:
    // for "stale.txt" that is 5 + 9 = 14.
    ZipTestBuilder::put16(field, 0x7075);
    ZipTestBuilder::put16(field, uint16_t(5 + utf8.size()));
    field.push_back(1);
    // CRC-32 of the name bytes as they stand in the header; starting at 0xFFFFFFFF and inverting
    // gives the standard value. The stale case below depends on the parser comparing it with the
    // header name.
    ZipTestBuilder::put32(
        field, ~StoCRCOfBytes(0xFFFFFFFF, headerName.data(), int32_t(headerName.size()), StoIEEECRC32Table));
    field.insert(field.end(), utf8.begin(), utf8.end());
    return field;
}

} // namespace

TEST(ZipNames, LegacyCodePagesOfDOSHostsComeOutRight)
{
    // Each set is its own archive, so detection sees only that code page's names; the trace names
    // the code page in any failure.
    for (const NameSet& set : legacyNameSets()) {
        SCOPED_TRACE(set.encoding);
        auto parser = zipParserForBytes(dosZipOf(set), "legacy.zip");
        EXPECT_EQ(entryNames(*parser), set.names);
    }
}

TEST(ZipNames, CP437NameAloneIsNotReadAsLatin1)
{
    // The detector alone guesses ISO-8859-1, which makes 0x81 a control character.
    ZipTestBuilder builder;
    // A lone name gives detection little to go on; the expected result is the CP437 reading rather
    // than the detector's guess.
    builder.add({bytesOf({0x4D, 0x81, 0x6C, 0x6C, 0x65, 0x72, '.', 't', 'x', 't'}), bytesOfText("x")});
    auto parser = zipParserForBytes(builder.build(), "one.zip");
    EXPECT_EQ(entryNames(*parser), std::vector<std::string> {"Müller.txt"});
}

TEST(ZipNames, BackslashInsideADoubleByteCharacterDoesNotSplit)
{
    // 表 and ソ end in 0x5C in Shift_JIS.
    ZipTestBuilder builder;
    // The C++ "\\" is one real separator byte; the names with 表 or ソ also carry a 0x5C trail byte
    // inside a character, and only the real separator may split.
    for (const char* name : {"表\\ソ.txt", "表示.txt", "ソフト\\説明書.txt", "日本語のファイル.txt"}) {
        auto bytes = StoString::dataForString(name, "Shift_JIS");
        ASSERT_TRUE(bytes);
        // Added as encoded, without encoded()'s slash swap, since the backslashes are already in
        // the source names.
        builder.add({std::vector<uint8_t>(bytes->begin(), bytes->end()), bytesOfText("x")});
    }
    auto parser = zipParserForBytes(builder.build(), "sjis.zip");
    std::vector<std::string> expected
        = {"表/ソ.txt", "表示.txt", "ソフト/説明書.txt", "日本語のファイル.txt"};
    EXPECT_EQ(entryNames(*parser), expected);
}

TEST(ZipNames, FlagFieldAndChosenEncodingTakePrecedence)
{
    std::vector<uint8_t> latin = encoded("Müller.txt", "IBM437");
    // Split into two literals because a hex escape takes every hex digit after it, and "e" would
    // otherwise join "\xDF".
    std::vector<uint8_t> unixName = bytesOfText("Gr\xF6\xDF"
                                                "e.txt"); // ISO-8859-1
    ZipTestBuilder builder;
    // UTF-8 bytes from a Unix host with flag 0x800, so the flag alone decides this name; the
    // literal is split for the same hex-escape reason.
    builder.add({bytesOfText("Stra\xC3\x9F"
                             "e.txt"),
        bytesOfText("a"), 3, 0x800});
    // Aggregate order is name, data, system, so this is an MS-DOS entry with no flags, named by
    // its matching field.
    ZipTestEntry withField {latin, bytesOfText("b"), 0};
    withField.localExtra = unicodePathField(latin, "Mueller-unicode.txt");
    builder.add(withField);
    ZipTestEntry staleField {latin, bytesOfText("c"), 0};
    // The field's CRC is of "other", not of the header name, so the field is passed over and the
    // CP437 reading is expected.
    staleField.localExtra = unicodePathField(bytesOfText("other"), "stale.txt");
    builder.add(staleField);
    // A Unix host with ISO-8859-1 bytes and no flag; the expected name is their ISO-8859-1
    // reading.
    builder.add({unixName, bytesOfText("d"), 3});

    auto parser = zipParserForBytes(builder.build(), "mixed.zip");
    std::vector<std::string> expected = {"Straße.txt", "Mueller-unicode.txt", "Müller.txt", "Größe.txt"};
    EXPECT_EQ(entryNames(*parser), expected);

    // A chosen encoding wins over CP437, but not over the flag or a matching field.
    auto chosen = zipParserForBytes(builder.build(), "mixed.zip");
    // A fresh parser over identical bytes, since the builder writes the same output each time.
    // Only the Unix name changes under IBM850; the flagged, field-named and third entries come out
    // as before.
    chosen->setEncodingName(std::string("IBM850"));
    expected = {"Straße.txt", "Mueller-unicode.txt", "Müller.txt", "Gr÷▀e.txt"};
    EXPECT_EQ(entryNames(*chosen), expected);
}

TEST(ZipNames, UnixHostsSplitOnlyAtSlash)
{
    ZipTestBuilder builder;
    // Both names hold the same backslash byte; only the host byte differs.
    builder.add({bytesOfText("dos\\name.txt"), bytesOfText("a"), 0});
    builder.add({bytesOfText("unix\\name.txt"), bytesOfText("b"), 3});
    auto parser = zipParserForBytes(builder.build(), "seps.zip");
    auto entries = parseZipEntries(*parser);
    ASSERT_EQ(entries.size(), 2u);
    // Depth 2 means the MS-DOS name was split at the backslash; the Unix name stays a single
    // component.
    EXPECT_EQ(entries[0]->pathForKey(StoFileName)->depth(), 2);
    EXPECT_EQ(entries[1]->pathForKey(StoFileName)->depth(), 1);
}
