/*
 * Checks StoRegex and its free helper functions against fixed strings. Globs and literal strings
 * are turned into anchored or escaped patterns and then matched. The one-call helpers split, find
 * and capture text, and empty matches must advance all the way to the end of the text. A regex can
 * also be stepped through a byte range of its data. Compile errors and out-of-range group indexes
 * raise StoException with set names and reasons.
 */
#include "reader/core/StoException.h"
#include "reader/core/StoRegex.h"

#include <gtest/gtest.h>

using Strings = std::vector<std::string>;

// A glob becomes an anchored pattern: * gives .*, ? gives ., a dot and + are escaped, a bracket
// class is kept, a backslash keeps the next character literal, and a trailing lone backslash
// becomes an escaped backslash.
TEST(RegexTests, PatternsFromGlobsAndLiterals)
{
    struct Case {
        const char* glob;
        const char* pattern;
    } globs[] = {
        {"*.r??", "^.*\\.r..$"},
        {"a\\*b", "^a\\*b$"},
        {"[ab]c+", "^[ab]c\\+$"},
        {"x\\", "^x\\\\$"},
    };
    for (const auto& c : globs)
        EXPECT_EQ(StoRegex::patternForGlob(c.glob), c.pattern) << c.glob;
    EXPECT_EQ(StoRegex::patternForLiteralString("a+b=c]}"), "a\\+b=c]}");
    EXPECT_EQ(escapedPattern("$()*+.?[^{|\\"), "\\$\\(\\)\\*\\+\\.\\?\\[\\^\\{\\|\\\\");

    EXPECT_TRUE(matchedByPattern("archive.part01.rar", StoRegex::patternForGlob("*.r??")));
    EXPECT_FALSE(matchedByPattern("archive.zip", StoRegex::patternForGlob("*.r??")));
    EXPECT_TRUE(matchedByPattern("a*b", StoRegex::patternForGlob("a\\*b")));
    EXPECT_FALSE(matchedByPattern("axxb", StoRegex::patternForGlob("a\\*b")));
    EXPECT_TRUE(matchedByPattern("ARCHIVE.R00", StoRegex::patternForGlob("*.r??"), REG_ICASE));
}

TEST(RegexTests, OneCallForms)
{
    EXPECT_EQ(componentsSeparatedByPattern("a,b,,c", ","), (Strings {"a", "b", "", "c"}));
    EXPECT_EQ(componentsSeparatedByPattern("abc", ","), (Strings {"abc"}));
    EXPECT_EQ(substringMatchedByPattern("name.part12.rar", "[0-9]+"), "12");
    EXPECT_FALSE(substringMatchedByPattern("name", "[0-9]+"));
    EXPECT_EQ(allSubstringsMatchedByPattern("a1b22c333", "[0-9]+"), (Strings {"1", "22", "333"}));

    // A group that took no part reads as the placeholder.
    auto captured = substringsCapturedByPattern("xyz", "(abc)|(y)");
    ASSERT_TRUE(captured);
    // Group 1 took no part in the match, so it reads as an empty string between the whole match
    // "y" and group 2.
    EXPECT_EQ(*captured, (Strings {"y", "", "y"}));
    auto all = allSubstringsCapturedByPattern("r00 r01", "r([0-9])([0-9])");
    EXPECT_EQ(all, (std::vector<Strings> {{"r00", "0", "0"}, {"r01", "0", "1"}}));
}

TEST(RegexTests, EmptyMatchesEnd)
{
    // An empty match is found before each of the three bytes and once more at the end, four in
    // all.
    EXPECT_EQ(allSubstringsMatchedByPattern("abc", "x*"), (Strings {"", "", "", ""}));
    EXPECT_EQ(componentsSeparatedByPattern("ab", "x*"), (Strings {"", "a", "b", ""}));
    // The text is six bytes but two characters, so three matches show that empty matches step over
    // whole UTF-8 characters, not single bytes.
    EXPECT_EQ(allSubstringsMatchedByPattern("日本", "x*").size(), 3u);
}

TEST(RegexTests, StepwiseMatchingInARange)
{
    StoRegex regex("^[0-9]+");
    regex.beginMatchingData("ab123cd456", 2, 6);
    ASSERT_TRUE(regex.matchNext());
    EXPECT_EQ(regex.stringForMatch(0), "123");
    // ^ anchors at the start of the range, not of the data, and the pair gives start and end as
    // offsets into the whole data.
    EXPECT_EQ(regex.rangeForMatch(0), (std::pair<int64_t, int64_t>(2, 5)));
    EXPECT_FALSE(regex.matchNext());

    // Offsets count bytes of UTF-8.
    StoRegex word("b+");
    word.beginMatchingString("日bb");
    ASSERT_TRUE(word.matchNext());
    EXPECT_EQ(word.rangeForMatch(0), (std::pair<int64_t, int64_t>(3, 5)));
}

TEST(RegexTests, Errors)
{
    try {
        StoRegex regex("a(b");
        FAIL();
    } catch (const StoException& e) {
        EXPECT_EQ(e.name(), "StoRegexException");
        EXPECT_EQ(e.reason().rfind("Could not compile regex \"a(b\": ", 0), 0u);
    }
    StoRegex regex("(a)");
    regex.matchesString("a");
    EXPECT_THROW(regex.stringForMatch(2), StoException);
    EXPECT_THROW(regex.stringForMatch(-1), StoException);
    try {
        regex.stringForMatch(2);
    } catch (const StoException& e) {
        EXPECT_EQ(e.name(), "NSRangeException");
        EXPECT_EQ(e.reason(), "Index 2 out of range for regex \"(a)\"");
    }
}
