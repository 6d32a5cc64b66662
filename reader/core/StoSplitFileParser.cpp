/*
 * Presents a file cut into pieces whose names end in a dot and three digits as one entry.
 * Recognition needs a real file handle and such a name, and it succeeds only when a sibling piece
 * exists on disk. volumesForHandle builds a pattern from the base name and scans for every
 * matching piece. parse then adds a single entry named after the joined file and sized by the
 * whole handle, and handleForEntryWithDictionary rewinds that handle and returns it.
 */
#include "reader/core/StoSplitFileParser.h"

#include <strings.h>

#include "reader/core/StoFileHandle.h"
#include "reader/core/StoPlatform.h"
#include "reader/core/StoRegex.h"

namespace {

constexpr int caseInsensitive = 2;

std::string withoutLastExtension(const std::string& name)
{
    size_t dot = name.rfind('.');
    // A dot at position 0 keeps the name whole, so ".001" stays as it is; "backup.zip.001" becomes
    // "backup.zip".
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string lastExtension(const std::string& name)
{
    size_t dot = name.rfind('.');
    // "backup.zip" gives "zip"; ".zip" and "zip" give an empty string.
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

} // namespace

bool StoSplitFileParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>& handle, const StoData&, const std::string& name)
{
    // A sibling file is looked up on disk by name, so only file handles with a name qualify.
    if (name.empty() || !dynamic_cast<StoFileHandle*>(handle.get())) return false;
    StoRegex pattern("^(.*)\\.([0-9]{3})$", caseInsensitive);
    auto captures = pattern.capturedSubstringsOfString(name);
    if (!captures || captures->size() < 3) return false;
    const std::string& base = (*captures)[1];
    // Example: "disk.001" checks for "disk.002", while "disk.005" checks for "disk.001".
    std::string other = base + "." + ((*captures)[2] == "001" ? "002" : "001");
    return StoPlatform::fileExistsAtPath(other);
}

std::optional<std::vector<std::string>> StoSplitFileParser::volumesForHandle(
    const std::shared_ptr<StoHandle>&, const StoData&, const std::string& name)
{
    StoRegex pattern("^(.*)\\.[0-9]{3}$", caseInsensitive);
    auto captures = pattern.capturedSubstringsOfString(name);
    if (!captures || captures->size() < 2) return std::nullopt;
    std::string volumePattern = "^";
    // For "disk.img.004" the captured base is "disk.img"; it is passed through escapedPattern
    // before being placed between ^ and the three-digit suffix.
    volumePattern += escapedPattern((*captures)[1]);
    volumePattern += "\\.[0-9]{3}$";
    StoRegex volumes(volumePattern, caseInsensitive);
    return scanForVolumesWithFilename(name, volumes, std::nullopt);
}

void StoSplitFileParser::parse()
{
    std::string joinedName = withoutLastExtension(name());
    int64_t size = handle()->fileSize();
    auto dict = std::make_shared<StoDict>();
    dict->set(StoFileName, StoPathWithUnseparatedString(joinedName));
    dict->set(StoFileSize, size);
    // Both sizes are the handle's size because parse records no compression for the joined data.
    dict->set(StoCompressedSize, size);
    if (strcasecmp(lastExtension(joinedName).c_str(), "zip") == 0) dict->set(StoIsArchive, true);
    addEntryWithDictionary(dict);
}

std::shared_ptr<StoHandle> StoSplitFileParser::handleForEntryWithDictionary(const StoDict&, bool)
{
    // The same handle is returned every time, so it is rewound first so that each caller starts
    // reading from the beginning.
    handle()->seekToFileOffset(0);
    return handle();
}
