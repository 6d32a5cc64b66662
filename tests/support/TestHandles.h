// Small helpers shared by the tests: byte vectors, temporary files and handles over them.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"

inline std::vector<uint8_t> bytesOf(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (int v : values)
        bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

inline std::vector<uint8_t> countingBytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return bytes;
}

inline std::shared_ptr<StoMemoryHandle> memoryHandle(const std::vector<uint8_t>& bytes)
{
    return StoMemoryHandle::memoryHandleForReadingData(StoData(bytes));
}

// Everything the handle still holds, read in pieces of `chunk` bytes.
inline std::vector<uint8_t> readAllOf(StoHandle& handle, int32_t chunk = 65536)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        int32_t got = handle.readAtMost(chunk, buffer.data());
        if (got == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

// A folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;

private:
    std::filesystem::path path_;
};

// The type and permission bits of what is at the path, not following a link; 0 when nothing is.
mode_t modeOf(const std::filesystem::path& path);

// The setting of the hostile-archive tests: a destination with a mode and a file of its own,
// beside a folder "outside" holding a marker.
struct GuardedDestination {
    GuardedDestination();
    // Adds a failure unless the destination is still a real folder with its mode and file and
    // the marker outside is untouched; false when the destination is not a folder any more.
    bool intact(const std::string& what) const;

    TemporaryFolder folder;
    std::filesystem::path dest;
};

// The name of the exception `body` raises, or "" when it raises nothing.
template<class Body> std::string raisedName(Body&& body)
{
    try {
        body();
    } catch (const StoException& e) {
        return e.name();
    }
    return "";
}
