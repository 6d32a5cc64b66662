/*
 * Tests StoPath, which holds a path as components built from strings or from raw bytes decoded
 * through a StoStringSource with a chosen set of separators. The helpers pin a source to one
 * encoding and analyze bytes with "/" as the default separator. The cases check that sanitized
 * strings never climb above the destination, how "." and ".." canonicalize, how raw bytes split
 * and decode, how deleting and appending keep the source, and the string, byte, equality and hash
 * forms.
 */
#include "reader/core/StoPath.h"
#include "reader/core/StoString.h"

#include <gtest/gtest.h>

using Strings = std::vector<std::string>;

namespace {

// A fixed encoding makes decoding independent of any analysis of the data seen so far.
std::shared_ptr<StoStringSource> fixedSource(const char* encoding)
{
    auto source = std::make_shared<StoStringSource>();
    source->setFixedEncodingName(encoding);
    return source;
}

// Passing other separators, or "", changes where the bytes are split.
StoPath::Ref raw(
    std::string_view bytes, const std::shared_ptr<StoStringSource>& source, const char* separators = "/")
{
    return StoPath::analyzedPathWithData(StoData(bytes), source, separators);
}

} // namespace

TEST(PathTests, HostileNamesStayInsideTheDestination)
{
    auto source = fixedSource("UTF-8");
    // A ".." that would leave the destination becomes "__Parent__"; "a/./b/../../.." goes a, a/b,
    // a, empty, then one ".." too many, giving a single "__Parent__". A leading "/" is dropped,
    // backslashes stay because only "/" separates, NUL becomes "_", and the undecodable path comes
    // out as one component with %ff and colons, so its dots are never parents.
    struct Case {
        std::string_view bytes;
        const char* sanitized;
    } cases[] = {
        {"../../x", "__Parent__/__Parent__/x"},
        {"/etc/passwd", "etc/passwd"},
        {"a/./b/../../..", "__Parent__"},
        {"..", "__Parent__"},
        {"/..", "."},
        {"/../../a", "__Parent__/a"},
        {"//a//b//", "a/b"},
        {".", "."},
        {"", "."},
        {"a\\..\\..\\b", "a\\..\\..\\b"},
        {std::string_view("a\0b/c", 5), "a_b/c"},
        {"\xff/../../etc", "%ff:..:..:etc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        EXPECT_EQ(raw(c.bytes, source)->sanitizedPathString(), c.sanitized);
    }
    // Components that hold separators, NULs or nothing, and ones too long for a file system.
    EXPECT_EQ(
        StoPath::pathWithStringComponents({"a/b", std::string("c\0d", 3), "", "e"})->sanitizedPathString(),
        "a:b/c_d/e");
    EXPECT_EQ(StoPath::pathWithString("/")->sanitizedPathString(), ".");
    EXPECT_EQ(StoPath::pathWithString("../..")->sanitizedPathString(), "..:..");
    // 300 'x' plus a two-byte character is cut to 255 bytes, losing the character and the extra x.
    std::string longName(300, 'x');
    longName += "\xc3\xa9";
    auto sanitized = StoPath::pathWithStringComponents({"dir", longName})->sanitizedPathString();
    EXPECT_EQ(sanitized, "dir/" + std::string(255, 'x'));
    // 200 two-byte characters make 400 bytes; the cut stops at 254, since 255 would split a
    // character, and the result stays valid UTF-8.
    std::string accented;
    for (int i = 0; i < 200; i++)
        accented += "\xc3\xa9";
    auto cut = StoPath::pathWithString(accented)->sanitizedPathString();
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_TRUE(StoIsValidUTF8(cut.data(), cut.size()));
}

TEST(PathTests, CanonicalComponents)
{
    // Canonical form drops "." and lets ".." remove the component before it; a ".." with nothing
    // to remove is kept, so a/../../../b keeps two. A ".." right after the root is dropped, and an
    // empty result sanitizes to ".".
    struct Case {
        Strings components;
        Strings canonical;
        const char* sanitized;
    } cases[] = {
        {{"x", ".", "y", "..", "z"}, {"x", "z"}, "x/z"},
        {{"..", "x"}, {"..", "x"}, "__Parent__/x"},
        {{"/", "..", "a"}, {"a"}, "a"},
        {{"a", "..", "..", "..", "b"}, {"..", "..", "b"}, "__Parent__/__Parent__/b"},
        {{"a", ".."}, {}, "."},
    };
    for (const auto& c : cases) {
        auto path = StoPath::pathWithStringComponents(c.components);
        EXPECT_EQ(path->canonicalPathComponents(), c.canonical);
        EXPECT_EQ(path->sanitizedPathString(), c.sanitized);
    }
    // hasPrefix compares canonical components, so "x/./y/../z" starts with "x" but not "z", and
    // the empty path prefixes everything.
    auto a = StoPath::separatedPathWithString("x/./y/../z");
    EXPECT_TRUE(a->isCanonicallyEqual(*StoPath::separatedPathWithString("x/z")));
    EXPECT_TRUE(a->hasPrefix(*StoPath::separatedPathWithString("x")));
    EXPECT_TRUE(a->hasPrefix(*StoPath::emptyPath()));
    EXPECT_FALSE(a->hasPrefix(*StoPath::separatedPathWithString("z")));
    EXPECT_EQ(a->firstCanonicalPathComponent(), "x");
    EXPECT_EQ(StoPath::emptyPath()->firstCanonicalPathComponent(), "");
}

TEST(PathTests, SplittingRawBytes)
{
    auto source = fixedSource("UTF-8");
    // Repeated separators collapse and a leading one becomes a "/" component, which counts toward
    // the depth of 4.
    auto path = raw("//a//b//\xc3\xa9", source);
    EXPECT_EQ(path->pathComponents(), (Strings {"/", "a", "b", "é"}));
    EXPECT_TRUE(path->isAbsolute());
    EXPECT_EQ(path->depth(), 4);
    EXPECT_EQ(path->string(), "/a/b/é");
    EXPECT_EQ(path->firstPathComponent(), "/");
    EXPECT_EQ(path->lastPathComponent(), "é");

    // The second byte of 表 is a backslash: no split there while the first byte alone does not decode.
    auto sjis = raw("\x95\x5c\x8e\xa6\\a.txt", fixedSource("Shift_JIS"), "\\");
    EXPECT_EQ(sjis->pathComponents(), (Strings {"表示", "a.txt"}));
    EXPECT_EQ(sjis->sanitizedPathString(), "表示/a.txt");
    EXPECT_EQ(sjis->data().view(), "\x95\x5c\x8e\xa6\\a.txt");

    // With no separators the bytes stay one component, slash included.
    auto whole = StoPath::analyzedPathWithData(StoData(std::string_view("a/\xc3\xa9")), source, "");
    EXPECT_EQ(whole->pathComponents(), (Strings {"a/é"}));
    EXPECT_EQ(whole->string(), "a/é");
}

TEST(PathTests, AsciiPathsAreDecodedAtOnce)
{
    // A source with no fixed encoding.
    auto source = std::make_shared<StoStringSource>();
    auto ascii = raw("dir/file.txt", source);
    // Pure ASCII is decoded on creation with full confidence and the path keeps no reference to
    // the source, though the source still records the analyzed bytes.
    EXPECT_EQ(ascii->confidence(), 1.0f);
    EXPECT_TRUE(ascii->encodingIsKnown());
    EXPECT_FALSE(ascii->source());
    EXPECT_TRUE(source->hasAnalyzedData());

    // Non-ASCII bytes keep the source and leave the encoding undecided; decoding as UTF-8 fails,
    // so each bad byte is shown as %e9.
    auto rawPath = raw("dir/\xe9t\xe9", source);
    EXPECT_EQ(rawPath->source(), source);
    EXPECT_FALSE(rawPath->encodingIsKnown());
    EXPECT_EQ(rawPath->stringWithEncodingName("windows-1252"), "dir/été");
    EXPECT_EQ(rawPath->stringWithEncodingName("UTF-8"), "dir/%e9t%e9");
    EXPECT_TRUE(rawPath->canDecodeWithEncodingName("windows-1252"));
    EXPECT_FALSE(rawPath->canDecodeWithEncodingName("UTF-8"));
}

TEST(PathTests, DeletingAndAppendingComponents)
{
    auto source = fixedSource("UTF-8");
    // Deleting the name from a root-level path leaves the root itself, still absolute with depth
    // 1.
    auto rootFile = raw("/\xc3\xa9", source);
    auto root = rootFile->pathByDeletingLastPathComponent();
    EXPECT_TRUE(root->isAbsolute());
    EXPECT_EQ(root->depth(), 1);
    EXPECT_EQ(root->string(), "/");
    EXPECT_TRUE(rootFile->pathByDeletingFirstPathComponent()->isEqual(*raw("\xc3\xa9", source)));

    auto three = raw("a/b/\xc3\xa9", source);
    EXPECT_EQ(three->pathByDeletingLastPathComponent()->string(), "a/b");
    EXPECT_EQ(three->pathByDeletingFirstPathComponent()->string(), "b/é");
    EXPECT_TRUE(raw("\xc3\xa9", source)->pathByDeletingLastPathComponent()->isEmpty());

    auto dir = StoPath::separatedPathWithString("top/dir");
    EXPECT_EQ(dir->pathByDeletingLastPathComponent()->string(), "top");
    EXPECT_EQ(dir->pathByDeletingFirstPathComponent()->string(), "dir");
    EXPECT_TRUE(StoPath::pathWithString("x")->pathByDeletingLastPathComponent()->isEmpty());
    // Appending the empty path returns the same object.
    EXPECT_EQ(dir->pathByAppendingPath(StoPath::emptyPath()), dir);

    // The joined path keeps the source of the raw part.
    auto joined = dir->pathByAppendingPath(three);
    EXPECT_EQ(joined->string(), "top/dir/a/b/é");
    EXPECT_EQ(joined->source(), source);
    EXPECT_EQ(joined->pathByDeletingFirstPathComponent()->string(), "dir/a/b/é");
    EXPECT_EQ(StoPath::emptyPath()->pathByAppendingPath(dir)->string(), "top/dir");

    // A component containing a slash stays one component, so depth is 3 and the slash is sanitized
    // to ':'.
    auto name = StoString::analyzedStoStringWithData(StoData(std::string_view("x/\xc3\xa9")), source);
    auto appended = dir->pathByAppendingStoStringComponent(*name);
    EXPECT_EQ(appended->depth(), 3);
    EXPECT_EQ(appended->sanitizedPathString(), "top/dir/x:é");
    EXPECT_EQ(
        dir->pathByAppendingStoStringComponent(*StoString::StoStringWithString("f"))->string(), "top/dir/f");
}

TEST(PathTests, StringAndByteForms)
{
    // The empty path and an empty separated string both print as ".".
    EXPECT_EQ(StoPath::emptyPath()->string(), ".");
    EXPECT_EQ(StoPath::pathWithString("/")->string(), "/");
    EXPECT_EQ(StoPath::pathWithString("a/b")->string(), "a/b");
    EXPECT_EQ(StoPath::pathWithStringComponents({"/", "a/b", "c"})->string(), "/a:b/c");
    auto absolute = StoPath::separatedPathWithString("/usr/lib/");
    EXPECT_EQ(absolute->pathComponents(), (Strings {"/", "usr", "lib"}));
    // The trailing separator is dropped from the byte form, and a non-ASCII component is written
    // as %u00e9 there.
    EXPECT_EQ(absolute->data().view(), "/usr/lib");
    EXPECT_EQ(StoPath::pathWithStringComponents({"d", "é"})->data().view(), "d/%u00e9");
    EXPECT_EQ(StoPath::separatedPathWithString("")->string(), ".");
}

TEST(PathTests, EqualityAndHash)
{
    auto source = fixedSource("UTF-8");
    auto a = StoPath::separatedPathWithString("a/b");
    auto b = StoPath::pathWithStringComponents({"a", "b"});
    // Paths built by splitting and from components compare equal and hash alike; the empty path
    // hashes to 0.
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(*StoPath::separatedPathWithString("b")));
    EXPECT_FALSE(StoPath::separatedPathWithString("b")->isEqual(*a));
    EXPECT_EQ(StoPath::emptyPath()->hash(), 0u);
    EXPECT_TRUE(StoPath::emptyPath()->isEqual(*StoPath::separatedPathWithString("")));
    EXPECT_FALSE(StoPath::emptyPath()->isEqual(*StoPath::pathWithString("x")));

    // Raw paths are equal only with the same source object: a second UTF-8 source, or the already
    // decoded string, gives an unequal path.
    auto r1 = raw("\xc3\xa9", source);
    auto r2 = raw("\xc3\xa9", source);
    EXPECT_TRUE(r1->isEqual(*r2));
    EXPECT_FALSE(r1->isEqual(*raw("\xc3\xa9", fixedSource("UTF-8"))));
    EXPECT_FALSE(r1->isEqual(*StoPath::pathWithString("é")));
}
