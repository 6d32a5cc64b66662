// Plain path-string arithmetic shared by the extraction code: joining, parents, last
// components and component lists of '/'-separated paths, without touching the disk.
#pragma once

#include <string>
#include <vector>

// "a/b" joined with "c" is "a/b/c"; an empty folder gives the name itself, an empty name the
// folder itself.
inline std::string StoJoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The folder holding the path: "" for a bare name, "/" for an item at the root.
inline std::string StoParentPath(const std::string& path)
{
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    size_t slash = clean.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? "/" : clean.substr(0, slash);
}

inline std::string StoLastPathComponent(const std::string& path)
{
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    size_t slash = clean.rfind('/');
    return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// The non-empty components other than ".".
inline std::vector<std::string> StoPathComponents(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}
