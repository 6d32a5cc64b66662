// The simple unarchiver end to end over fixture archives and split files: enclosing folders
// and solo items, clashes, filters, unwrapped inner archives, progress and stop requests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "reader/core/StoPlatform.h"
#include "reader/core/StoSimpleUnarchiver.h"
#include "support/FixtureParser.h"
#include "support/TestHandles.h"

namespace fs = std::filesystem;

namespace {

// Records each extracted path with its error code and the last overall progress figures. It asks
// to stop once the count of finished entries reaches stopAfter; -1 never stops.
struct Watcher : StoSimpleUnarchiverDelegate {
    std::vector<std::pair<std::string, int>> done;
    int64_t lastTotal = -1, totalOf = -1;
    int stopAfter = -1;
    void simpleUnarchiverDidExtractEntryWithDictionary(
        StoSimpleUnarchiver&, const StoDict&, const std::string& path, int error) override
    {
        done.emplace_back(path, error);
    }
    bool extractionShouldStopForSimpleUnarchiver(StoSimpleUnarchiver&) override
    {
        return stopAfter >= 0 && static_cast<int>(done.size()) >= stopAfter;
    }
    void simpleUnarchiverExtractionProgressForEntryWithDictionary(
        StoSimpleUnarchiver&, const StoDict&, int64_t, int64_t, int64_t total, int64_t of) override
    {
        lastTotal = total;
        totalOf = of;
    }
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the archive under `name` in the folder and opens it.
std::unique_ptr<StoSimpleUnarchiver> openArchive(
    const TemporaryFolder& folder, const std::string& name, const FixtureArchive& archive)
{
    std::string path = folder.write(name, archive.bytes());
    return StoSimpleUnarchiver::simpleUnarchiverForPath(path);
}

// Collects every path below root, folders included, relative to root, so whole trees can be
// compared as sets.
std::set<std::string> listing(const fs::path& root)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.insert(entry.path().lexically_relative(root).string());
    return names;
}

} // namespace

// Every archive holds the same content, so only the file name decides the folder. Compound
// extensions such as .tar.gz and .tar.Z, volume parts such as .part1.rar and upper-case extensions
// are all removed, and a name with no extension is kept whole.
TEST(StoSimpleUnarchiver, EnclosingFolderNames)
{
    FixtureRegistration registration;
    TemporaryFolder folder;
    struct Case {
        const char* archive;
        const char* folder;
    } cases[] = {{"x.tar.gz", "x"}, {"x.part1.rar", "x"}, {"x.zip", "x"}, {"x.tar.Z", "x"},
        {"Y.TAR.BZ2", "Y"}, {"plain", "plain"}};
    for (const Case& c : cases) {
        auto unarchiver = openArchive(folder, c.archive, FixtureArchive().file("f", "1"));
        ASSERT_TRUE(unarchiver) << c.archive;
        EXPECT_EQ(unarchiver->enclosingDirectoryName(), c.folder) << c.archive;
    }
}

// When every entry sits under one top item, that item goes straight into the destination and is
// the created item. With two top items, the entries go into a folder named after the archive:
// several, from several.fix.
TEST(StoSimpleUnarchiver, SoloItemsGoStraightIntoTheDestination)
{
    FixtureRegistration registration;
    TemporaryFolder folder;
    fs::path dest = folder.path() / "dest";
    auto solo = openArchive(folder, "solo.fix", FixtureArchive().file("a/1", "one").file("a/2", "two"));
    solo->setDestination(dest.string());
    ASSERT_EQ(solo->parse(), 0);
    EXPECT_EQ(solo->unarchive(), 0);
    EXPECT_TRUE(solo->wasSoloItem());
    EXPECT_EQ(solo->soloItem(), (dest / "a").string());
    EXPECT_EQ(solo->createdItem(), (dest / "a").string());
    EXPECT_EQ(readFile(dest / "a/2"), "two");

    auto several = openArchive(folder, "several.fix", FixtureArchive().file("a/1", "one").file("b", "bee"));
    several->setDestination(dest.string());
    ASSERT_EQ(several->parse(), 0);
    EXPECT_EQ(several->unarchive(), 0);
    EXPECT_FALSE(several->wasSoloItem());
    EXPECT_EQ(readFile(dest / "several/b"), "bee");
    EXPECT_EQ(several->createdItem(), (dest / "several").string());
    EXPECT_EQ(several->numberOfItemsExtracted(), 2);
}

// Each unarchiver here extracts without an enclosing folder, so its entries clash with what is
// already in the destination.
TEST(StoSimpleUnarchiver, ClashesRenameSkipOrOverwrite)
{
    FixtureRegistration registration;
    TemporaryFolder folder;
    fs::path dest = folder.path() / "dest";
    fs::create_directories(dest / "data");
    std::ofstream(dest / "report.txt") << "old";
    auto archive = FixtureArchive().file("report.txt", "new").file("data/x", "x");

    auto renamer = [&](int round) {
        auto unarchiver = openArchive(folder, "r" + std::to_string(round) + ".fix", archive);
        unarchiver->setDestination(dest.string());
        unarchiver->setEnclosingDirectoryName(std::nullopt);
        unarchiver->setAlwaysRenamesFiles(true);
        EXPECT_EQ(unarchiver->parse(), 0);
        EXPECT_EQ(unarchiver->unarchive(), 0);
    };
    // Each round keeps report.txt and writes under the next free number, report-1 and then
    // report-2; the clashing folder data becomes data-1.
    renamer(1);
    renamer(2);
    EXPECT_EQ(readFile(dest / "report.txt"), "old");
    EXPECT_EQ(readFile(dest / "report-1.txt"), "new");
    EXPECT_EQ(readFile(dest / "report-2.txt"), "new");
    EXPECT_EQ(readFile(dest / "data-1/x"), "x");

    auto skipper = openArchive(folder, "s.fix", archive);
    skipper->setDestination(dest.string());
    skipper->setEnclosingDirectoryName(std::nullopt);
    ASSERT_EQ(skipper->parse(), 0);
    EXPECT_EQ(skipper->unarchive(), 0);
    EXPECT_EQ(readFile(dest / "report.txt"), "old") << "without a delegate a clash is skipped";

    auto overwriter = openArchive(folder, "o.fix", archive);
    overwriter->setDestination(dest.string());
    overwriter->setEnclosingDirectoryName(std::nullopt);
    overwriter->setAlwaysOverwritesFiles(true);
    ASSERT_EQ(overwriter->parse(), 0);
    EXPECT_EQ(overwriter->unarchive(), 0);
    EXPECT_EQ(readFile(dest / "report.txt"), "new");
    // With report-1 and report-2 taken, the first free numbered name is report-3.
    EXPECT_EQ(StoSimpleUnarchiver::_findUniquePathForOriginalPath((dest / "report.txt").string()),
        (dest / "report-3.txt").string());
}

// The glob *.TXT selects keep.txt and also.txt, so glob matching ignores case.
TEST(StoSimpleUnarchiver, FiltersProgressAndStops)
{
    FixtureRegistration registration;
    TemporaryFolder folder;
    fs::path dest = folder.path() / "dest";
    auto archive = FixtureArchive().file("keep.txt", "12345").file("drop.bin", "67").file("also.txt", "890");
    auto unarchiver = openArchive(folder, "f.fix", archive);
    Watcher watcher;
    unarchiver->setDelegate(&watcher);
    unarchiver->setDestination(dest.string());
    unarchiver->addGlobFilter("*.TXT");
    ASSERT_EQ(unarchiver->parse(), 0);
    // The prediction, made before extraction, counts all three entries, 5 + 2 + 3 = 10, not just
    // the 8 bytes the filter keeps; the delegate receives the same total.
    EXPECT_EQ(unarchiver->predictedTotalSize(), 10);
    EXPECT_EQ(unarchiver->unarchive(), 0);
    EXPECT_EQ(listing(dest / "f"), (std::set<std::string> {"keep.txt", "also.txt"}));
    EXPECT_EQ(watcher.totalOf, 10);

    auto stopped = openArchive(folder, "g.fix", archive);
    Watcher stopper;
    stopper.stopAfter = 1;
    stopped->setDelegate(&stopper);
    stopped->setDestination(dest.string());
    ASSERT_EQ(stopped->parse(), 0);
    // Once one entry is done the delegate asks to stop, and unarchive returns 13 instead of 0 with
    // only that entry reported.
    EXPECT_EQ(stopped->unarchive(), 13);
    EXPECT_EQ(stopper.done.size(), 1u);
}

// An archive holding only one inner archive is unwrapped: the inner archive's top folder, relative
// link included, is extracted straight into the destination and becomes the created item.
TEST(StoSimpleUnarchiver, UnwrapsOneInnerArchive)
{
    FixtureRegistration registration;
    TemporaryFolder folder;
    fs::path dest = folder.path() / "dest";
    auto inner = FixtureArchive().file("top/file", "inner data").symlink("top/link", "file").bytes();
    auto unarchiver = openArchive(folder, "wrapped.fix", FixtureArchive().archive("inner.fix", inner));
    Watcher watcher;
    unarchiver->setDelegate(&watcher);
    unarchiver->setDestination(dest.string());
    ASSERT_EQ(unarchiver->parse(), 0);
    ASSERT_TRUE(unarchiver->innerArchiveParser());
    EXPECT_EQ(unarchiver->unarchive(), 0);
    EXPECT_EQ(readFile(dest / "top/file"), "inner data");
    EXPECT_EQ(fs::read_symlink(dest / "top/link"), "file");
    EXPECT_EQ(unarchiver->createdItem(), (dest / "top").string());
    EXPECT_EQ(listing(dest), (std::set<std::string> {"top", "top/file", "top/link"}))
        << "no temporary folder left";

    auto unknown = openArchive(folder, "w2.fix", FixtureArchive().archive("inner.bin", bytesOf({1, 2, 3})));
    // An inner entry that no parser reads makes parse return 0x10000, and parsing the same
    // unarchiver again throws.
    EXPECT_EQ(unknown->parse(), 0x10000);
    EXPECT_THROW(unknown->parse(), StoException) << "a second parse raises";
}

// Needs no fixture registration: the three pieces of big.iso, 250000 bytes in all, are joined into
// one file, and as a single item it lands directly in the destination without a folder.
TEST(StoSimpleUnarchiver, SplitFilesEndToEnd)
{
    TemporaryFolder folder;
    auto bytes = countingBytes(250000);
    folder.write("big.iso.001", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100000));
    folder.write("big.iso.002", std::vector<uint8_t>(bytes.begin() + 100000, bytes.begin() + 200000));
    folder.write("big.iso.003", std::vector<uint8_t>(bytes.begin() + 200000, bytes.end()));
    int error = -1;
    auto unarchiver = StoSimpleUnarchiver::simpleUnarchiverForPath(folder.file("big.iso.001"), &error);
    ASSERT_TRUE(unarchiver);
    unarchiver->setDestination(folder.file("out"));
    ASSERT_EQ(unarchiver->parse(), 0);
    EXPECT_EQ(unarchiver->unarchive(), 0);
    EXPECT_EQ(readFile(folder.path() / "out/big.iso"), std::string(bytes.begin(), bytes.end()));
}

// Names without components ("", ".", "./", "/") land on the folder being unpacked into: the
// destination, or the enclosing folder. Neither may be replaced, emptied, changed, or have
// anything written beside it.
TEST(StoSimpleUnarchiver, EntriesNamingTheDestinationNeverTouchIt)
{
    FixtureRegistration registration;
    // 0777 under the creation mask is the mode a newly made folder gets, which differs from the
    // 040700 that some entries ask for.
    const mode_t folderMode = 0777 & ~StoPlatform::fileCreationMask();
    struct Case {
        const char* what;
        FixtureArchive archive;
        std::vector<std::string> kept = {}; // below the destination: still there, and no link
        std::set<std::string> forks = {}; // entries taken as resource forks
        // The Mac resource fork style to set on the unarchiver after parsing; cases try styles 1
        // and 4.
        int forkStyle = 1;
        bool wrapped = false; // inside an archive inside the archive
    } cases[] = {
        {"link ./ to an absolute path", FixtureArchive().symlink("./", "/")},
        {"link . to the parent", FixtureArchive().symlink(".", "..")},
        {"file named /", FixtureArchive().file("/", "x").file("", "y")},
        {"directory ./ with a mode of its own", FixtureArchive().directory("./", 040700)},
        {"link . in the enclosing folder", FixtureArchive().file("a", "1").symlink(".", "/").file("b", "2"),
            {"hostile/a", "hostile/b"}},
        {"directory ./ in the enclosing folder",
            FixtureArchive().directory("./", 040700).file("a", "1").file("b", "2"),
            {"hostile/a", "hostile/b"}},
        {"resource fork ._. in fork style 1", FixtureArchive().file(".", "fork"), {}, {"."}, 1},
        {"resource fork of . in fork style 4", FixtureArchive().file(".", "fork"), {}, {"."}, 4},
        {"link named like an extracted folder", FixtureArchive().file("d/inner", "x").symlink("d", "/"),
            {"d/inner"}},
        {"link ./ in a wrapped archive", FixtureArchive().file("a", "1").symlink("./", "/").file("b", "2"),
            {"hostile/a", "hostile/b"}, {}, 1, true},
        {"directory . in a wrapped archive",
            FixtureArchive().directory(".", 040700).file("a", "1").file("b", "2"), {"hostile/a", "hostile/b"},
            {}, 1, true},
    };
    for (Case& c : cases) {
        GuardedDestination guarded;
        const TemporaryFolder& folder = guarded.folder;
        const fs::path& dest = guarded.dest;
        // Wrapped cases put the archive inside another one, so the unwrapping path meets the same
        // names.
        auto bytes = c.wrapped ? FixtureArchive().archive("inner.fix", c.archive.bytes()).bytes()
                               : c.archive.bytes();
        std::string archive = folder.write("hostile.fix", bytes);
        // Lists everything in the test folder except what lies under dest/, so anything written
        // beside the destination or the archive shows up; dest itself stays in the listing.
        auto outside = [&] {
            std::set<std::string> names;
            for (const std::string& name : listing(folder.path()))
                if (name.rfind("dest/", 0) != 0) names.insert(name);
            return names;
        };
        auto before = outside();

        auto unarchiver = StoSimpleUnarchiver::simpleUnarchiverForPath(archive);
        ASSERT_TRUE(unarchiver) << c.what;
        Watcher watcher;
        unarchiver->setDelegate(&watcher);
        unarchiver->setDestination(dest.string());
        // Renaming is on, so clashing entries are written under new names rather than skipped.
        unarchiver->setAlwaysRenamesFiles(true);
        ASSERT_EQ(unarchiver->parse(), 0) << c.what;
        unarchiver->setMacResourceForkStyle(c.forkStyle);
        // Entries whose names appear in forks are flagged as resource forks between parse and
        // unarchive, so extraction sees the flag.
        for (const auto& entry : unarchiver->entries())
            if (c.forks.count(entry->pathForKey(StoFileName)->string())) entry->set(StoIsResourceFork, true);
        // The result is not checked; only what ends up on disk matters.
        unarchiver->unarchive();

        EXPECT_EQ(outside(), before) << c.what;
        // Later checks are skipped for a case whose destination is no longer intact.
        if (!guarded.intact(c.what)) continue;
        for (const std::string& path : c.kept) {
            mode_t mode = modeOf(dest / path);
            EXPECT_TRUE(S_ISDIR(mode) || S_ISREG(mode)) << c.what << " " << path;
        }
        for (const auto& entry : fs::recursive_directory_iterator(dest)) {
            mode_t mode = modeOf(entry.path());
            if (S_ISDIR(mode)) {
                EXPECT_EQ(mode & 07777, folderMode) << c.what << " " << entry.path();
            }
        }
    }
}
