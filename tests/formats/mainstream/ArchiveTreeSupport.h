// Shared by the tar, cpio, ar and RPM tests: a small file tree made at test time, archived by
// the real tools and extracted with stowly-extract, and a comparison of two trees by bytes,
// links, permissions and modification times.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/TestHandles.h"

namespace ArchiveTree {

namespace fs = std::filesystem;

// True when the shell's command -v finds the tool; all output is dropped, so only the exit status
// counts.
inline bool haveTool(const std::string& tool)
{
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The parentheses make the trailing redirect cover the whole command. In "cd x && find tree | cpio
// ... > file" only the output sent to the file escapes. The raw system() status is returned, which
// is zero when the command succeeds.
inline int run(const std::string& command)
{
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
}

// Single quotes keep a path with spaces as one shell word.
inline std::string shellQuoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

inline void setTime(const fs::path& path, time_t mtime)
{
    // Access and modification times both become mtime with zero nanoseconds. AT_SYMLINK_NOFOLLOW
    // changes a symbolic link itself rather than its target.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline void writeFile(const fs::path& path, const std::string& bytes, mode_t mode, time_t mtime)
{
    fs::create_directories(path.parent_path());
    // The time is set last because the write would move it again; chmod leaves the modification
    // time alone.
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
    setTime(path, mtime);
}

// Text, random bytes, a long name, a UTF-8 name, an empty directory, a symbolic and a hard link.
inline void makeTree(const fs::path& root, bool longNames = true)
{
    std::string random;
    // A fixed formula rather than a random generator, so the 70000 bytes are the same on every
    // run.
    for (int i = 0; i < 70000; i++)
        random += static_cast<char>((i * 2654435761u) >> 13);
    writeFile(root / "text.txt", "hello, tar\n", 0644, 1500000000);
    writeFile(root / "sub" / "random.bin", random, 0600, 1400000000);
    writeFile(root / "sub" / "run.sh", "#!/bin/sh\n", 0755, 1300000000);
    writeFile(root / "na\xC3\xAFve \xE2\x82\xAC.txt", "utf-8 name\n", 0644, 1200000000);
    if (longNames) {
        // The file gets a path below root of 90 + 1 + 80 + 1 + 124 = 296 characters, and the link
        // below gets a target of 150 characters.
        std::string deep = std::string(90, 'd') + "/" + std::string(80, 'e');
        writeFile(root / deep / (std::string(120, 'f') + ".txt"), "long\n", 0644, 1100000000);
        // Adding an entry changes a directory's modification time, so directory times are set only
        // after everything inside them exists. The same holds for sub at the end.
        setTime(root / deep, 1100000000);
        setTime(root / std::string(90, 'd'), 1100000000);
        // The target does not exist; only the link text is ever compared.
        fs::create_symlink(std::string(150, 'g'), root / "longlink");
    }
    fs::create_directories(root / "empty");
    ::chmod((root / "empty").c_str(), 0750);
    setTime(root / "empty", 1000000000);
    fs::create_symlink("text.txt", root / "link");
    // Gives random.bin a link count of 2, which differences() checks as a hard-link pair.
    fs::create_hard_link(root / "sub" / "random.bin", root / "hard.bin");
    setTime(root / "sub", 1450000000);
}

// Every difference between the trees, by relative path.
inline std::vector<std::string> differences(const fs::path& expected, const fs::path& actual)
{
    std::vector<std::string> problems;
    // expectedLinks maps an inode of the expected tree to the first relative path seen with it.
    // actualInodes maps a relative path to its inode in the actual tree.
    std::map<ino_t, std::string> expectedLinks;
    std::map<std::string, ino_t> actualInodes;
    // The iteration skips the root itself and does not descend through directory symlinks. Only
    // entries of expected are visited, so extra files in actual go unreported.
    for (const auto& entry : fs::recursive_directory_iterator(expected)) {
        std::string relative = entry.path().lexically_relative(expected).string();
        fs::path other = actual / relative;
        struct stat want, got;
        ::lstat(entry.path().c_str(), &want);
        // A missing path enters neither map, so the next path sharing its inode becomes the first.
        if (::lstat(other.c_str(), &got) != 0) {
            problems.push_back(relative + ": missing");
            continue;
        }
        // A type mismatch is reported, but the remaining checks still run.
        if ((want.st_mode & S_IFMT) != (got.st_mode & S_IFMT)) problems.push_back(relative + ": wrong type");
        // For symbolic links only the target text is compared; their permissions and times are
        // skipped.
        if (S_ISLNK(want.st_mode)) {
            if (fs::read_symlink(entry.path()) != fs::read_symlink(other))
                problems.push_back(relative + ": wrong link");
            continue;
        }
        if ((want.st_mode & 07777) != (got.st_mode & 07777))
            problems.push_back(relative + ": wrong permissions");
        // Compares whole seconds only; directories are compared as well as files.
        if (want.st_mtime != got.st_mtime) problems.push_back(relative + ": wrong modification time");
        if (S_ISREG(want.st_mode)) {
            std::ifstream a(entry.path(), std::ios::binary), b(other, std::ios::binary);
            if (std::string(std::istreambuf_iterator<char>(a), {})
                != std::string(std::istreambuf_iterator<char>(b), {}))
                problems.push_back(relative + ": wrong contents");
            // Example: if random.bin is met first it is recorded for its inode. When hard.bin
            // arrives with the same expected inode, its actual inode must equal the one recorded
            // for random.bin. Only the expected tree's link count is consulted.
            if (want.st_nlink > 1) {
                auto [first, fresh] = expectedLinks.emplace(want.st_ino, relative);
                actualInodes[relative] = got.st_ino;
                if (!fresh && actualInodes[first->second] != got.st_ino)
                    problems.push_back(relative + ": not a hard link to " + first->second);
            }
        }
    }
    return problems;
}

// Runs stowly-extract; its exit status.
inline int extract(const fs::path& archive, const fs::path& destination)
{
    // STOWLY_TOOLS_DIR is supplied by the build.
    std::string tool = std::string(STOWLY_TOOLS_DIR) + "/stowly-extract";
    // Failed entries go to the test's output.
    std::string command = shellQuoted(tool) + " -o " + shellQuoted(destination) + " " + shellQuoted(archive);
    // Returns the raw system() status, which is zero on success.
    return std::system((command + " >/dev/null").c_str());
}

} // namespace ArchiveTree
