// The platform layer: attributes restored without following links, permissions under the
// creation mask, links, existence tests, and names for temporary folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "reader/core/StoArchiveParser.h"
#include "reader/core/StoPlatform.h"
#include "support/TestHandles.h"

namespace {

// Uses lstat, so for a link it reports the link's own mode; masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file type bits.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

} // namespace

// Without preserve, setuid and setgid are dropped and the creation mask applies, while the sticky
// bit survives; with preserve the bits are taken as given. With a mask of 022, 0104755 gives 0755
// and 0101777 gives 01755, but preserved 0104755 gives 04755.
TEST(StoPlatform, PermissionsFollowTheMaskUnlessPreserved)
{
    TemporaryFolder folder;
    StoArchiveParser parser;
    mode_t mask = StoPlatform::fileCreationMask();
    struct Case {
        int64_t permissions;
        bool preserve;
        mode_t expected;
    } cases[] = {
        {0104755, false, static_cast<mode_t>(0755 & ~mask)},
        {0104755, true, 04755},
        {0102644, false, static_cast<mode_t>(0644 & ~mask)},
        {0101777, false, static_cast<mode_t>(01777 & ~mask)},
    };
    // Each case writes a fresh file and unlinks it at the end, so no case starts from a mode left
    // by the one before.
    for (const Case& c : cases) {
        std::string path = folder.write("f", bytesOf({1}));
        StoDict dict;
        dict.set(StoPosixPermissions, c.permissions);
        EXPECT_EQ(StoPlatform::updateFileAttributesAtPath(path, dict, parser, c.preserve), 0);
        EXPECT_EQ(modeOf(path), c.expected) << std::oct << c.permissions;
        ::unlink(path.c_str());
    }
}

// Giving the file mode 0444 first checks that dates and extended attributes still reach a file its
// owner cannot write, and that the read-only mode is back afterwards.
TEST(StoPlatform, ReadOnlyFileKeepsItsModeAfterAttributesAndDates)
{
    TemporaryFolder folder;
    StoArchiveParser parser;
    std::string path = folder.write("ro", bytesOf({1}));
    ::chmod(path.c_str(), 0444);
    StoDict dict;
    StoDict xattrs;
    xattrs.set("com.example.note", StoData(std::string("hello")));
    xattrs.set("security.selinux", StoData(std::string("evil")));
    dict.set(StoExtendedAttributes, xattrs);
    // The half second checks that the fraction survives: 1000000000.5 must become 1000000000
    // seconds and 500000000 nanoseconds.
    dict.set(StoLastModificationDate, StoDate::dateWithTimeIntervalSince1970(1000000000.5));
    EXPECT_EQ(StoPlatform::updateFileAttributesAtPath(path, dict, parser, false), 0);
    EXPECT_EQ(modeOf(path), 0444u);
    struct stat st;
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
    char value[16];
    ssize_t n = ::getxattr(path.c_str(), "user.com.example.note", value, sizeof value);
    if (n >= 0) { // where the file system takes user attributes
        EXPECT_EQ(std::string(value, n), "hello");
    }
    // Names in the security and trusted namespaces map to nothing, names already under user. are
    // kept as they are, and any other name gains the user. prefix.
    EXPECT_FALSE(StoPlatform::systemAttributeName("security.selinux").has_value());
    EXPECT_FALSE(StoPlatform::systemAttributeName("trusted.x").has_value());
    EXPECT_EQ(*StoPlatform::systemAttributeName("com.apple.FinderInfo"), "user.com.apple.FinderInfo");
    EXPECT_EQ(*StoPlatform::systemAttributeName("user.x"), "user.x");
}

// The link sits in one folder and its target in another; setting setuid permissions, a date and an
// attribute on the link must leave the target's mode, time and attributes as they were.
TEST(StoPlatform, AttributesOnALinkNeverReachItsTarget)
{
    TemporaryFolder outside;
    TemporaryFolder destination;
    std::string target = outside.write("secret", bytesOf({1}));
    ::chmod(target.c_str(), 0600);
    struct stat before;
    ::stat(target.c_str(), &before);
    std::string link = destination.file("link");
    ASSERT_EQ(StoPlatform::createLinkAtPath(link, target), 0);

    StoArchiveParser parser;
    StoDict dict;
    dict.set(StoPosixPermissions, 0104777);
    dict.set(StoLastModificationDate, StoDate::dateWithTimeIntervalSince1970(12345));
    StoDict xattrs;
    xattrs.set("com.example.x", StoData(std::string("v")));
    dict.set(StoExtendedAttributes, xattrs);
    EXPECT_EQ(StoPlatform::updateFileAttributesAtPath(link, dict, parser, true), 0);

    struct stat after;
    ::stat(target.c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    char value[4];
    // A negative result means the target holds no such attribute, or that its file system takes
    // none.
    EXPECT_LT(::getxattr(target.c_str(), "user.com.example.x", value, sizeof value), 0);
}

TEST(StoPlatform, LinksExistenceAndNames)
{
    TemporaryFolder folder;
    std::string file = folder.write("file", bytesOf({1}));
    // The path already holds a regular file, and the link's target need not exist.
    ASSERT_EQ(StoPlatform::createLinkAtPath(file, "elsewhere"), 0)
        << "an existing file is replaced by the link";
    char target[32];
    // readlink writes no terminating NUL, so the string is built from the returned count, and a
    // failed call (-1) gives an empty string.
    ssize_t n = ::readlink(file.c_str(), target, sizeof target);
    EXPECT_EQ(std::string(target, n > 0 ? n : 0), "elsewhere");

    std::filesystem::create_directory(folder.path() / "dir");
    ::symlink((folder.path() / "dir").c_str(), folder.file("dirlink").c_str());
    bool isDirectory = true;
    EXPECT_TRUE(StoPlatform::fileExistsAtPath(folder.file("dirlink"), &isDirectory));
    // The link to a directory exists but is not reported as a directory, so the existence test
    // does not follow links.
    EXPECT_FALSE(isDirectory);
    EXPECT_TRUE(StoPlatform::fileExistsAtPath(folder.file("dir"), &isDirectory));
    EXPECT_TRUE(isDirectory);
    EXPECT_FALSE(StoPlatform::fileExistsAtPath(folder.file("nothing")));

    // A slash becomes a colon and a NUL byte becomes an underscore.
    EXPECT_EQ(StoPlatform::sanitizedPathComponent("a/b"), "a:b");
    EXPECT_EQ(StoPlatform::sanitizedPathComponent(std::string("a\0b", 3)), "a_b");
    std::string temp = StoPlatform::uniqueDirectoryPathWithParentDirectory(folder.path().string());
    // rfind from position 0 is a prefix test: the name must start with StoTemp inside the given
    // folder.
    EXPECT_EQ(temp.rfind(folder.path().string() + "/StoTemp", 0), 0u);
    EXPECT_TRUE(temp.ends_with(std::to_string(::getpid())));

    EXPECT_TRUE(StoPlatform::moveItemAtPath(folder.file("dir"), folder.file("moved")));
    EXPECT_FALSE(StoPlatform::moveItemAtPath(folder.file("moved"), folder.file("dirlink")))
        << "targets are never replaced";
    EXPECT_TRUE(StoPlatform::removeItemAtPath(folder.file("moved")));
    auto names = StoPlatform::contentsOfDirectoryAtPath(folder.path().string());
    ASSERT_TRUE(names);
    // Only file, now itself a link, and dirlink remain, so . and .. are not listed and nothing
    // else is left in the folder.
    EXPECT_EQ(names->size(), 2u);
}

// Each case changes the date on a link whose target lives in another folder; the target keeps its
// old time while the link takes the source's time or the current one.
TEST(StoPlatform, DatesGoOnALinkItselfNeverOnItsTarget)
{
    struct Case {
        const char* what;
        bool (*change)(const std::string& source, const std::string& link);
        time_t linkTime; // 0: now
    } cases[] = {
        {"copied date",
            [](const std::string& source, const std::string& link) {
                return StoPlatform::copyDateFromPath(source, link);
            },
            2000000},
        {"reset date",
            [](const std::string&, const std::string& link) { return StoPlatform::resetDateAtPath(link); },
            0},
    };
    for (const Case& c : cases) {
        TemporaryFolder outside;
        TemporaryFolder folder;
        std::string target = outside.write("target", bytesOf({1}));
        std::string source = folder.write("archive", bytesOf({2}));
        // Both access and modification times are set, 1000000 for the target and 2000000 for the
        // source, so a change to either is visible.
        timespec old[2] = {{1000000, 0}, {1000000, 0}};
        ::utimensat(AT_FDCWD, target.c_str(), old, 0);
        timespec archive[2] = {{2000000, 0}, {2000000, 0}};
        ::utimensat(AT_FDCWD, source.c_str(), archive, 0);
        std::string link = folder.file("solo");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

        EXPECT_TRUE(c.change(source, link)) << c.what;
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000) << c.what;
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        // The copied case expects the source's 2000000; the reset case compares with the current
        // time, allowing five seconds of drift.
        time_t expected = c.linkTime ? c.linkTime : std::time(nullptr);
        EXPECT_LE(std::abs(st.st_mtim.tv_sec - expected), 5) << c.what;
    }
}

// Items start with modes that keep their owner from reading them or listing the folder. With
// preserve, the given bits land exactly (0100640 ends as 0640), and the date and attribute still
// reach the item.
TEST(StoPlatform, ItemsTheirOwnerCannotOpenStillGetTheirAttributes)
{
    struct Case {
        const char* what;
        bool directory;
        mode_t initial;
        int64_t permissions;
    } cases[] = {
        {"unreadable file", false, 0000, 0100640},
        {"write-only file", false, 0200, 0100604},
        {"folder that cannot be listed", true, 0300, 040750},
    };
    StoArchiveParser parser;
    for (const Case& c : cases) {
        TemporaryFolder folder;
        std::string path = folder.file("item");
        if (c.directory)
            ::mkdir(path.c_str(), 0700);
        else
            folder.write("item", bytesOf({1}));
        ::chmod(path.c_str(), c.initial);
        StoDict dict;
        dict.set(StoPosixPermissions, c.permissions);
        dict.set(StoLastModificationDate, StoDate::dateWithTimeIntervalSince1970(1234567));
        StoDict xattrs;
        xattrs.set("com.example.note", StoData(std::string("hello")));
        dict.set(StoExtendedAttributes, xattrs);

        EXPECT_EQ(StoPlatform::updateFileAttributesAtPath(path, dict, parser, true), 0) << c.what;
        EXPECT_EQ(modeOf(path), static_cast<mode_t>(c.permissions & 07777)) << c.what;
        struct stat st;
        ::lstat(path.c_str(), &st);
        EXPECT_EQ(st.st_mtim.tv_sec, 1234567) << c.what;
        ::chmod(path.c_str(), 0700);
        char value[16];
        ssize_t n = ::getxattr(path.c_str(), "user.com.example.note", value, sizeof value);
        // Only a file system without extended attributes (ENOTSUP) skips the check; any other
        // failure compares an empty string with hello and fails.
        if (n >= 0 || errno != ENOTSUP) {
            EXPECT_EQ(std::string(value, n > 0 ? n : 0), "hello") << c.what;
        }
    }
}
