// Every file-system operation of the reading library that depends on the operating system:
// restoring an extracted file's attributes, links, dates, listing, moving and removing
// items, and names for temporary folders. Nothing here follows a symbolic link at the
// final component when it changes something.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/core/StoData.h"
#include "reader/core/StoDict.h"

class StoArchiveParser;
class StoHandle;

namespace StoPlatform {

// Always nothing here: this system keeps no resource forks at the file system.
std::shared_ptr<StoHandle> handleForReadingResourceForkAtPath(const std::string& path);
std::optional<StoData> readCloneableMetadataFromPath(const std::string& path);
void writeCloneableMetadata(const std::optional<StoData>& metadata, const std::string& path);

// Extended attributes, dates and permissions of an extracted entry; 11 when the path is missing.
int updateFileAttributesAtPath(
    const std::string& path, const StoDict& dict, StoArchiveParser& parser, bool preservePermissions);
// The same for the item `name` in the directory `dirfd`, never following a link there.
int updateFileAttributesAt(int dirfd, const std::string& name, const StoDict& dict, StoArchiveParser& parser,
    bool preservePermissions);
// The attribute name this system stores an archive's attribute under, or nothing for names
// that must never be restored from an archive.
std::optional<std::string> systemAttributeName(const std::string& name);
// 0, or 26 when the link cannot be made; whatever is at the link path is unlinked first.
int createLinkAtPath(const std::string& linkPath, const std::string& destination);
bool copyDateFromPath(const std::string& source, const std::string& target);
bool resetDateAtPath(const std::string& path);
bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr);
std::string uniqueDirectoryPathWithParentDirectory(const std::optional<std::string>& parent);
std::string sanitizedPathComponent(const std::string& component);
std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path);
// Fails when the target exists.
bool moveItemAtPath(const std::string& source, const std::string& target);
bool removeItemAtPath(const std::string& path);
double currentTimeInSeconds();
// The process's file-creation mask, read without changing it.
mode_t fileCreationMask();

} // namespace StoPlatform
