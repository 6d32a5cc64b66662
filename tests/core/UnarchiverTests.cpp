// The extraction driver: files, directories and links with their attributes, deferred links
// and directories, checks at the end of each entry, and hostile archives that try to write
// outside the destination.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "reader/core/StoPlatform.h"
#include "reader/core/StoUnarchiver.h"
#include "support/FixtureParser.h"
#include "support/TestHandles.h"

namespace fs = std::filesystem;

namespace {

// Records each entry's result by full path and can run a check after each entry. It also answers
// whether an entry that is itself an archive gets unpacked.
struct Recorder : StoUnarchiverDelegate {
    std::map<std::string, int> results; // by path relative to nothing: the full path
    bool extractArchives = true;
    // Runs after the result is stored, so it sees the disk as it stands between entries.
    std::function<void(const std::string&)> afterEntry;

    void unarchiverDidExtractEntryWithDictionary(
        StoUnarchiver&, const StoDict&, const std::string& path, int error) override
    {
        results[path] = error;
        if (afterEntry) afterEntry(path);
    }
    bool unarchiverShouldExtractArchiveEntryWithDictionary(
        StoUnarchiver&, const StoDict&, const std::string&) override
    {
        return extractArchives;
    }
};

// Keeps the parser's entries in order so a test can change them before extracting them one by one.
struct Collector : StoArchiveParserDelegate {
    std::vector<std::shared_ptr<StoDict>> entries;
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override
    {
        entries.push_back(dict);
    }
};

// Everything under `root`, with what identifies its state, skipping `skip`.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip)
{
    // The state string is mode, size and modification time to the nanosecond, plus the target for
    // links. lstat keeps links from being followed, so any change outside the destination makes
    // the maps differ.
    std::map<std::string, std::string> items;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // The destination is left out and not descended into, since it is the only place
        // extraction may change.
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        ::lstat(it->path().c_str(), &st);
        std::string state = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":"
            + std::to_string(st.st_mtim.tv_sec) + ":" + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode)) state += ":" + fs::read_symlink(it->path()).string();
        items[it->path().string()] = state;
    }
    return items;
}

std::string readFile(const fs::path& path)
{
    // A file that cannot be opened reads as the empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int extract(const std::vector<uint8_t>& archive, const fs::path& destination, StoUnarchiverDelegate* delegate,
    bool preserve = false)
{
    // The whole archive goes through one call; the tests compare parseAndUnarchive's result with
    // 0.
    auto unarchiver = StoUnarchiver::unarchiverForArchiveParser(fixtureParser(archive));
    unarchiver->setDestination(destination.string());
    unarchiver->setDelegate(delegate);
    unarchiver->setPreserevesPermissions(preserve);
    return unarchiver->parseAndUnarchive();
}

// Entry by entry, as the simple unarchiver drives it, with the named entries taken as resource forks.
int extractMarkingForks(const std::vector<uint8_t>& archive, const fs::path& destination,
    StoUnarchiverDelegate* delegate, const std::set<std::string>& forks, int forkStyle)
{
    // With no forks the one-call path is used. Otherwise the archive is parsed fully first, the
    // named entries are marked StoIsResourceFork, and each entry is extracted in order.
    // finishExtractions then does the work left for the end and gives the result.
    if (forks.empty()) return extract(archive, destination, delegate);
    auto parser = fixtureParser(archive);
    Collector collector;
    parser->setDelegate(&collector);
    parser->parse();
    StoUnarchiver unarchiver(parser);
    unarchiver.setDestination(destination.string());
    unarchiver.setDelegate(delegate);
    unarchiver.setMacResourceForkStyle(forkStyle);
    for (const auto& entry : collector.entries) {
        if (forks.count(entry->pathForKey(StoFileName)->string())) entry->set(StoIsResourceFork, true);
        unarchiver.extractEntryWithDictionary(*entry);
    }
    return unarchiver.finishExtractions();
}

} // namespace

// The file's mode is the archived 0640 less the process's creation mask. The link top points out
// through ../dest and back in, and is made only when extraction ends. A second extraction with no
// delegate makes no links.
TEST(StoUnarchiver, WritesFilesDirectoriesAndLinks)
{
    TemporaryFolder folder;
    fs::path dest = folder.path() / "dest";
    auto archive = FixtureArchive()
                       .directory("a", 040750)
                       .file("a/x", "hello", 0100640)
                       .symlink("a/l", "x")
                       .symlink("top", "../dest/a/x")
                       .file("empty", "")
                       .bytes();
    Recorder recorder;
    EXPECT_EQ(extract(archive, dest, &recorder), 0);
    EXPECT_EQ(readFile(dest / "a/x"), "hello");
    EXPECT_EQ(modeOf(dest / "a/x") & 07777, 0640u & ~StoPlatform::fileCreationMask());
    EXPECT_TRUE(S_ISDIR(modeOf(dest / "a")));
    EXPECT_EQ(fs::read_symlink(dest / "a/l"), "x");
    EXPECT_EQ(fs::read_symlink(dest / "top"), "../dest/a/x") << "deferred to the end, then made";
    EXPECT_EQ(fs::file_size(dest / "empty"), 0u);
    for (const auto& [path, error] : recorder.results)
        EXPECT_EQ(error, 0) << path;

    TemporaryFolder second;
    EXPECT_EQ(extract(archive, second.path(), nullptr), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(second.path() / "a/l"))) << "no delegate, no links";
}

// Three bytes of data declared as 10, or data marked corrupted, both give 9, while the unchanged
// entry gives 0.
TEST(StoUnarchiver, ShortDataWithoutChecksumIsAnError)
{
    TemporaryFolder folder;
    auto parser = fixtureParser(FixtureArchive().file("f", "abc").bytes());
    struct Collect : StoArchiveParserDelegate {
        std::shared_ptr<StoDict> entry;
        void archiveParserFoundEntryWithDictionary(
            StoArchiveParser&, const std::shared_ptr<StoDict>& d) override
        {
            entry = d;
        }
    } collect;
    parser->setDelegate(&collect);
    parser->parse();
    StoUnarchiver unarchiver(parser);
    unarchiver.setDestination(folder.path().string());
    StoDict longer = *collect.entry;
    longer.set(StoFileSize, 10);
    EXPECT_EQ(unarchiver.extractEntryWithDictionary(longer), 9);
    StoDict corrupted = *collect.entry;
    corrupted.set(StoIsCorrupted, true);
    EXPECT_EQ(unarchiver.extractEntryWithDictionary(corrupted), 9);
    EXPECT_EQ(unarchiver.extractEntryWithDictionary(*collect.entry), 0);
}

TEST(StoUnarchiver, DirectoryAttributesWaitForTheirContents)
{
    TemporaryFolder folder;
    auto archive
        = FixtureArchive().directory("a", 040755).directory("a/b", 040700).file("a/b/c", "x").bytes();
    Recorder recorder;
    ASSERT_EQ(extract(archive, folder.path(), &recorder), 0);
    // The directory's own 0700 is checked after the file inside it was written.
    EXPECT_EQ(modeOf(folder.path() / "a/b") & 0777, 0700u);
    EXPECT_EQ(readFile(folder.path() / "a/b/c"), "x");
}

// Styles 0 and 1 keep the path, 2 prefixes ._, 3 appends .rsrc and 4 prefixes %. An entry that is
// not a fork keeps its path under every style.
TEST(StoUnarchiver, ForkStylesPlaceTheFork)
{
    StoUnarchiver unarchiver(fixtureParser(FixtureArchive().bytes()));
    StoDict fork;
    fork.set(StoIsResourceFork, true);
    struct Case {
        int style;
        const char* path;
    } cases[] = {{0, "x/Icon"}, {1, "x/Icon"}, {2, "x/._Icon"}, {3, "x/Icon.rsrc"}, {4, "x/%Icon"}};
    for (const Case& c : cases) {
        unarchiver.setMacResourceForkStyle(c.style);
        EXPECT_EQ(unarchiver.adjustPathString("x/Icon", fork), c.path) << c.style;
        EXPECT_EQ(unarchiver.adjustPathString("x/Icon", StoDict()), "x/Icon");
    }
}

TEST(StoUnarchiver, HostileArchivesStayInsideTheDestination)
{
    struct Case {
        const char* what;
        FixtureArchive archive;
        std::vector<std::string> kept = {}; // below the destination: still there, and no link
        std::vector<std::string> notLinks = {};
        std::set<std::string> forks = {}; // entries taken as resource forks
        // Used only when forks is not empty.
        int forkStyle = 1;
    } cases[] = {
        {"absolute paths", FixtureArchive().file("/etc/stowly-test", "x").file("//abs2", "y")},
        {"parent components", FixtureArchive().file("../../escape", "x").file("a/./b/../../../escape2", "y")},
        {"link to root, then a file through it",
            FixtureArchive().symlink("l", "/").file("l/tmp/stowly-pwn", "x")},
        {"link to parent, then a file through it", FixtureArchive().symlink("up", "..").file("up/pwn", "x")},
        {"relative link into a later link",
            FixtureArchive().symlink("a", "b").symlink("b", "../..").file("a/pwn", "x")},
        {"link replaced by a directory",
            FixtureArchive().symlink("d", "sub").directory("d").file("d/pwn", "x")},
        {"hard link to outside",
            FixtureArchive().hardlink("h", "/etc/passwd").hardlink("h2", "../outside/marker")},
        {"duplicate names", FixtureArchive().file("dup", "1").file("dup", "2")},
        {"set-id bits and a device", FixtureArchive().file("suid", "x", 0104755).file("dev", "", 0020644)},
        {"nul and slash in a name", FixtureArchive().file(std::string("a\0b", 3), "x")},
        {"entries naming the destination itself",
            FixtureArchive()
                .directory("./", 040700)
                .symlink("./", "/")
                .symlink(".", "..")
                .file("/", "x")
                .file("", "y")},
        {"link named like an extracted directory", FixtureArchive().file("d/inner", "x").symlink("d", "/"),
            {"d/inner"}},
        {"hard link to a file a link took the place of",
            FixtureArchive().file("f", "x").symlink("f", "g").file("g", "y").hardlink("h", "f"), {"g"},
            {"h"}},
        {"resource fork of the destination, fork style 1", FixtureArchive().file(".", "fork"), {}, {}, {"."},
            1},
        {"resource fork of the destination, fork style 4", FixtureArchive().file(".", "fork"), {}, {}, {"."},
            4},
        {"resource fork of a link to outside", FixtureArchive().symlink("l", "/").file("l", "fork"), {}, {},
            {"l"}, 1},
    };
    // Every case gets a fresh guarded destination. Nothing beside it may change and
    // /tmp/stowly-pwn must not appear. The checks inside the destination run only while
    // guarded.intact holds.
    for (Case& c : cases) {
        GuardedDestination guarded;
        const TemporaryFolder& folder = guarded.folder;
        const fs::path& dest = guarded.dest;
        auto before = snapshot(folder.path(), dest);
        Recorder recorder;
        extractMarkingForks(c.archive.bytes(), dest, &recorder, c.forks, c.forkStyle);
        EXPECT_EQ(snapshot(folder.path(), dest), before) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/stowly-pwn")) << c.what;
        if (!guarded.intact(c.what)) continue;
        for (const std::string& path : c.kept)
            EXPECT_TRUE(S_ISDIR(modeOf(dest / path)) || S_ISREG(modeOf(dest / path)))
                << c.what << " " << path;
        for (const std::string& path : c.notLinks)
            EXPECT_FALSE(S_ISLNK(modeOf(dest / path))) << c.what << " " << path;
        for (const auto& entry : fs::recursive_directory_iterator(dest)) {
            // rfind with start 0 returning 0 means the path begins with the destination.
            EXPECT_EQ(entry.path().string().rfind(dest.string(), 0), 0u) << c.what;
            struct stat st;
            ::lstat(entry.path().c_str(), &st);
            EXPECT_FALSE(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) << c.what;
            // 06000 masks the set-user-ID and set-group-ID bits, which must never survive
            // extraction.
            EXPECT_EQ(st.st_mode & 06000, 0u) << c.what << " " << entry.path();
        }
    }
}

TEST(StoUnarchiver, HardLinksPointAtExtractedFiles)
{
    TemporaryFolder folder;
    auto archive
        = FixtureArchive().file("dir/original", "same bytes").hardlink("copy", "dir/original").bytes();
    Recorder recorder;
    EXPECT_EQ(extract(archive, folder.path(), &recorder), 0);
    struct stat a, b;
    ASSERT_EQ(::lstat((folder.path() / "dir/original").c_str(), &a), 0);
    ASSERT_EQ(::lstat((folder.path() / "copy").c_str(), &b), 0);
    // A shared inode proves a hard link, and the mode check rules out a symbolic link.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_TRUE(S_ISREG(b.st_mode)) << "never a symbolic link";
}

TEST(StoUnarchiver, NestedArchivesMakeTheirLinksWhenTheOutermostEnds)
{
    FixtureRegistration registration;
    TemporaryFolder folder;
    fs::path dest = folder.path() / "dest";
    auto inner = FixtureArchive().symlink("esc", "../../..").file("inside", "i").bytes();
    auto outer = FixtureArchive().archive("inner.fix", inner).file("esc/pwn", "x").file("after", "a").bytes();
    auto before = snapshot(folder.path(), dest);
    Recorder recorder;
    bool linkSeenEarly = false;
    // After each entry, checks whether the inner archive's escaping link already exists. It must
    // not, so the outer esc/pwn cannot pass through it.
    recorder.afterEntry
        = [&](const std::string&) { linkSeenEarly |= fs::is_symlink(fs::symlink_status(dest / "esc")); };
    EXPECT_EQ(extract(outer, dest, &recorder), 0);
    EXPECT_FALSE(linkSeenEarly);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dest / "esc")));
    EXPECT_EQ(readFile(dest / "inside"), "i");
    // Written while esc was not yet a link, esc/pwn still fails, and nothing outside the
    // destination changed.
    EXPECT_NE(recorder.results[(dest / "esc/pwn").string()], 0);
    EXPECT_EQ(snapshot(folder.path(), dest), before);
}

TEST(StoUnarchiver, ArchivesNestLimitedlyAndNeverIntoThemselves)
{
    FixtureRegistration registration;
    std::vector<uint8_t> archive = FixtureArchive().file("core", "c").bytes();
    // Wraps the one file in 12 levels of archives, all named level.fix.
    for (int level = 0; level < 12; level++)
        archive = FixtureArchive().archive("level.fix", archive).bytes();
    TemporaryFolder folder;
    Recorder recorder;
    EXPECT_EQ(extract(archive, folder.path(), &recorder), 0);
    EXPECT_TRUE(fs::exists(folder.path() / "level.fix")) << "the level past the limit is written as a file";
    EXPECT_FALSE(fs::exists(folder.path() / "core"));

    // An archive entry that no parser recognises is written out as its plain 3 bytes.
    auto unrecognised = FixtureArchive().archive("data.bin", bytesOf({1, 2, 3})).bytes();
    TemporaryFolder other;
    EXPECT_EQ(extract(unrecognised, other.path(), &recorder), 0);
    EXPECT_EQ(fs::file_size(other.path() / "data.bin"), 3u);
}

TEST(StoUnarchiver, ResourceForksBeforeTheirFileAreKept)
{
    TemporaryFolder folder;
    auto parser = fixtureParser(FixtureArchive().file("x", "fork bytes").file("x", "data bytes").bytes());
    struct Collect : StoArchiveParserDelegate {
        std::vector<std::shared_ptr<StoDict>> entries;
        void archiveParserFoundEntryWithDictionary(
            StoArchiveParser&, const std::shared_ptr<StoDict>& d) override
        {
            entries.push_back(d);
        }
    } collect;
    parser->setDelegate(&collect);
    parser->parse();
    ASSERT_EQ(collect.entries.size(), 2u);
    // The first of the two same-named entries becomes the fork and is extracted before the data.
    StoDict fork = *collect.entries[0];
    fork.set(StoIsResourceFork, true);

    StoUnarchiver unarchiver(parser);
    unarchiver.setDestination(folder.path().string());
    EXPECT_EQ(unarchiver.extractEntryWithDictionary(fork), 0);
    EXPECT_EQ(unarchiver.extractEntryWithDictionary(*collect.entries[1]), 0);
    EXPECT_EQ(readFile(folder.path() / "x"), "data bytes");
    char value[32];
    // If the filesystem takes extended attributes, the fork lands in one. Otherwise it goes beside
    // the file as ._x.
    ssize_t n = ::getxattr((folder.path() / "x").c_str(), "user.com.apple.ResourceFork", value, sizeof value);
    if (n >= 0)
        EXPECT_EQ(std::string(value, n), "fork bytes") << "the fork survives its file being written";
    else
        EXPECT_TRUE(fs::exists(folder.path() / "._x")) << "without attributes the fork goes beside the file";
}

TEST(StoUnarchiver, DestinationsBehindTheCallersOwnLinksWork)
{
    TemporaryFolder folder;
    fs::create_directories(folder.path() / "real");
    fs::create_directory_symlink(folder.path() / "real", folder.path() / "alias");
    Recorder recorder;
    // The path passes through the caller's own directory link and two directories that do not
    // exist yet. The file must appear under the link's real target.
    EXPECT_EQ(extract(FixtureArchive().file("a/b", "x").bytes(), folder.path() / "alias" / "new" / "dest",
                  &recorder),
        0);
    EXPECT_EQ(readFile(folder.path() / "real/new/dest/a/b"), "x");
}
