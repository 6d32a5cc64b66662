// Names of the single entry of a compressed file (gzip, bzip2, compress), derived from the
// archive's own name, and whether that entry is itself an archive to open.
#pragma once

#include <string>

#include "reader/core/StoRegex.h"

namespace StoCompressedFileName {

// The extension after the last dot; a leading dot (a hidden name) starts no extension.
inline std::string pathExtension(const std::string& name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

inline std::string deletingPathExtension(const std::string& name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

inline std::string lowercased(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

inline bool namesArchive(const std::string& name)
{
    constexpr int caseInsensitive = 2;
    return matchedByPattern(name, "\\.(tar|cpio|pax)$", caseInsensitive);
}

} // namespace StoCompressedFileName
