/*
 * Implements the platform operations for Linux with POSIX calls and std::filesystem. The
 * resource-fork and cloneable-metadata hooks do nothing. Link creation, date copying, existence
 * checks and moves act on a link itself rather than on what it points at. The file-creation mask
 * is read once from the process status and kept for the life of the process. Temporary folder
 * names are built from the nanoseconds since the reference date and the process id.
 */
#include "reader/core/StoPlatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "reader/core/StoDate.h"
#include "reader/core/StoException.h"

namespace fs = std::filesystem;

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    // rfind starting at position 0 can only match at index 0, so this tests for a prefix.
    return text.rfind(prefix, 0) == 0;
}

// The mask from the process status; setting it to read it would race other threads.
mode_t readFileCreationMask()
{
    // The status file holds a line such as "Umask:\t0027"; strtoul in base 8 skips the tab after
    // the six-character prefix and gives 027.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (startsWith(line, "Umask:"))
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    // Used when the status file cannot be read or has no Umask line.
    return 022;
}

} // namespace

namespace StoPlatform {

std::shared_ptr<StoHandle> handleForReadingResourceForkAtPath(const std::string&)
{
    return nullptr;
}
std::optional<StoData> readCloneableMetadataFromPath(const std::string&)
{
    return std::nullopt;
}
void writeCloneableMetadata(const std::optional<StoData>&, const std::string&) { }

mode_t fileCreationMask()
{
    // A function-local static is initialised once, even with concurrent callers, so any later
    // change to the mask inside this process is not seen.
    static const mode_t mask = readFileCreationMask();
    return mask;
}

int createLinkAtPath(const std::string& linkPath, const std::string& destination)
{
    struct stat st;
    // lstat also finds a dangling link, so it is replaced too; when unlink cannot remove what is
    // there, such as a directory, symlink fails and the result is StoLinkError.
    if (::lstat(linkPath.c_str(), &st) == 0) ::unlink(linkPath.c_str());
    return ::symlink(destination.c_str(), linkPath.c_str()) == 0 ? StoNoError : StoLinkError;
}

bool copyDateFromPath(const std::string& source, const std::string& target)
{
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return false;
    // Only the access and modification times are copied.
    timespec times[2] = {st.st_atim, st.st_mtim};
    for (timespec& t : times)
        t.tv_nsec = t.tv_nsec / 1000 * 1000;
    // A link at the target gets the dates itself; whatever it points at is not ours to change.
    return ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool resetDateAtPath(const std::string& path)
{
    // Null times set both dates to the current time.
    return ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0;
}

bool fileExistsAtPath(const std::string& path, bool* isDirectory)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    // Because lstat does not follow links, a link to a directory reports false here, and a
    // dangling link still counts as existing.
    if (isDirectory) *isDirectory = (st.st_mode & S_IFMT) == S_IFDIR;
    return true;
}

std::string uniqueDirectoryPathWithParentDirectory(const std::optional<std::string>& parent)
{
    // For example, 1.5 seconds after the reference date in process 42, the name is
    // "StoTemp150000000042".
    double sinceReference = currentTimeInSeconds() - StoDate::timeIntervalBetween1970AndReferenceDate;
    char name[64];
    std::snprintf(name, sizeof name, "StoTemp%lld%d", static_cast<long long>(sinceReference * 1e9),
        static_cast<int>(::getpid()));
    // With no parent or an empty one, the bare relative name is returned.
    if (!parent || parent->empty()) return name;
    return (fs::path(*parent) / name).string();
}

std::string sanitizedPathComponent(const std::string& component)
{
    if (component.find('/') == std::string::npos && component.find('\0') == std::string::npos)
        return component;
    std::string sanitized = component;
    for (char& c : sanitized) {
        // Replacing '/' and NUL keeps the result a single component, for example "a/b" becomes
        // "a:b".
        if (c == '/')
            c = ':';
        else if (c == '\0')
            c = '_';
    }
    return sanitized;
}

std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    // The entries come back in whatever order readdir gives them, with "." and ".." left out.
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

bool moveItemAtPath(const std::string& source, const std::string& target)
{
    // RENAME_NOREPLACE makes the rename fail instead of overwriting an existing target; only
    // EXDEV, a move across file systems, falls through to copying.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EXDEV) return false;
    // Across file systems: copy without following links, then remove the source.
    std::error_code error;
    // symlink_status also sees a dangling link at the target, so any existing item stops the copy.
    if (fs::symlink_status(target, error).type() != fs::file_type::not_found) return false;
    fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) {
        // A partial copy is removed, and the source is left untouched.
        fs::remove_all(target, error);
        return false;
    }
    return removeItemAtPath(source);
}

bool removeItemAtPath(const std::string& path)
{
    std::error_code error;
    // remove_all returns the number of items removed, so a path that does not exist gives false.
    return fs::remove_all(path, error) > 0 && !error;
}

double currentTimeInSeconds()
{
    timeval now;
    ::gettimeofday(&now, nullptr);
    // For example, 5 seconds plus 250000 microseconds gives 5.25.
    return static_cast<double>(now.tv_sec) + now.tv_usec / 1e6;
}

} // namespace StoPlatform
