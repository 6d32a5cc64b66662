#include "reader/core/StoDiskWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "reader/core/StoException.h"
#include "reader/core/StoPathStrings.h"
#include "reader/core/StoPlatform.h"

namespace {

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.empty() ? "." : path;
}

// Opens one directory below `dirfd` without following a link there.
int openDirectoryAt(int dirfd, const std::string& name)
{
    if (name == "..") {
        errno = EPERM; // names are sanitised before they get here; never climb
        return -1;
    }
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string parentPathOf(const std::string& path, std::string* name)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *name = path;
        return ".";
    }
    *name = path.substr(slash + 1);
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

StoDiskWriter::StoDiskWriter(std::string root)
    : root_(withoutTrailingSlashes(std::move(root)))
{
}

StoDiskWriter::~StoDiskWriter()
{
    forgetDirectories();
    if (rootfd_ >= 0) ::close(rootfd_);
}

void StoDiskWriter::forgetDirectories()
{
    if (cachedfd_ >= 0) ::close(cachedfd_);
    cachedfd_ = -1;
    cachedparent_.clear();
}

std::optional<std::string> StoDiskWriter::relativePath(const std::string& path) const
{
    std::string clean = withoutTrailingSlashes(path);
    if (clean == root_) return std::string();
    if (root_ == ".") {
        if (!clean.empty() && clean[0] != '/' && clean.rfind("../", 0) != 0 && clean != "..")
            return clean.rfind("./", 0) == 0 ? clean.substr(2) : clean;
        return std::nullopt;
    }
    std::string prefix = root_ == "/" ? "/" : root_ + "/";
    if (clean.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return clean.substr(prefix.size());
}

bool StoDiskWriter::isRoot(const std::string& path) const
{
    std::optional<std::string> relative = relativePath(path);
    return relative && StoPathComponents(*relative).empty();
}

int StoDiskWriter::openRoot()
{
    // The root was chosen by the caller: a link to it is followed, once, here.
    if (rootfd_ < 0) rootfd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return rootfd_;
}

int StoDiskWriter::parentOf(const std::string& path, std::string* name)
{
    std::optional<std::string> relative = relativePath(path);
    if (relative && StoPathComponents(*relative).empty()) {
        errno = EPERM; // the root is the caller's: never replaced, removed or changed
        return -1;
    }
    if (!relative) {
        // Outside the root: the caller's own location.
        std::string parent = parentPathOf(withoutTrailingSlashes(path), name);
        std::string key = std::string(1, '\0') + parent; // never equal to a path below the root
        if (cachedfd_ >= 0 && cachedparent_ == key) return cachedfd_;
        forgetDirectories();
        cachedfd_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (cachedfd_ >= 0) cachedparent_ = key;
        return cachedfd_;
    }
    std::vector<std::string> parts = StoPathComponents(*relative);
    if (parts.back() == "..") {
        errno = EINVAL; // would name a folder above this one, possibly the root
        return -1;
    }
    *name = parts.back();
    parts.pop_back();
    std::string parentKey;
    for (const std::string& part : parts)
        parentKey += part + "/";
    if (cachedfd_ >= 0 && cachedparent_ == parentKey) return cachedfd_;

    int dirfd = openRoot();
    if (dirfd < 0) return -1;
    int current = ::dup(dirfd);
    for (const std::string& part : parts) {
        int next = openDirectoryAt(current, part);
        int error = errno;
        ::close(current);
        if (next < 0) {
            errno = error;
            return -1;
        }
        current = next;
    }
    forgetDirectories();
    cachedfd_ = current;
    cachedparent_ = parentKey;
    return cachedfd_;
}

StoDiskWriter::Kind StoDiskWriter::kindAt(const std::string& path)
{
    struct stat st;
    if (!relativePath(path) || isRoot(path)) {
        // The root and the folders around it are the caller's own: links there are followed.
        if (::stat(path.c_str(), &st) != 0) return ::lstat(path.c_str(), &st) == 0 ? Kind::Link : Kind::None;
        return S_ISDIR(st.st_mode) ? Kind::Directory : Kind::Other;
    }
    std::string name;
    int dirfd = parentOf(path, &name);
    if (dirfd < 0) return Kind::None;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::None;
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    return Kind::Other;
}

bool StoDiskWriter::makeDirectory(const std::string& path)
{
    if (isRoot(path)) {
        bool made = ::mkdir(path.c_str(), 0777) == 0;
        if (made && rootfd_ >= 0) {
            ::close(rootfd_);
            rootfd_ = -1;
        }
        return made;
    }
    std::string name;
    int dirfd = parentOf(path, &name);
    return dirfd >= 0 && name != ".." && ::mkdirat(dirfd, name.c_str(), 0777) == 0;
}

int StoDiskWriter::createFile(const std::string& path)
{
    std::string name;
    int dirfd = parentOf(path, &name);
    if (dirfd < 0) return -1;
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        // A plain file of its own is written over in place, keeping the attributes (a resource
        // fork) already set on it; a link, a file with other names, or anything else goes
        // first, so the new file is never written through it.
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
            int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) return fd;
        }
        ::unlinkat(dirfd, name.c_str(), 0);
    }
    return ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool StoDiskWriter::createSymbolicLink(const std::string& path, const std::string& target)
{
    std::string name;
    int dirfd = parentOf(path, &name);
    if (dirfd < 0) return false;
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return false;
        ::unlinkat(dirfd, name.c_str(), 0);
    }
    return ::symlinkat(target.c_str(), dirfd, name.c_str()) == 0;
}

bool StoDiskWriter::createHardLink(const std::string& path, const std::string& existingPath)
{
    std::string existingName;
    int existingDir = parentOf(existingPath, &existingName);
    if (existingDir < 0) return false;
    struct stat st;
    if (::fstatat(existingDir, existingName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    int sourcefd = ::dup(existingDir);
    std::string name;
    int dirfd = parentOf(path, &name);
    bool ok = false;
    if (dirfd >= 0) {
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(dirfd, name.c_str(), 0);
        // Flags 0: should a link have taken the file's place since the test, it is linked itself,
        // never followed.
        ok = ::linkat(sourcefd, existingName.c_str(), dirfd, name.c_str(), 0) == 0;
    }
    ::close(sourcefd);
    return ok;
}

bool StoDiskWriter::removeFile(const std::string& path)
{
    std::string name;
    int dirfd = parentOf(path, &name);
    // Without AT_REMOVEDIR a directory is refused, whatever it holds.
    return dirfd >= 0 && ::unlinkat(dirfd, name.c_str(), 0) == 0;
}

bool StoDiskWriter::setExtendedAttribute(
    const std::string& path, const std::string& name, const std::vector<uint8_t>& value)
{
    std::string last;
    int dirfd = parentOf(path, &last);
    if (dirfd < 0) return false;
    int fd = ::openat(dirfd, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0;
    ::close(fd);
    return ok;
}

int StoDiskWriter::updateFileAttributes(
    const std::string& path, const StoDict& dict, StoArchiveParser& parser, bool preservePermissions)
{
    std::string name;
    int dirfd = parentOf(path, &name);
    if (dirfd < 0) return StoOpenFileError;
    return StoPlatform::updateFileAttributesAt(dirfd, name, dict, parser, preservePermissions);
}
