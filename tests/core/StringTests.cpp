/*
 * Checks the string layer: converting bytes and text under named encodings, mapping between
 * encoding names and numbers, and writing bytes that do not decode in an escaped form. Raw names
 * from analyzedStoStringWithData keep their bytes and take their text from a shared
 * StoStringSource. Because of that, fixing the source's encoding later changes the text of names
 * made earlier. The source feeds each name's bytes to its CharsetDetector. It reports a fixed
 * encoding first, otherwise a guess, otherwise a default, and with the Mac preference a Shift_JIS
 * guess reads as x-mac-japanese. The detector tests encode real text with dataForString so the
 * statistical guess has enough to work on.
 */
#include "reader/core/CharsetDetector.h"
#include "reader/core/StoString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

StoData bytes(std::string_view text)
{
    return StoData(text);
}

// Each row pairs an encoding name with bytes in that encoding and the text they must decode to.
// The same bytes must come back when the text is encoded again.
struct NamedBytes {
    const char* encoding;
    std::string_view raw;
    const char* text;
};

// DecodesNamesInTheirEncoding checks every row in both directions.
// AvailableEncodingsAreCompleteAndOrdered requires every encoding named here to be offered. The
// Shift_JIS and x-mac-japanese rows share their bytes.
const NamedBytes kNames[] = {
    {"Shift_JIS", "\x93\xfa\x96\x7b\x8c\xea\x83\x74\x83\x40\x83\x43\x83\x8b\x2e\x74\x78\x74",
        "日本語ファイル.txt"},
    {"x-mac-japanese", "\x93\xfa\x96\x7b\x8c\xea\x83\x74\x83\x40\x83\x43\x83\x8b\x2e\x74\x78\x74",
        "日本語ファイル.txt"},
    {"IBM437", "\x80\x61\x20\x82\x74\x82\xb0\x2e\x64\x6f\x63", "Ça été░.doc"},
    {"IBM866", "\x8f\xe0\xa8\xa2\xa5\xe2\x20\xac\xa8\xe0\x2e\x74\x78\x74", "Привет мир.txt"},
    {"CP949", "\xc7\xd1\xb1\xb9\xbe\xee\x20\xc6\xc4\xc0\xcf\x8c\x63\x2e\x68\x77\x70", "한국어 파일똠.hwp"},
    {"EUC-KR", "\xc7\xd1\xb1\xb9\xbe\xee\x20\xc6\xc4\xc0\xcf\x2e\x68\x77\x70", "한국어 파일.hwp"},
    {"GBK", "\xd6\xd0\xce\xc4\xce\xc4\xbc\xfe\xc3\xfb\x2e\x74\x78\x74", "中文文件名.txt"},
    {"Big5", "\xc1\x63\xc5\xe9\xa4\xa4\xa4\xe5\x2e\x64\x6f\x63", "繁體中文.doc"},
    {"KOI8-R", "\xe4\xcf\xcb\xd5\xcd\xc5\xce\xd4\x2e\x74\x78\x74", "Документ.txt"},
    {"macintosh", "\x52\x8e\x73\x75\x6d\x8e\x20\xc4\xaa\x2e\x74\x78\x74", "Résumé ƒ™.txt"},
    {"UTF-8", "\x6e\x61\xc3\xaf\x76\x65\x20\xe6\x97\xa5\xe6\x9c\xac\x20\xf0\x9f\x8e\x89\x2e\x74\x78\x74",
        "naïve 日本 🎉.txt"},
    {"windows-1252", "\x43\x61\x66\xe9\x20\x80\x2e\x74\x78\x74", "Café €.txt"},
};

// Real text, long enough for the statistical guess to be stable.
const char* kJapaneseText
    = "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所で"
      "ニャーニャー泣いていた事だけは記憶している。吾輩はここで始めて人間というものを見た。しかもあとで"
      "聞くとそれは書生という人間中で一番獰悪な種族であったそうだ。この書生というのは時々我々を捕えて"
      "煮て食うという話である。";
// Encoded as EUC-KR and given to the detector, which is expected to name CP949 rather than the
// encoding actually used.
const char* kKoreanText
    = "대한민국은 민주공화국이다. 대한민국의 주권은 국민에게 있고, 모든 권력은 국민으로부터 나온다. "
      "대한민국의 국민이 되는 요건은 법률로 정한다. 국가는 법률이 정하는 바에 의하여 재외국민을 "
      "보호할 의무를 진다. 대한민국의 영토는 한반도와 그 부속도서로 한다. 대한민국은 통일을 지향하며, "
      "자유민주적 기본질서에 입각한 평화적 통일 정책을 수립하고 이를 추진한다.";

// A failed conversion records a test failure naming the encoding and returns empty data, so the
// calling test keeps running.
StoData encoded(const char* text, const char* encoding)
{
    auto data = StoString::dataForString(text, encoding);
    EXPECT_TRUE(data) << encoding;
    return data ? *data : StoData();
}

} // namespace

// For each row the name must map to a number, the bytes must decode to the text, the text must
// encode back to exactly the same bytes, and decodedStoStringWithData must agree.
TEST(StringEncodingTests, DecodesNamesInTheirEncoding)
{
    for (const auto& name : kNames) {
        SCOPED_TRACE(name.encoding);
        EXPECT_NE(StoString::encodingForEncodingName(name.encoding), StoInvalidStringEncoding);
        auto text = StoString::stringForData(bytes(name.raw), name.encoding);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, name.text);
        auto back = StoString::dataForString(name.text, name.encoding);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->view(), name.raw);
        auto decoded = StoString::decodedStoStringWithData(bytes(name.raw), name.encoding);
        EXPECT_EQ(decoded->string(), name.text);
    }
}

TEST(StringEncodingTests, RejectsBytesTheEncodingDoesNotAllow)
{
    struct Case {
        const char* encoding;
        std::string_view raw;
    } cases[] = {
        {"UTF-8", "\x41\xe9"}, // truncated sequence
        {"UTF-8", "\xc0\xaf"}, // overlong slash
        {"UTF-8", "\xed\xa0\x80"}, // surrogate
        {"US-ASCII", "\x80"},
        {"Shift_JIS", "\x83"}, // lead byte alone
        {"Big5", "\xa4"}, // lead byte alone
        {"no-such-encoding", "abc"},
    };
    // canDecodeData and stringForData must both refuse each case. An unknown encoding name counts
    // as a refusal, not an error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        EXPECT_FALSE(StoString::canDecodeData(bytes(c.raw), c.encoding));
        EXPECT_FALSE(StoString::stringForData(bytes(c.raw), c.encoding));
    }
    // Encoding can fail too, when the target encoding has no form for a character.
    EXPECT_FALSE(StoString::dataForString("日本", "windows-1252"));
    EXPECT_FALSE(StoString::dataForString("é", "US-ASCII"));
}

// A stateful encoding spends escape sequences on every switch, so it can take more than four
// bytes per character.
TEST(StringEncodingTests, StatefulEncodingsRoundTripManySwitches)
{
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "a日";
    // Each pair is one ASCII byte plus a three-byte UTF-8 character, so text.size() is 40 * 4 =
    // 160. The check then needs more than 4 * 160 / 3 = 213 encoded bytes.
    auto data = StoString::dataForString(text, "ISO-2022-JP");
    ASSERT_TRUE(data);
    EXPECT_GT(data->size(), 4 * text.size() / 3);
    EXPECT_EQ(StoString::stringForData(*data, "ISO-2022-JP"), text);
}

TEST(StringEncodingTests, NamesAndNumbersRoundTrip)
{
    // UTF-8's number is fixed at 4 here. An unknown name gives StoInvalidStringEncoding, and an
    // unknown number gives the empty name.
    EXPECT_EQ(StoString::encodingForEncodingName("UTF-8"), 4u);
    EXPECT_EQ(StoString::encodingNameForEncoding(4), "UTF-8");
    EXPECT_EQ(StoString::encodingForEncodingName("no-such-encoding"), StoInvalidStringEncoding);
    EXPECT_EQ(StoString::encodingNameForEncoding(999999), "");
    // Spellings of the detector and aliases of the converters reach the same number.
    EXPECT_EQ(
        StoString::encodingForEncodingName("SHIFT_JIS"), StoString::encodingForEncodingName("Shift_JIS"));
    EXPECT_EQ(StoString::encodingForEncodingName("ASCII"), StoString::encodingForEncodingName("US-ASCII"));
    EXPECT_EQ(
        StoString::encodingForEncodingName("cp1252"), StoString::encodingForEncodingName("windows-1252"));
    // canonicalName maps a spelling in another letter case to the form the converters and the
    // offered list use.
    EXPECT_EQ(StoEncodings::canonicalName("MAC-CYRILLIC"), "x-mac-cyrillic");
    EXPECT_EQ(StoEncodings::canonicalName("WINDOWS-1251"), "windows-1251");
}

TEST(StringEncodingTests, AvailableEncodingsAreCompleteAndOrdered)
{
    // Each entry is a display name and an IANA name. There must be at least 60 entries, each IANA
    // name must appear only once, and each must map to a number that maps back to the same name.
    auto names = StoString::availableEncodingNames();
    ASSERT_GE(names.size(), 60u);
    std::set<std::string> seen;
    for (const auto& [display, iana] : names) {
        EXPECT_FALSE(display.empty());
        ASSERT_FALSE(iana.empty());
        EXPECT_TRUE(seen.insert(iana).second) << iana;
        StoStringEncoding encoding = StoString::encodingForEncodingName(iana);
        EXPECT_NE(encoding, StoInvalidStringEncoding) << iana;
        EXPECT_EQ(StoString::encodingNameForEncoding(encoding), iana);
    }
    // Every encoding a test or a guess names can be chosen, Unicode first as offered.
    for (const auto& name : kNames)
        EXPECT_TRUE(seen.count(name.encoding)) << name.encoding;
    EXPECT_EQ(names.front(), std::make_pair(std::string("Unicode (UTF-8)"), std::string("UTF-8")));
    // find_if returns end() for a name that is absent, so an absent name gets names.size() as its
    // position.
    auto position = [&names](const char* iana) {
        return std::find_if(names.begin(), names.end(), [iana](const auto& n) { return n.second == iana; })
            - names.begin();
    };
    // The offered order puts ASCII before Japanese, Japanese before Chinese, and Chinese before
    // Korean.
    EXPECT_LT(position("US-ASCII"), position("Shift_JIS"));
    EXPECT_LT(position("Shift_JIS"), position("GBK"));
    EXPECT_LT(position("GBK"), position("CP949"));
}

TEST(StringEscapingTests, EscapedForms)
{
    // A byte outside ASCII becomes % plus two lowercase hex digits, while a literal % stays as it
    // is. escapedASCIIDataForString writes each UTF-16 unit as %u plus four hex digits, so a
    // four-byte UTF-8 character becomes two %u groups. escapedStringForData escapes only when the
    // bytes do not decode in the given encoding.
    EXPECT_EQ(StoString::escapedASCIIStringForBytes("A\xe9%", 3), "A%e9%");
    EXPECT_EQ(StoString::escapedASCIIDataForString("\xc3\xa9").view(), "%u00e9");
    EXPECT_EQ(StoString::escapedASCIIDataForString("a\xf0\x9f\x8e\x89").view(), "a%ud83c%udf89");
    EXPECT_EQ(StoString::escapedStringForData(bytes("A\xe9"), "UTF-8"), "A%e9");
    EXPECT_EQ(StoString::escapedStringForData(bytes("A\xe9"), "windows-1252"), "Aé");
}

TEST(StringSourceTests, AsciiAndEmptyNamesAreDecodedAtOnce)
{
    // Pure ASCII and empty bytes decode at once as UTF-8 with confidence 1 and are never raw. They
    // still reach the source's detector, which then reports US-ASCII with confidence 0.
    auto source = std::make_shared<StoStringSource>();
    for (std::string_view raw : {std::string_view("readme.txt"), std::string_view("")}) {
        auto name = StoString::analyzedStoStringWithData(bytes(raw), source);
        EXPECT_FALSE(name->isRaw());
        EXPECT_EQ(name->string(), raw);
        EXPECT_EQ(name->encodingName(), "UTF-8");
        EXPECT_EQ(name->confidence(), 1.0f);
        EXPECT_TRUE(name->encodingIsKnown());
    }
    EXPECT_TRUE(source->hasAnalyzedData());
    EXPECT_EQ(source->detector().MIMECharset(), "US-ASCII");
    EXPECT_EQ(source->confidence(), 0.0f);
}

TEST(StringSourceTests, EncodingNameFollowsFixedNameMacPreferenceAndGuess)
{
    auto source = std::make_shared<StoStringSource>();
    // With no analysis and no fixed name, the source falls back to windows-1252, or to macintosh
    // when Mac encodings are preferred. A fixed name takes precedence with confidence 1.
    // setFixedEncoding(0) clears the fixed encoding, and a number set afterwards takes effect.
    EXPECT_EQ(source->encodingName(), "windows-1252");
    EXPECT_EQ(source->confidence(), 0.0f);
    source->setPrefersMacEncodings(true);
    EXPECT_EQ(source->encodingName(), "macintosh");
    source->setFixedEncodingName("windows-1252");
    EXPECT_EQ(source->encodingName(), "windows-1252");
    EXPECT_EQ(source->confidence(), 1.0f);
    source->setFixedEncoding(0);
    EXPECT_FALSE(source->hasFixedEncoding());
    source->setFixedEncoding(StoString::encodingForEncodingName("KOI8-R"));
    EXPECT_EQ(source->encodingName(), "KOI8-R");

    auto japanese = std::make_shared<StoStringSource>();
    japanese->setPrefersMacEncodings(true);
    japanese->analyzeData(encoded(kJapaneseText, "Shift_JIS"));
    EXPECT_EQ(japanese->encodingName(), "x-mac-japanese");
}

TEST(StringSourceTests, RawNamesFollowTheSourceAndCacheTheirText)
{
    auto source = std::make_shared<StoStringSource>();
    const auto& sjis = kNames[0];
    // Bytes outside ASCII with no fixed encoding stay raw. Asking twice for the same encoding must
    // give the same text, which the test title describes as cached.
    auto name = StoString::analyzedStoStringWithData(bytes(sjis.raw), source);
    ASSERT_TRUE(name->isRaw());
    EXPECT_FALSE(name->encodingIsKnown());
    EXPECT_EQ(name->data().view(), sjis.raw);
    EXPECT_EQ(name->stringWithEncodingName("Shift_JIS"), sjis.text);
    EXPECT_EQ(name->stringWithEncodingName("Shift_JIS"), sjis.text);
    EXPECT_TRUE(name->canDecodeWithEncodingName("Shift_JIS"));
    EXPECT_FALSE(name->canDecodeWithEncodingName("UTF-8"));

    // Bytes that do not decode still give printable text.
    auto bad = StoString::analyzedStoStringWithData(bytes("A\xe9\xff"), source);
    EXPECT_EQ(bad->stringWithEncodingName("UTF-8"), "A%e9%ff");
    EXPECT_EQ(StoString::decodedStoStringWithData(bytes("A\xe9"), "UTF-8")->string(), "A%e9");

    // Fixing the encoding changes the text of names made earlier.
    source->setFixedEncodingName("Shift_JIS");
    EXPECT_EQ(name->string(), sjis.text);
    EXPECT_TRUE(name->encodingIsKnown());
    EXPECT_EQ(name->encoding(), StoString::encodingForEncodingName("Shift_JIS"));
    source->setFixedEncodingName("windows-1252");
    EXPECT_NE(name->string(), sjis.text);
}

TEST(StringSourceTests, EqualityHashAndPrefixes)
{
    auto source = std::make_shared<StoStringSource>();
    auto other = std::make_shared<StoStringSource>();
    source->setFixedEncodingName("windows-1252");
    // a and b share bytes and source, so they are equal and hash alike. c differs only in its
    // source and is unequal. A string built from text never equals a raw name, but a raw name
    // compared with a string_view is decoded by its source first.
    auto a = StoString::analyzedStoStringWithData(bytes("Caf\xe9"), source);
    auto b = StoString::analyzedStoStringWithData(bytes("Caf\xe9"), source);
    auto c = StoString::analyzedStoStringWithData(bytes("Caf\xe9"), other);
    auto text = StoString::StoStringWithString("Café");
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(*c));
    EXPECT_FALSE(a->isEqual(*text));
    EXPECT_TRUE(a->isEqual(std::string_view("Café")));

    // Prefixes are matched against the raw bytes, and the empty prefix always matches. Stripping 3
    // bytes leaves a raw name still decoded by the same source. A string built from text strips
    // characters instead, and its data() is the %u escaped form.
    EXPECT_TRUE(a->hasASCIIPrefix("Caf"));
    EXPECT_TRUE(a->hasASCIIPrefix(""));
    EXPECT_FALSE(a->hasASCIIPrefix("Cafe!"));
    auto stripped = a->StoStringByStrippingASCIIPrefixOfLength(3);
    EXPECT_TRUE(stripped->isRaw());
    EXPECT_EQ(stripped->string(), "é");
    EXPECT_EQ(text->StoStringByStrippingASCIIPrefixOfLength(2)->string(), "fé");
    EXPECT_EQ(text->data().view(), "Caf%u00e9");
}

TEST(CharsetDetectorTests, AnswersWithoutTheStatisticalGuess)
{
    CharsetDetector detector;
    // A fresh detector has no charset, confidence 0 and no encoding.
    EXPECT_FALSE(detector.MIMECharset());
    EXPECT_EQ(detector.confidence(), 0.0f);
    EXPECT_EQ(detector.encoding(), StoInvalidStringEncoding);

    // ASCII-only data gives US-ASCII with confidence 0. The multi-byte data that follows gives
    // UTF-8 with confidence 1. Neither answer depends on the statistical guess.
    detector.analyzeData(bytes("plain.txt"));
    EXPECT_EQ(detector.MIMECharset(), "US-ASCII");
    EXPECT_EQ(detector.confidence(), 0.0f);

    detector.analyzeData(bytes("\xe6\x97\xa5\xe6\x9c\xac.txt"));
    EXPECT_EQ(detector.MIMECharset(), "UTF-8");
    EXPECT_EQ(detector.confidence(), 1.0f);
    EXPECT_EQ(detector.encoding(), StoUTF8StringEncoding);
}

TEST(CharsetDetectorTests, GuessesRealText)
{
    struct Case {
        const char* text;
        const char* encoding;
        const char* guess;
    } cases[] = {
        {kJapaneseText, "Shift_JIS", "Shift_JIS"},
        {kKoreanText, "EUC-KR", "CP949"},
    };
    // A statistical answer always carries the constant guessConfidence. The Korean case expects a
    // guess name that differs from the encoding used.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        CharsetDetector detector;
        detector.analyzeData(encoded(c.text, c.encoding));
        EXPECT_EQ(detector.MIMECharset(), c.guess);
        EXPECT_EQ(detector.confidence(), CharsetDetector::guessConfidence);
        EXPECT_EQ(detector.encoding(), StoString::encodingForEncodingName(c.guess));
    }
}

TEST(CharsetDetectorTests, SamplesAreCappedAndTheAnswerKept)
{
    CharsetDetector detector;
    StoData sample = encoded(kJapaneseText, "Shift_JIS");
    // Feeds the same sample until the detector stops taking more. Once it is done, new data no
    // longer changes the answer, and only reset clears it.
    while (!detector.done())
        detector.analyzeData(sample);
    auto guess = detector.MIMECharset();
    detector.analyzeData(bytes("Caf\xe9"));
    EXPECT_EQ(detector.MIMECharset(), guess);
    detector.reset();
    EXPECT_FALSE(detector.MIMECharset());
}
