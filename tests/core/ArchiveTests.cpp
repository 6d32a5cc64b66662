// The index-based archive interface: numbering with data and resource forks paired, queries by
// number (in range or not), contents, extraction of one entry and of many, the delegate's answers
// to clashes and failures, and archives inside archives (immediate extraction, nesting limit).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>

#include "reader/core/StoArchive.h"
#include "reader/core/StoArchiveParserRegistry.h"
#include "support/FixtureParser.h"
#include "support/TestHandles.h"

namespace fs = std::filesystem;

namespace {

// Suffix that marks an entry name as a resource fork. ForkFixtureParser strips it, so
// "x/..namedfork/rsrc" becomes the resource side of "x".
const std::string forkSuffix = "/..namedfork/rsrc";
// File type stamped on each fork entry, so tests can tell whether a dictionary's type came from
// the fork side or from the data side.
constexpr int64_t typeTEXT = 0x54455854;

// The fixture format where "name/..namedfork/rsrc" is the resource fork of "name"; a test may
// also adjust every entry before it is added.
std::function<void(StoDict&)> prepareEntry;

// Parser that Registration installs for every test. It rewrites each entry's dictionary before the
// base FixtureParser adds it, and that is where data and resource forks meet.
class ForkFixtureParser : public FixtureParser {
public:
    using StoArchiveParser::addEntryWithDictionary;
    // A fork entry is renamed to its file's name, flagged as a resource fork and given typeTEXT.
    // prepareEntry then runs on the rewritten dictionary, so a hook that matches by name sees "x",
    // never the suffixed form.
    void addEntryWithDictionary(const std::shared_ptr<StoDict>& dict, bool retainPosition) override
    {
        std::string name = dict->pathForKey(StoFileName)->string();
        if (name.ends_with(forkSuffix)) {
            // Drops the suffix: "x/..namedfork/rsrc" has 18 characters and the suffix has 17,
            // which leaves "x".
            std::string file = name.substr(0, name.size() - forkSuffix.size());
            // The stripped name is stored as a path built from its bytes with "/" as separator,
            // under the same key that listing and the hooks read back.
            dict->set(StoFileName, StoPathWithData(StoData(std::string_view(file)), "/"));
            dict->set(StoIsResourceFork, true);
            dict->set(StoFileType, typeTEXT);
        }
        // prepareEntry is global, so it also applies to entries of any archive nested inside the
        // one being opened, since those pass through this parser too.
        if (prepareEntry) prepareEntry(*dict);
        FixtureParser::addEntryWithDictionary(dict, retainPosition);
    }
};

// Scoped setup that each test creates first. The constructor makes ForkFixtureParser the only
// testing parser class. The destructor removes it and clears prepareEntry, so one test's hook
// never reaches the next test.
struct Registration {
    Registration()
    {
        StoArchiveParserRegistry::setTestingClasses(
            {StoParserClass::of<ForkFixtureParser>("ForkFixtureParser")});
    }
    ~Registration()
    {
        StoArchiveParserRegistry::setTestingClasses({});
        prepareEntry = nullptr;
    }
};

// Opens archive bytes from memory. The delegate and the error out-parameter default to null, so
// most tests pass only the fixture.
std::shared_ptr<StoArchive> open(
    const FixtureArchive& archive, StoArchiveDelegate* delegate = nullptr, int* error = nullptr)
{
    return StoArchive::initWithData(StoData(archive.bytes()), delegate, error);
}

// Reads the whole file as raw bytes into a string, for comparison with expected contents.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent directories first. The unnamed stream is flushed and closed at the end of
// the statement, so the file is complete before the next line runs.
void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Records what it is told and answers as configured.
struct Log : StoArchiveDelegate {
    // Every callback except willStart appends a line here in call order, so tests can compare
    // whole sequences such as "failed 1: 9", "file clash 1".
    std::vector<std::string> events;
    // Default answers: a file clash overwrites, a directory clash skips, and every kind of failure
    // aborts. Tests override these per case.
    int fileClash = StoArchiveActionOverwrite;
    int directoryClash = StoArchiveActionSkip;
    int failure = StoArchiveActionAbort;
    int directoryFailure = StoArchiveActionAbort;
    int badName = StoArchiveActionAbort;
    // Written into the delegate's name out-parameter on every clash, whatever the answer. The
    // rename cases set it to "y" and expect the entry there.
    std::string newName;
    // Runs before each clash or failure is answered, so that a retry can find things changed.
    std::function<void()> beforeAnswer;
    // Called with the entry number as each extraction starts. It is not logged, so event lists
    // stay free of start lines.
    std::function<void(int)> willStart;

    // The action is read when the call is made, before beforeAnswer runs. So a hook that changes
    // an answer field affects only later questions, never the current one.
    int answer(const std::string& event, int action)
    {
        events.push_back(event);
        if (beforeAnswer) beforeAnswer();
        return action;
    }
    int archiveEntryCollidesWithFile(StoArchive&, int n, const std::string&, std::string& name) override
    {
        // The out-parameter is filled before answering, even when the answer is not rename.
        name = newName;
        return answer("file clash " + std::to_string(n), fileClash);
    }
    int archiveEntryCollidesWithDirectory(StoArchive&, int n, const std::string&, std::string& name) override
    {
        name = newName;
        return answer("directory clash " + std::to_string(n), directoryClash);
    }
    // The error number is part of the event, as in "failed 1: 9" for the short-data entry.
    int archiveExtractionOfEntryDidFail(StoArchive&, int n, int error) override
    {
        return answer("failed " + std::to_string(n) + ": " + std::to_string(error), failure);
    }
    int archiveCreatingDirectoryDidFailForEntry(StoArchive&, int n) override
    {
        return answer("no directory " + std::to_string(n), directoryFailure);
    }
    int archiveNameDecodingDidFailForEntry(StoArchive&, int n, const StoData&) override
    {
        return answer("bad name " + std::to_string(n), badName);
    }
    void archiveExtractionOfEntryWillStart(StoArchive&, int n) override
    {
        if (willStart) willStart(n);
    }
    // Success lines carry the entry number, e.g. "done 4".
    void archiveExtractionOfEntryDidSucceed(StoArchive&, int n) override
    {
        events.push_back("done " + std::to_string(n));
    }
    void archiveExtractionProgressFiles(StoArchive&, int files, int of) override
    {
        // Progress lines read "files done/total", e.g. "files 1/2" after the first of two
        // requested entries.
        events.push_back("files " + std::to_string(files) + "/" + std::to_string(of));
    }
};

// "name", then "+data" and "+rsrc" for the sides it has.
std::vector<std::string> listing(StoArchive& archive)
{
    std::vector<std::string> entries;
    for (int n = 0; n < archive.numberOfEntries(); n++) {
        std::string text = archive.nameOfEntry(n).value_or("<none>");
        if (archive.dataForkParserDictionaryForEntry(n)) text += "+data";
        if (archive.resourceForkParserDictionaryForEntry(n)) text += "+rsrc";
        entries.push_back(text);
    }
    return entries;
}

using Names = std::vector<std::string>;

} // namespace

TEST(StoArchive, NumbersEntriesWithTheirForksPaired)
{
    Registration registration;
    const std::string rsrc = forkSuffix;
    // Each case adds entries in order and lists the expected numbering. A fork joins the latest
    // entry of its name, whichever of the two comes first. A repeated data fork, or a second fork
    // for the same file, starts a new entry.
    struct Case {
        const char* what;
        FixtureArchive archive;
        Names expected;
    } cases[] = {
        {"data then fork", FixtureArchive().file("x", "d").file("x" + rsrc, "r"), {"x+data+rsrc"}},
        {"fork then data", FixtureArchive().file("x" + rsrc, "r").file("x", "d"), {"x+data+rsrc"}},
        {"a repeated data fork is new", FixtureArchive().file("x", "1").file("x", "2"), {"x+data", "x+data"}},
        {"a third fork is new", FixtureArchive().file("x", "d").file("x" + rsrc, "r").file("x" + rsrc, "s"),
            {"x+data+rsrc", "x+rsrc"}},
        {"a late fork finds its file", FixtureArchive().file("a", "1").file("b", "2").file("a" + rsrc, "r"),
            {"a+data+rsrc", "b+data"}},
        {"a fork pairs with the latest of a repeated name",
            FixtureArchive().file("x", "1").file("x", "2").file("x" + rsrc, "r"), {"x+data", "x+data+rsrc"}},
    };
    for (Case& c : cases) {
        auto archive = open(c.archive);
        ASSERT_TRUE(archive) << c.what;
        EXPECT_EQ(listing(*archive), c.expected) << c.what;
    }

    // Entry 1 holds only an empty resource fork for "y" and has no data side.
    auto archive = open(FixtureArchive().file("x", "data").file("x" + rsrc, "fork").file("y" + rsrc, ""));
    ASSERT_TRUE(archive);
    // The combined dictionary takes StoFileType from the fork, while the data-fork dictionary
    // stays without it, so combining works on a copy.
    auto combined = archive->combinedParserDictionaryForEntry(0);
    EXPECT_EQ(combined->int64ForKey(StoFileType), typeTEXT) << "taken from the fork";
    EXPECT_FALSE(archive->dataForkParserDictionaryForEntry(0)->contains(StoFileType))
        << "a copy, not the entry";
    EXPECT_TRUE(archive->entryHasResourceFork(0));
    // An empty fork counts as no resource fork, even though the entry exists only because of it.
    EXPECT_FALSE(archive->entryHasResourceFork(1)) << "an empty fork";
    EXPECT_EQ(archive->contentsOfEntry(0)->string(), "data");
    EXPECT_EQ(archive->resourceHandleForEntry(0)->remainingFileContents().string(), "fork");
    EXPECT_EQ(archive->uncompressedSizeOfEntry(1), 0) << "no data side";
    // Asked with true, the attributes are expected to carry the fork's bytes under StoResourceData
    // and its type under NSFileHFSTypeCode.
    auto attributes = archive->attributesOfEntry(0, true);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->dataForKey(StoResourceData)->string(), "fork");
    EXPECT_EQ(attributes->int64ForKey(NSFileHFSTypeCode), typeTEXT);
}

TEST(StoArchive, AnswersQueriesByNumber)
{
    Registration registration;
    // The hook reshapes entries by name. "packed" and "unsized" lose their size, and "packed"
    // keeps only a compressed size of 3. "dated" gains a modification date, "secret" is marked
    // encrypted and "huge" claims 5 GiB.
    prepareEntry = [](StoDict& dict) {
        std::string name = dict.pathForKey(StoFileName)->string();
        if (name == "packed") dict.set(StoCompressedSize, 3);
        if (name == "packed" || name == "unsized") dict.remove(StoFileSize);
        if (name == "dated") dict.set(StoLastModificationDate, StoDate());
        if (name == "secret") dict.set(StoIsEncrypted, true);
        if (name == "huge") dict.set(StoFileSize, int64_t(5) << 30);
    };
    auto archive = open(FixtureArchive()
                            .directory("dir")
                            .file("dir/five", "12345")
                            .symlink("link", "dir/five")
                            .archive("inner.fix", FixtureArchive().bytes())
                            .file("packed", "abc")
                            .file("unsized", "abc")
                            .file("dated", "")
                            .file("secret", "s")
                            .file("huge", ""));
    ASSERT_TRUE(archive);
    // Expected answers per entry, in archive order. Without a size, the uncompressed size reads
    // INT64_MAX. The representative size then falls back to the compressed size, or to 1000 when
    // there is none, and the 32-bit size clamps to INT32_MAX. "huge" is 5 << 30 = 5368709120
    // bytes, so it clamps as well. The link's size, 8, is the length of its target "dir/five".
    struct Case {
        const char* name;
        bool directory, link, archive, encrypted, hasSize;
        int64_t size, representative;
        int size32;
        // Only "dated", the one entry given a modification date, expects flags 0; every other
        // entry expects 0x40.
        uint32_t infoFlags;
    } cases[] = {
        {"dir", true, false, false, false, true, 0, 0, 0, 0x40},
        {"dir/five", false, false, false, false, true, 5, 5, 5, 0x40},
        {"link", false, true, false, false, true, 8, 8, 8, 0x40},
        {"inner.fix", false, false, true, false, true, 8, 8, 8, 0x40},
        {"packed", false, false, false, false, false, INT64_MAX, 3, INT32_MAX, 0x40},
        {"unsized", false, false, false, false, false, INT64_MAX, 1000, INT32_MAX, 0x40},
        {"dated", false, false, false, false, true, 0, 0, 0, 0},
        {"secret", false, false, false, true, true, 1, 1, 1, 0x40},
        {"huge", false, false, false, false, true, int64_t(5) << 30, int64_t(5) << 30, INT32_MAX, 0x40},
    };
    ASSERT_EQ(archive->numberOfEntries(), int(std::size(cases)));
    for (int n = 0; n < archive->numberOfEntries(); n++) {
        const Case& c = cases[n];
        EXPECT_EQ(archive->nameOfEntry(n), c.name);
        EXPECT_EQ(archive->entryIsDirectory(n), c.directory) << c.name;
        EXPECT_EQ(archive->entryIsLink(n), c.link) << c.name;
        EXPECT_EQ(archive->entryIsArchive(n), c.archive) << c.name;
        EXPECT_EQ(archive->entryIsEncrypted(n), c.encrypted) << c.name;
        EXPECT_EQ(archive->entryHasSize(n), c.hasSize) << c.name;
        EXPECT_EQ(archive->uncompressedSizeOfEntry(n), c.size) << c.name;
        EXPECT_EQ(archive->representativeSizeOfEntry(n), c.representative) << c.name;
        EXPECT_EQ(archive->sizeOfEntry(n), c.size32) << c.name;
        EXPECT_EQ(archive->stoFileInfoForEntry(n).flags, c.infoFlags) << c.name;
        // The info's size is 0 for entries without a size, not INT64_MAX.
        EXPECT_EQ(archive->stoFileInfoForEntry(n).uncompressedSize, c.hasSize ? uint64_t(c.size) : 0)
            << c.name;
    }
    // One encrypted entry is enough for the whole archive to report encryption.
    EXPECT_TRUE(archive->isEncrypted());
    EXPECT_EQ(archive->formatName(), "Fixture");
    EXPECT_EQ(archive->description(), "StoArchive:  (Fixture, 9 entries)");
}

TEST(StoArchive, NumbersOutsideTheEntriesAreRefused)
{
    Registration registration;
    TemporaryFolder folder;
    // Both a one-entry archive and an empty one, so that 0 is also out of range in the second.
    for (auto bytes : {FixtureArchive().file("only", "x"), FixtureArchive()}) {
        auto archive = open(bytes);
        ASSERT_TRUE(archive);
        // Numbers just below, exactly at and far beyond the valid range.
        for (int n : {-1, archive->numberOfEntries(), INT_MAX, INT_MIN}) {
            SCOPED_TRACE(n);
            EXPECT_FALSE(archive->dataForkParserDictionaryForEntry(n));
            EXPECT_FALSE(archive->combinedParserDictionaryForEntry(n));
            EXPECT_FALSE(archive->nameOfEntry(n));
            EXPECT_EQ(archive->uncompressedSizeOfEntry(n), 0);
            EXPECT_FALSE(archive->entryIsDirectory(n) || archive->entryHasResourceFork(n));
            EXPECT_FALSE(archive->attributesOfEntry(n));
            // Even a refused number yields file info, with flags 0x40.
            EXPECT_EQ(archive->stoFileInfoForEntry(n).flags, 0x40u);
            int error = 0;
            EXPECT_FALSE(archive->handleForEntry(n, &error));
            // handleForEntry reports the refusal through its error argument. Extraction calls
            // report it through lastError instead.
            EXPECT_EQ(error, StoIllegalParametersError);
            EXPECT_FALSE(archive->contentsOfEntry(n));
            EXPECT_FALSE(archive->contentsOfEntry(n, 10));
            EXPECT_FALSE(archive->extractEntry(n, folder.path().string()));
            EXPECT_EQ(archive->lastError(), StoIllegalParametersError);
            EXPECT_FALSE(archive->extractEntries({n}, folder.path().string()));
            EXPECT_FALSE(archive->extractArchiveEntry(n, folder.path().string()));
            EXPECT_FALSE(StoArchive::initWithArchive(archive, n));
            EXPECT_FALSE(StoArchive::initWithArchive(archive, n, folder.path().string()));
        }
    }
    // With no entries there is no common top directory, and extracting everything succeeds with
    // nothing to write.
    auto empty = open(FixtureArchive());
    EXPECT_EQ(empty->numberOfEntries(), 0);
    EXPECT_FALSE(empty->commonTopDirectory());
    EXPECT_TRUE(empty->extractTo(folder.path().string()));
}

TEST(StoArchive, OpensWhatItCanAndReportsWhy)
{
    Registration registration;
    // A valid one-entry archive followed by two extra bytes, so the reader meets an incomplete
    // record after the first entry.
    std::vector<uint8_t> truncated = FixtureArchive().file("a", "1").bytes();
    truncated.insert(truncated.end(), {0, 9});
    // Each case gives whether the archive opens, the error it reports and how many entries
    // survive. Damage after an entry keeps that entry, while damage before any entry refuses the
    // archive.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool opens;
        int error;
        int entries;
    } cases[] = {
        {"not an archive", bytesOf({1, 2, 3}), false, StoDataFormatError, 0},
        {"damaged after an entry", FixtureArchive().file("a", "1").corrupt().bytes(), true,
            StoIllegalDataError, 1},
        {"damaged before any entry", FixtureArchive().corrupt().file("a", "1").bytes(), false,
            StoIllegalDataError, 0},
        {"truncated record", truncated, true, StoInputError, 1},
    };
    for (const Case& c : cases) {
        // Starting at -1 shows that each case's error was actually written.
        int error = -1;
        auto archive = StoArchive::initWithData(StoData(c.bytes), nullptr, &error);
        EXPECT_EQ(bool(archive), c.opens) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        if (archive) {
            EXPECT_EQ(archive->numberOfEntries(), c.entries) << c.what;
            // An archive that opened despite damage keeps the same error as its lastError.
            EXPECT_EQ(archive->lastError(), c.error) << c.what;
        }
    }
    int error = 0;
    EXPECT_FALSE(StoArchive::initWithFile("/nonexistent/stowly/archive", nullptr, &error));
    EXPECT_EQ(error, StoOpenFileError);
}

TEST(StoArchive, ReadsContents)
{
    Registration registration;
    // "short" declares 10 bytes but holds only "abc".
    prepareEntry = [](StoDict& dict) {
        if (dict.pathForKey(StoFileName)->string() == "short") dict.set(StoFileSize, 10);
    };
    auto archive = open(FixtureArchive().file("hello", "hello").file("short", "abc"));
    ASSERT_TRUE(archive);
    // A length of 2 cuts the data, and 5 is exact. 1 << 30 far exceeds the data and still yields
    // the whole "hello". 0 and -1 give no data at all.
    struct Case {
        int64_t length;
        std::optional<std::string> expected;
    } cases[] = {{2, "he"}, {5, "hello"}, {1 << 30, "hello"}, {0, std::nullopt}, {-1, std::nullopt}};
    for (const Case& c : cases) {
        auto data = archive->contentsOfEntry(0, c.length);
        // A missing result compares as nullopt, so a refusal stays distinct from an empty string.
        EXPECT_EQ(data ? std::optional(data->string()) : std::nullopt, c.expected) << c.length;
    }
    EXPECT_EQ(archive->contentsOfEntry(0)->string(), "hello");
    EXPECT_EQ(archive->handleForEntry(0)->remainingFileContents().string(), "hello");
    // Reading contents ignores the larger declared size, whereas extracting the same kind of entry
    // fails in DelegateDecidesFailures.
    EXPECT_EQ(archive->contentsOfEntry(1)->string(), "abc") << "no checksum: the bytes as they are";
}

TEST(StoArchive, ExtractsOneEntryOrMany)
{
    Registration registration;
    // Entries in order: 0 is "top" with mode 040700, 1 "top/a", 2 "top/sub/b", 3 the link "top/l",
    // 4 "top/c".
    auto archive = open(FixtureArchive()
                            .directory("top", 040700)
                            .file("top/a", "A")
                            .file("top/sub/b", "B")
                            .symlink("top/l", "a")
                            .file("top/c", "C"));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->commonTopDirectory(), "top");

    TemporaryFolder one;
    // Extracting only entry 2 makes its parent folders but none of its sibling entries.
    EXPECT_TRUE(archive->extractEntry(2, one.path().string()));
    EXPECT_EQ(readFile(one.path() / "top/sub/b"), "B");
    EXPECT_FALSE(fs::exists(one.path() / "top/a"));
    fs::path exact = one.path() / "elsewhere/b-copy";
    fs::create_directories(exact.parent_path());
    // Writes entry 2 under this exact file name. Its parent folder was made on the line above.
    EXPECT_TRUE(archive->extractEntry2(2, exact.string(), false, true, true));
    EXPECT_EQ(readFile(exact), "B");

    TemporaryFolder all;
    Log log;
    // The delegate is attached after the single-entry extractions, so their events are not logged.
    archive->setDelegate(&log);
    EXPECT_TRUE(archive->extractTo(all.path().string()));
    EXPECT_EQ(readFile(all.path() / "top/c"), "C");
    EXPECT_EQ(fs::read_symlink(all.path() / "top/l"), "a");
    struct stat st;
    ASSERT_EQ(::stat((all.path() / "top").c_str(), &st), 0);
    // 040700 is a directory with permission bits 0700. The folder must end up with them even
    // though files were written inside it.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "deferred directory attributes are set at the end";

    TemporaryFolder some;
    log.events.clear();
    // Asked in the order 4, 1, the events still come in entry order, with a progress line before
    // each entry and one after the last.
    EXPECT_TRUE(archive->extractEntries({4, 1}, some.path().string()));
    EXPECT_EQ(log.events, (Names {"files 0/2", "done 1", "files 1/2", "done 4", "files 2/2"}));
    // Entry 2 was not requested, so "top/sub" is never made.
    EXPECT_FALSE(fs::exists(some.path() / "top/sub"));
}

TEST(StoArchive, DelegateDecidesClashes)
{
    Registration registration;
    enum Existing { File, Directory };
    // Each case sets up x in an empty folder and gives both clash questions the same answer, with
    // "y" as the rename target. questions counts how often a clash was asked.
    struct Case {
        const char* what;
        Existing existing;
        bool entryIsDirectory;
        int answer;
        bool removeBeforeAnswer;
        bool result;
        int error;
        const char* atPath; // what x holds afterwards: file contents, "<dir>"
        const char* atRenamed;
        size_t questions;
    } cases[] = {
        {"abort", File, false, StoArchiveActionAbort, false, false, StoBreakError, "old", nullptr, 1},
        {"retry after the file went away", File, false, StoArchiveActionRetry, true, true, 0, "new", nullptr,
            1},
        {"skip", File, false, StoArchiveActionSkip, false, true, 0, "old", nullptr, 1},
        {"overwrite", File, false, StoArchiveActionOverwrite, false, true, 0, "new", nullptr, 1},
        {"rename", File, false, StoArchiveActionRename, false, true, 0, "old", "new", 1},
        {"directory in the way: skip", Directory, false, StoArchiveActionSkip, false, true, 0, "<dir>",
            nullptr, 1},
        {"directory in the way: never overwritten", Directory, false, StoArchiveActionOverwrite, false, false,
            StoBreakError, "<dir>", nullptr, 1},
        {"directory in the way: rename", Directory, false, StoArchiveActionRename, false, true, 0, "<dir>",
            "new", 1},
        {"directory for a directory: no question", Directory, true, StoArchiveActionAbort, false, true, 0,
            "<dir>", nullptr, 0},
    };
    // A fresh folder per case, so leftovers from one case cannot clash with the next.
    for (const Case& c : cases) {
        TemporaryFolder folder;
        fs::path x = folder.path() / "x";
        if (c.existing == File)
            writeFile(x, "old");
        else
            fs::create_directory(x);
        FixtureArchive bytes;
        if (c.entryIsDirectory)
            bytes.directory("x");
        else
            bytes.file("x", "new");
        Log log;
        log.fileClash = log.directoryClash = c.answer;
        log.newName = "y";
        bool removed = false;
        // Runs on each question. It optionally removes x once, then makes any later file clash
        // abort, so a retry that met x again would fail.
        log.beforeAnswer = [&] {
            if (c.removeBeforeAnswer && !removed) removed = fs::remove(x);
            log.fileClash = StoArchiveActionAbort; // a second question aborts
        };
        auto archive = open(bytes, &log);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->extractEntry(0, folder.path().string()), c.result) << c.what;
        EXPECT_EQ(archive->lastError(), c.error) << c.what;
        // A directory at x reads as "<dir>"; otherwise the file's text, "old" or "new".
        EXPECT_EQ(fs::is_directory(x) ? "<dir>" : readFile(x), c.atPath) << c.what;
        if (c.atRenamed) {
            EXPECT_EQ(readFile(folder.path() / "y"), c.atRenamed) << c.what;
        }
        // Counts only clash events, leaving failures, successes and progress out.
        size_t questions = std::count_if(log.events.begin(), log.events.end(),
            [](const std::string& e) { return e.find("clash") != std::string::npos; });
        EXPECT_EQ(questions, c.questions) << c.what;
    }

    // Without a delegate, an existing file is replaced.
    TemporaryFolder folder;
    writeFile(folder.path() / "x", "old");
    auto archive = open(FixtureArchive().file("x", "new"));
    EXPECT_TRUE(archive->extractEntry(0, folder.path().string())) << "no delegate: written over";
    EXPECT_EQ(readFile(folder.path() / "x"), "new");
}

TEST(StoArchive, DelegateDecidesFailures)
{
    Registration registration;
    // "short" declares 10 bytes but holds 3, so extracting it fails. "nameless" loses its name and
    // is expected to prompt the bad-name question.
    prepareEntry = [](StoDict& dict) {
        std::string name = dict.pathForKey(StoFileName)->string();
        if (name == "short") dict.set(StoFileSize, 10);
        if (name == "nameless") dict.remove(StoFileName);
    };
    // Entry 0 is "blocked/x", whose folder is blocked by a file; entry 1 is "short"; entry 2 is
    // "nameless". One answer serves every kind of failure question.
    struct Case {
        const char* what;
        int entry;
        bool delegate;
        int answer;
        bool result;
        int error;
        Names events;
    } cases[] = {
        {"short data, no delegate", 1, false, 0, false, StoDecrunchError, {}},
        {"short data, abort", 1, true, StoArchiveActionAbort, false, StoDecrunchError, {"failed 1: 9"}},
        {"short data, skip", 1, true, StoArchiveActionSkip, true, StoDecrunchError, {"failed 1: 9"}},
        {"short data, retry: the first try's file is in the way", 1, true, StoArchiveActionRetry, false,
            StoDecrunchError, {"failed 1: 9", "file clash 1", "failed 1: 9"}},
        {"blocked directory, no delegate", 0, false, 0, false, StoMakeDirectoryError, {}},
        {"blocked directory, abort", 0, true, StoArchiveActionAbort, false, StoBreakError,
            {"no directory 0"}},
        {"blocked directory, skip", 0, true, StoArchiveActionSkip, true, 0, {"no directory 0", "done 0"}},
        {"blocked directory, retry", 0, true, StoArchiveActionRetry, true, 0, {"no directory 0", "done 0"}},
        {"no name, no delegate", 2, false, 0, false, StoEncodingError, {}},
        {"no name, abort", 2, true, StoArchiveActionAbort, false, StoBreakError, {"bad name 2"}},
        {"no name, skip", 2, true, StoArchiveActionSkip, true, 0, {"bad name 2"}},
    };
    for (const Case& c : cases) {
        TemporaryFolder folder;
        // A file named "blocked" stands where entry 0 needs a folder.
        writeFile(folder.path() / "blocked", "a file where a directory should be");
        Log log;
        log.failure = log.directoryFailure = log.badName = c.answer;
        // For "short", the retry meets the file left by the first try. The default file-clash
        // answer overwrites it before the data fails again, and that second failure aborts.
        log.beforeAnswer = [&] {
            // The retry finds the way cleared; a second failure aborts.
            fs::remove(folder.path() / "blocked");
            log.failure = StoArchiveActionAbort;
        };
        auto archive
            = open(FixtureArchive().file("blocked/x", "x").file("short", "abc").file("nameless", "n"),
                c.delegate ? &log : nullptr);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->extractEntry(c.entry, folder.path().string()), c.result) << c.what;
        // A skipped short entry still leaves StoDecrunchError, while skipped directory and name
        // failures leave 0.
        EXPECT_EQ(archive->lastError(), c.error) << c.what;
        EXPECT_EQ(log.events, c.events) << c.what;
    }
}

TEST(StoArchive, ImmediateExtractionLeavesLinksToTheOutermost)
{
    Registration registration;
    TemporaryFolder folder;
    fs::path dest = folder.path() / "dest";
    // The inner archive has the directory "deep", the link "deep/up" with target "../..", and the
    // file "deep/f". Unpacked under "sub", that link resolves to dest itself.
    auto inner = FixtureArchive().directory("deep").symlink("deep/up", "../..").file("deep/f", "f").bytes();
    auto archive
        = open(FixtureArchive().archive("sub/inner.fix", inner).file("later", "x").file("last", "y"));
    ASSERT_TRUE(archive);
    Log log;
    archive->setDelegate(&log);
    std::vector<bool> linkMadeBefore;
    // Records, as each entry starts, whether the real link already exists at its final place.
    log.willStart
        = [&](int) { linkMadeBefore.push_back(fs::is_symlink(fs::symlink_status(dest / "sub/deep/up"))); };
    ASSERT_TRUE(archive->extractTo(dest.string(), true)) << archive->lastError();
    // Five starts are expected, and none of them sees a real link at that path.
    EXPECT_EQ(linkMadeBefore, std::vector<bool>(5, false))
        << "the inner entries and the outer ones written after them see only a placeholder";
    EXPECT_EQ(fs::read_symlink(dest / "sub/deep/up"), "../..");
    EXPECT_EQ(readFile(dest / "sub/deep/f"), "f");
    // The inner archive file is not left beside its unpacked contents.
    EXPECT_FALSE(fs::exists(dest / "sub/inner.fix"));
    EXPECT_EQ(readFile(dest / "last"), "y");
}

TEST(StoArchive, OpensArchivesInsideArchives)
{
    Registration registration;
    TemporaryFolder folder;
    auto innerBytes = FixtureArchive().file("a", "A").file("b", "B").bytes();
    // Three inner entries: a valid archive under "in", three bytes that are no archive, and an
    // archive damaged after its first entry.
    auto archive = open(FixtureArchive()
                            .archive("in/inner.fix", innerBytes)
                            .archive("fake.fix", bytesOf({1, 2, 3}))
                            .archive("broken.fix", FixtureArchive().file("ok", "1").corrupt().bytes()));
    ASSERT_TRUE(archive);
    auto inner = StoArchive::initWithArchive(archive, 0);
    ASSERT_TRUE(inner);
    // Each nesting level adds " in Fixture" to the format name.
    EXPECT_EQ(inner->formatName(), "Fixture in Fixture");
    EXPECT_EQ(inner->contentsOfEntry(1)->string(), "B");
    int error = 0;
    // Entry 1 is refused with StoDataFormatError, the same error its bytes give when opened
    // directly.
    EXPECT_FALSE(StoArchive::initWithArchive(archive, 1, nullptr, &error));
    EXPECT_EQ(error, StoDataFormatError);

    fs::path dest = folder.path() / "dest";
    // With inner archives expanded, the valid one's entries land in its own folder as "in/a". The
    // entry that fails to open is written as a plain file.
    EXPECT_TRUE(archive->extractEntries({0, 1}, dest.string(), true));
    EXPECT_EQ(readFile(dest / "in/a"), "A");
    EXPECT_EQ(fs::file_size(dest / "fake.fix"), 3u) << "not an archive after all: written as a file";
    // The damaged archive's first entry is still written, to "ok" at the top of dest, yet the call
    // reports failure with StoIllegalDataError.
    EXPECT_FALSE(archive->extractArchiveEntry(2, dest.string())) << "a damaged inner archive is no success";
    EXPECT_EQ(archive->lastError(), StoIllegalDataError);
    EXPECT_EQ(readFile(dest / "ok"), "1");
}

TEST(StoArchive, NestingStopsAtTheDepthLimit)
{
    Registration registration;
    TemporaryFolder folder;
    std::vector<uint8_t> bytes = FixtureArchive().file("core", "c").bytes();
    // Twelve wrappings around "core", each level holding one entry named "level.fix".
    for (int level = 0; level < 12; level++)
        bytes = FixtureArchive().archive("level.fix", bytes).bytes();
    std::string path = folder.write("nested.fix", bytes);

    auto innermost = StoArchive::recursiveArchiveForFile(path);
    ASSERT_TRUE(innermost);
    std::string format = innermost->formatName();
    int depth = 0;
    // Counts the " in " separators: "Fixture in Fixture" has one, so the count equals the number
    // of levels descended.
    for (size_t at = format.find(" in "); at != std::string::npos; at = format.find(" in ", at + 1))
        depth++;
    // Descent stops after exactly maximumNestingDepth levels, and that level still lists its
    // single entry.
    EXPECT_EQ(depth, StoUnarchiver::maximumNestingDepth);
    EXPECT_EQ(innermost->numberOfEntries(), 1);

    fs::path dest = folder.path() / "dest";
    auto archive = StoArchive::archiveForFile(path);
    ASSERT_TRUE(archive);
    // Extracting with inner archives expanded still succeeds. The unopened level is left as a file
    // named level.fix, and "core" is never written.
    EXPECT_TRUE(archive->extractTo(dest.string(), true));
    EXPECT_TRUE(fs::is_regular_file(dest / "level.fix")) << "the level past the limit is written as a file";
    EXPECT_FALSE(fs::exists(dest / "core"));
}

TEST(StoArchive, FindsTheCommonTopDirectory)
{
    Registration registration;
    // The position of the folder entry does not matter. A file at the top, a second folder, or a
    // name that merely starts with "top" each mean there is no common top directory.
    struct Case {
        const char* what;
        FixtureArchive archive;
        std::optional<std::string> expected;
    } cases[] = {
        {"one folder", FixtureArchive().file("top/a", "").file("top/b/c", ""), "top"},
        {"folder entry first", FixtureArchive().directory("top").file("top/a", ""), "top"},
        {"folder entry last", FixtureArchive().file("top/a", "").directory("top"), "top"},
        {"two folders", FixtureArchive().file("top/a", "").file("other/b", ""), std::nullopt},
        {"a file at the top", FixtureArchive().file("readme", "").file("top/a", ""), std::nullopt},
        {"a prefix is not a folder", FixtureArchive().file("top/a", "").file("topper", ""), std::nullopt},
    };
    for (Case& c : cases) {
        auto archive = open(c.archive);
        ASSERT_TRUE(archive) << c.what;
        EXPECT_EQ(archive->commonTopDirectory(), c.expected) << c.what;
    }
}
