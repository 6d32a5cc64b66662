#include "reader/core/StoPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "reader/core/StoArchiveParser.h"
#include "reader/core/StoDate.h"
#include "reader/core/StoEntryKeys.h"
#include "reader/core/StoException.h"

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

int openItem(int dirfd, const char* name)
{
    return ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

namespace StoPlatform {

std::optional<std::string> systemAttributeName(const std::string& name)
{
    if (name.empty()) return std::nullopt;
    if (startsWith(name, "security.") || startsWith(name, "trusted.") || startsWith(name, "system."))
        return std::nullopt;
    if (startsWith(name, "user.")) return name;
    return "user." + name;
}

int updateFileAttributesAtPath(
    const std::string& path, const StoDict& dict, StoArchiveParser& parser, bool preservePermissions)
{
    return updateFileAttributesAt(AT_FDCWD, path, dict, parser, preservePermissions);
}

int updateFileAttributesAt(int dirfd, const std::string& name, const StoDict& dict, StoArchiveParser& parser,
    bool preservePermissions)
{
    const char* at = name.c_str();
    struct stat st;
    if (::fstatat(dirfd, at, &st, AT_SYMLINK_NOFOLLOW) != 0) return StoOpenFileError;

    // Creation dates cannot be set here; they stay in the entry.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (auto accessed = dict.dateForKey(StoLastAccessDate)) times[0] = accessed->timespecStruct();
    if (auto modified = dict.dateForKey(StoLastModificationDate)) times[1] = modified->timespecStruct();

    mode_t mode = st.st_mode & 07777;
    if (auto permissions = dict.int64ForKey(StoPosixPermissions)) {
        mode = static_cast<mode_t>(*permissions & 07777);
        if (!preservePermissions) mode &= ~fileCreationMask() & ~static_cast<mode_t>(06000);
    }

    // A link's own mode and attributes cannot be set here, and its target must never be touched.
    if (S_ISLNK(st.st_mode)) {
        ::utimensat(dirfd, at, times, AT_SYMLINK_NOFOLLOW);
        return StoNoError;
    }

    // Everything below goes through one descriptor that refused a link, so a link swapped in
    // after the test above is never followed. An item its owner cannot open is first opened up
    // by a call that refuses links too.
    int fd = openItem(dirfd, at);
    if (fd < 0 && errno == EACCES && ::fchmodat(dirfd, at, 0700, AT_SYMLINK_NOFOLLOW) == 0)
        fd = openItem(dirfd, at);
    if (fd < 0) {
        ::utimensat(dirfd, at, times, AT_SYMLINK_NOFOLLOW);
        ::fchmodat(dirfd, at, mode, AT_SYMLINK_NOFOLLOW);
        return StoNoError;
    }
    // Setting attributes needs write permission; the final mode is set at the end.
    struct stat opened;
    if (::fstat(fd, &opened) == 0 && !(opened.st_mode & S_IWUSR)) ::fchmod(fd, 0700);

    if (auto attributes = parser.extendedAttributesForDictionary(dict)) {
        for (const auto& [attributeName, value] : *attributes) {
            const StoData* bytes = value.getIf<StoData>();
            std::optional<std::string> systemName = systemAttributeName(attributeName.string());
            if (bytes && systemName) ::fsetxattr(fd, systemName->c_str(), bytes->data(), bytes->size(), 0);
        }
    }
    if (times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) ::futimens(fd, times);
    ::fchmod(fd, mode);
    ::close(fd);
    return StoNoError;
}

} // namespace StoPlatform
