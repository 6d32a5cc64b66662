/*
 * Each recogniser decides from the buffered first bytes, the name or the file's tail, without
 * parsing any entry. Both executable checks first need an 'MZ' start and then scan the rest of the
 * buffer: one for a local-header pattern, the other for the WinZip banner text. The ZipIt check
 * compares a four-byte tag at offset zero. The multi-part check reads the tail of the file itself,
 * and its volume lookup builds a name pattern from the archive's base name.
 */
#include "reader/formats/mainstream/StoZipVariantParsers.h"

#include <algorithm>
#include <cstring>

#include "reader/core/StoFileHandle.h"
#include "reader/core/StoRegex.h"

namespace {

constexpr int caseInsensitive = 2;
constexpr int64_t endSearchLength = 65553;
constexpr char winZipText[] = "WinZip(R) Self-Extractor";
constexpr size_t winZipTextLength = sizeof(winZipText) - 1;

bool startsWithMZ(const StoData& bytes)
{
    return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

// A local header whose version needed and method look like ones a real zip tool writes.
bool isPlausibleLocalHeader(const uint8_t* p)
{
    // Byte 4 is the low byte of the version needed and byte 9 the high byte of the method, so a
    // method of 256 or more is refused; the caller must leave ten readable bytes at p.
    return p[0] == 'P' && p[1] == 'K' && p[2] == 3 && p[3] == 4 && p[4] >= 10 && p[4] < 40 && p[9] == 0;
}

std::string withoutExtension(const std::string& name)
{
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a directory, so "dir.v/file" comes back unchanged
    // while "a/b.zip" gives "a/b".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
    return name.substr(0, dot);
}

} // namespace

bool StoZipSFXParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&)
{
    size_t n = firstBytes.size();
    if (n < 12 || !startsWithMZ(firstBytes)) return false;
    // Starts at 2, past the 'MZ'; p + 10 <= n keeps all ten bytes the check reads inside the
    // buffer.
    for (size_t p = 2; p + 10 <= n; p++)
        if (isPlausibleLocalHeader(firstBytes.data() + p)) return true;
    return false;
}

bool StoWinZipSFXParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&)
{
    size_t n = firstBytes.size();
    if (n < 26 || !startsWithMZ(firstBytes)) return false;
    const uint8_t* b = firstBytes.data();
    for (size_t i = 2; i + winZipTextLength < n; i++)
        if (std::memcmp(b + i, winZipText, winZipTextLength) == 0) return true;
    return false;
}

bool StoZipItSEAParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&)
{
    return firstBytes.size() >= 4 && std::memcmp(firstBytes.data(), "Joy!", 4) == 0;
}

bool StoZipMultiPartParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>& handle, const StoData&, const std::string& name)
{
    // Only a file handle qualifies, and it is refused before any read or seek.
    if (!dynamic_cast<StoFileHandle*>(handle.get())) return false;
    StoRegex zipName("\\.zip", caseInsensitive);
    if (!zipName.matchesString(name)) return false;
    int64_t size = handle->fileSize();
    // Reads at most endSearchLength bytes from the end, the whole file when it is smaller; fewer
    // than four bytes cannot hold the end-record signature.
    int64_t n = std::min(size, endSearchLength);
    if (n < 4) return false;
    handle->seekToFileOffset(size - n);
    StoData tail = handle->readDataOfLength(int32_t(n));
    static const uint8_t endRecord[] = {'P', 'K', 5, 6};
    return std::search(tail.begin(), tail.end(), std::begin(endRecord), std::end(endRecord)) != tail.end();
}

std::optional<std::vector<std::string>> StoZipMultiPartParser::volumesForHandle(
    const std::shared_ptr<StoHandle>&, const StoData&, const std::string& name)
{
    // For "a/Backup.zip" the pattern is "^a/Backup\.(zip|z[0-9]{2})$"; escaping the base name
    // keeps its dots or brackets from acting as regex syntax.
    std::string pattern = "^";
    pattern += StoRegex::patternForLiteralString(withoutExtension(name));
    pattern += "\\.(zip|z[0-9]{2})$";
    StoRegex volumes(pattern, caseInsensitive);
    return scanForVolumesWithFilename(name, volumes, std::string("z01"));
}
