/*
 * Sets up and tears down the file system state the tests use: a unique temporary folder removed
 * with its contents, files written into it, the lstat mode of a path, and the guarded destination
 * setting. GuardedDestination builds its folders in its constructor, and intact() later compares
 * them against that setup.
 */
#include "support/TestHandles.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

TemporaryFolder::TemporaryFolder()
{
    // mkdtemp rewrites the XXXXXX in the buffer in place, so pattern holds the created folder's
    // name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "stowly-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::write(const std::string& name, const std::vector<uint8_t>& bytes) const
{
    std::string full = file(name);
    // Creates the parent folders so names holding slashes can be written.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return full;
}

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat st;
    // lstat reports a link itself, so a link that replaced a folder is not taken for its target.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

GuardedDestination::GuardedDestination()
    : dest(folder.path() / "dest")
{
    // The 0750 mode and keep.txt are what intact() later checks.
    std::filesystem::create_directories(dest);
    ::chmod(dest.c_str(), 0750);
    std::ofstream(dest / "keep.txt") << "keep";
    std::filesystem::create_directories(folder.path() / "outside");
    std::ofstream(folder.path() / "outside/marker") << "keep";
}

bool GuardedDestination::intact(const std::string& what) const
{
    auto contents = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(contents(folder.path() / "outside/marker"), "keep") << what;
    // A replaced destination makes the mode and file checks meaningless, so this check stops
    // early.
    if (!S_ISDIR(modeOf(dest))) {
        ADD_FAILURE() << what << ": the destination is no longer a directory";
        return false;
    }
    // Masking with 07777 drops the type bits, keeping the permission, setuid, setgid and sticky
    // bits.
    EXPECT_EQ(modeOf(dest) & 07777, 0750u) << what;
    EXPECT_EQ(contents(dest / "keep.txt"), "keep") << what;
    return true;
}
