#include "reader/core/StoPlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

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
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return StoOpenFileError;
    bool link = S_ISLNK(st.st_mode);
    // Setting attributes needs write permission; the final mode is set at the end.
    if (!link && !(st.st_mode & S_IWUSR)) ::chmod(path.c_str(), 0700);

    if (auto attributes = parser.extendedAttributesForDictionary(dict)) {
        for (const auto& [name, value] : *attributes) {
            const StoData* bytes = value.getIf<StoData>();
            std::optional<std::string> systemName = systemAttributeName(name);
            if (!bytes || !systemName) continue;
            ::lsetxattr(path.c_str(), systemName->c_str(), bytes->data(), bytes->size(), 0);
        }
    }

    // Creation dates cannot be set here; they stay in the entry.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (auto accessed = dict.dateForKey(StoLastAccessDate)) times[0] = accessed->timespecStruct();
    if (auto modified = dict.dateForKey(StoLastModificationDate)) times[1] = modified->timespecStruct();
    if (times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT)
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);

    if (link) return StoNoError; // a link's own mode cannot be set here, and its target must not be touched
    mode_t mode = st.st_mode & 07777;
    if (auto permissions = dict.int64ForKey(StoPosixPermissions)) {
        mode = static_cast<mode_t>(*permissions & 07777);
        if (!preservePermissions) mode &= ~fileCreationMask() & ~static_cast<mode_t>(06000);
    }
    ::chmod(path.c_str(), mode);
    return StoNoError;
}

} // namespace StoPlatform
