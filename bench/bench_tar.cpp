// Tar extraction: a 200 MB tree (text, random data and 5,000 small files) archived by the
// system's tar, extracted by the simple unarchiver against `tar -xf` for .tar and against
// `bsdtar -xf` for .tar.gz, side by side in one run on a warm cache; best of three rounds each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "reader/core/StoSimpleUnarchiver.h"

namespace fs = std::filesystem;

namespace {

constexpr int rounds = 3;
constexpr int smallFiles = 5000;

double secondsFor(const std::function<void()>& body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes 10 blobs of 10 MiB of random data, 19 text files of at least 5 MiB each, and 5,000 small
// files split over 50 folders.
void writeTree(const fs::path& root)
{
    uint64_t state = 88172645463325252ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<char> block(1 << 20);
    fs::create_directories(root / "random");
    for (int f = 0; f < 10; f++) {
        std::ofstream out(root / "random" / ("blob" + std::to_string(f)), std::ios::binary);
        for (int mb = 0; mb < 10; mb++) {
            for (size_t i = 0; i < block.size(); i += 8)
                *reinterpret_cast<uint64_t*>(&block[i]) = next();
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    fs::create_directories(root / "text");
    const char* words[] = {"archive ", "member ", "header ", "block ", "stream ", "entry\n"};
    for (int f = 0; f < 19; f++) {
        std::ofstream out(root / "text" / ("doc" + std::to_string(f) + ".txt"));
        // written counts characters, so each file goes past 5 MiB by less than one word.
        for (size_t written = 0; written < (5u << 20);) {
            const char* word = words[next() % 6];
            out << word;
            written += std::char_traits<char>::length(word);
        }
    }
    for (int f = 0; f < smallFiles; f++) {
        fs::path dir = root / "small" / std::to_string(f / 100);
        // A folder is created at the first file of each hundred. f / 100 names that same folder
        // for the next 99 files.
        if (f % 100 == 0) fs::create_directories(dir);
        // The length is 200 + next() % 1600, so between 200 and 1799 bytes. The fill letter cycles
        // from a to z.
        std::ofstream(dir / ("f" + std::to_string(f)))
            << std::string(200 + next() % 1600, static_cast<char>('a' + f % 26));
    }
}

double bestOf(const std::function<void(const fs::path&)>& extract, const fs::path& scratch)
{
    double best = 1e9;
    for (int r = 0; r < rounds; r++) {
        // The scratch folder is made again before each round, outside the timer, and removed once
        // all rounds are done.
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        best = std::min(best, secondsFor([&] { extract(scratch); }));
    }
    fs::remove_all(scratch);
    return best;
}

void stowly(const fs::path& archive, const fs::path& output)
{
    auto unarchiver = StoSimpleUnarchiver::simpleUnarchiverForPath(archive.string());
    if (!unarchiver) std::abort();
    unarchiver->setDestination(output.string());
    if (unarchiver->parse() != 0 || unarchiver->unarchive() != 0) std::abort();
}

void tool(const std::string& command, const fs::path& archive, const fs::path& output)
{
    std::string line = command + " -xf '" + archive.string() + "' -C '" + output.string() + "'";
    if (std::system(line.c_str()) != 0) std::abort();
}

} // namespace

int main()
{
    // The folder name is fixed, so it is cleared first in case an earlier run left files behind.
    fs::path folder = fs::temp_directory_path() / "stowly-bench-tar";
    fs::remove_all(folder);
    writeTree(folder / "tree");
    // Both archives are made with -C folder, so their entries start with "tree/". The .tar.gz
    // comes from the same tar with -z.
    if (std::system(
            ("tar -cf '" + (folder / "t.tar").string() + "' -C '" + folder.string() + "' tree").c_str())
            != 0
        || std::system(("tar -czf '" + (folder / "t.tar.gz").string() + "' -C '" + folder.string() + "' tree")
                           .c_str())
            != 0)
        return 1;
    double megabytes = 0;
    // Only regular files count toward the size, and this is done before the tree is removed.
    for (const auto& entry : fs::recursive_directory_iterator(folder / "tree"))
        if (entry.is_regular_file()) megabytes += static_cast<double>(entry.file_size()) / 1e6;
    fs::remove_all(folder / "tree");

    std::printf(
        "%-10s %10s %12s %10s %12s %7s\n", "archive", "stowly s", "stowly MB/s", "tool s", "tool", "ratio");
    struct Row {
        const char* archive;
        const char* tool;
    } rows[] = {{"t.tar", "tar"}, {"t.tar.gz", "bsdtar"}};
    for (const Row& row : rows) {
        fs::path archive = folder / row.archive;
        // Both sides extract into folder/out, one after the other.
        double ours = bestOf([&](const fs::path& out) { stowly(archive, out); }, folder / "out");
        double theirs = bestOf([&](const fs::path& out) { tool(row.tool, archive, out); }, folder / "out");
        // The ratio is our time over the tool's time, so below 1 means ours is faster.
        std::printf("%-10s %10.3f %12.1f %10.3f %12s %7.2f\n", row.archive, ours, megabytes / ours, theirs,
            row.tool, ours / theirs);
    }
    fs::remove_all(folder);
    return 0;
}
