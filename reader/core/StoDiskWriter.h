// Writes extracted items below one root folder without ever following a symbolic link
// below it: each path is walked component by component from the root's descriptor with
// O_NOFOLLOW, so a link made by an archive can never redirect a later write. Paths outside
// the root (chosen by the caller, not by an archive) are resolved normally up to their
// last component, which is still never followed. The root itself is the caller's too: nothing
// here replaces it, removes it or changes its attributes.
#pragma once

#include <optional>
#include <string>
#include <vector>

class StoArchiveParser;
class StoDict;

class StoDiskWriter {
public:
    explicit StoDiskWriter(std::string root);
    ~StoDiskWriter();
    StoDiskWriter(const StoDiskWriter&) = delete;
    StoDiskWriter& operator=(const StoDiskWriter&) = delete;

    const std::string& root() const { return root_; }
    // The part of `path` below the root ("" for the root itself), or nothing outside it.
    std::optional<std::string> relativePath(const std::string& path) const;
    // The root itself, however spelt ("root", "root/.", "root/").
    bool isRoot(const std::string& path) const;

    enum class Kind { None, Directory, Link, Other };
    // What is at the path; below the root a final link is never followed.
    Kind kindAt(const std::string& path);
    // One directory whose parent exists.
    bool makeDirectory(const std::string& path);
    // A new file at the path, replacing a file or link there; -1 with errno set on failure.
    int createFile(const std::string& path);
    // Replaces whatever non-directory is at the path.
    bool createSymbolicLink(const std::string& path, const std::string& target);
    // Only to a regular file, so a link that has since taken the file's place is never linked.
    bool createHardLink(const std::string& path, const std::string& existingPath);
    // Removes a file or a link; a directory stays.
    bool removeFile(const std::string& path);
    // One extended attribute on a file or directory (never on a link); false where refused.
    bool setExtendedAttribute(
        const std::string& path, const std::string& name, const std::vector<uint8_t>& value);
    int updateFileAttributes(
        const std::string& path, const StoDict& dict, StoArchiveParser& parser, bool preservePermissions);

private:
    // Descriptor of the path's parent directory (walked safely below the root) and its last
    // component; the descriptor belongs to the writer's cache. -1 when the parent cannot be opened
    // or the path is the root.
    int parentOf(const std::string& path, std::string* name);
    int openRoot();
    void forgetDirectories();

    std::string root_;
    int rootfd_ = -1;
    std::string cachedparent_; // relative path of the cached directory
    int cachedfd_ = -1;
};
