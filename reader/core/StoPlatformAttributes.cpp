#include "reader/core/StoPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "reader/core/StoArchiveParser.h"
#include "reader/core/StoDate.h"
#include "reader/core/StoEntryKeys.h"
#include "reader/core/StoException.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

namespace StoPlatform {

std::optional<std::string> systemAttributeName(const std::string& name)
{
    if (name.empty()) return std::nullopt;
    if (startsWith(name, "security.") || startsWith(name, "trusted.") || startsWith(name, "system.")) return std::nullopt;
    if (startsWith(name, "user.")) return name;
    return "user." + name;
}

int updateFileAttributesAtPath(const std::string& path, const StoDict& dict, StoArchiveParser& parser,
                               bool preservePermissions)
{
    return updateFileAttributesAt(AT_FDCWD, path, dict, parser, preservePermissions);
}

int updateFileAttributesAt(int dirfd, const std::string& name, const StoDict& dict, StoArchiveParser& parser,
                           bool preservePermissions)
{
    const char* at = name.c_str();
    struct stat st;
    if (::fstatat(dirfd, at, &st, AT_SYMLINK_NOFOLLOW) != 0) return StoOpenFileError;
    // A link's own mode and attributes cannot be set here, and its target must never be touched.
    bool link = S_ISLNK(st.st_mode);
    // Setting attributes needs write permission; the final mode is set at the end.
    if (!link && !(st.st_mode & S_IWUSR)) ::fchmodat(dirfd, at, 0700, 0);

    if (auto attributes = parser.extendedAttributesForDictionary(dict); attributes && !link) {
        int fd = ::openat(dirfd, at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            for (const auto& [attributeName, value] : *attributes) {
                const StoData* bytes = value.getIf<StoData>();
                std::optional<std::string> systemName = systemAttributeName(attributeName.string());
                if (bytes && systemName) ::fsetxattr(fd, systemName->c_str(), bytes->data(), bytes->size(), 0);
            }
            ::close(fd);
        }
    }

    // Creation dates cannot be set here; they stay in the entry.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (auto accessed = dict.dateForKey(StoLastAccessDate)) times[0] = accessed->timespecStruct();
    if (auto modified = dict.dateForKey(StoLastModificationDate)) times[1] = modified->timespecStruct();
    if (times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT)
        ::utimensat(dirfd, at, times, AT_SYMLINK_NOFOLLOW);

    if (link) return StoNoError;
    mode_t mode = st.st_mode & 07777;
    if (auto permissions = dict.int64ForKey(StoPosixPermissions)) {
        mode = static_cast<mode_t>(*permissions & 07777);
        if (!preservePermissions) mode &= ~fileCreationMask() & ~static_cast<mode_t>(06000);
    }
    ::fchmodat(dirfd, at, mode, 0);
    return StoNoError;
}

} // namespace StoPlatform
