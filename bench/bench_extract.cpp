// Extraction throughput: a 1 GiB split-file archive extracted by the simple unarchiver
// against `cat` of its volumes into one file, and the cost per entry of 10,000 small
// entries through the extraction driver. Both sides run in the same run, on a warm cache.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "reader/core/StoSimpleUnarchiver.h"
#include "support/FixtureParser.h"

namespace fs = std::filesystem;

namespace {

// Each volume is 256 MiB, so the four volumes make 1 GiB: 4 × 268,435,456 = 1,073,741,824 bytes.
constexpr size_t volumeSize = size_t(256) << 20;
constexpr int volumes = 4;
constexpr int smallEntries = 10000;
constexpr int rounds = 3;

// Times one call of body on the monotonic clock and returns the wall time in seconds. Any setup
// done before the call is left out of the figure.
double secondsFor(const std::function<void()>& body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The xorshift state carries over from block to block and from volume to volume, so every 1 MiB
// block holds new bytes rather than one block written again. Since 256 MiB is a whole number of 1
// MiB blocks, each volume comes out exactly volumeSize long.
void writeVolumes(const fs::path& folder)
{
    std::vector<char> block(1 << 20);
    uint64_t state = 88172645463325252ull;
    for (int v = 1; v <= volumes; v++) {
        char name[32];
        // The "%03d" format gives the suffixes .001 to .004, and extractSplit opens the .001 name.
        std::snprintf(name, sizeof name, "big.bin.%03d", v);
        std::ofstream out(folder / name, std::ios::binary);
        for (size_t done = 0; done < volumeSize; done += block.size()) {
            // This is xorshift64 with shifts 13, 7 and 17. Each state is copied into the block in
            // host byte order, and 1 MiB divides by 8, so the whole block is overwritten.
            for (size_t i = 0; i + 8 <= block.size(); i += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(&block[i], &state, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
}

// Only the .001 path is passed in. The timed part covers building the unarchiver, parsing it and
// extracting it.
double extractSplit(const fs::path& folder, const fs::path& output)
{
    return secondsFor([&] {
        auto unarchiver = StoSimpleUnarchiver::simpleUnarchiverForPath((folder / "big.bin.001").string());
        unarchiver->setDestination(output.string());
        // Any failure aborts the program, so a run that breaks never reports a rate.
        if (!unarchiver || unarchiver->parse() != 0 || unarchiver->unarchive() != 0) std::abort();
    });
}

double catVolumes(const fs::path& folder, const fs::path& output)
{
    // The command is built before the timer starts, so only the shell and cat are measured. Every
    // path is single-quoted.
    std::string command = "cat";
    for (int v = 1; v <= volumes; v++) {
        char name[32];
        std::snprintf(name, sizeof name, "/big.bin.%03d", v);
        command += " '" + folder.string() + name + "'";
    }
    // cat writes a single file, out/big.bin, so the out folder has to exist before this runs.
    command += " > '" + (output / "big.bin").string() + "'";
    return secondsFor([&] {
        if (std::system(command.c_str()) != 0) std::abort();
    });
}

// Builds 10,000 entries of 100 bytes each, spread over folders d0 to d99 (i / 100). The archive is
// built outside the timed part, but parsing and extraction are inside it. The total is divided by
// smallEntries, so the result is seconds per entry.
double perEntry(const fs::path& folder)
{
    FixtureArchive archive;
    for (int i = 0; i < smallEntries; i++)
        archive.file("d" + std::to_string(i / 100) + "/f" + std::to_string(i), std::string(100, 'x'));
    auto bytes = archive.bytes();
    return secondsFor([&] {
        StoUnarchiver unarchiver(fixtureParser(bytes));
        unarchiver.setDestination((folder / "small").string());
        if (unarchiver.parseAndUnarchive() != 0) std::abort();
    }) / smallEntries;
}

} // namespace

int main()
{
    // The process id goes into the folder name, so two runs at once do not share files.
    fs::path folder = fs::temp_directory_path() / ("stowly-bench-extract-" + std::to_string(::getpid()));
    fs::create_directories(folder / "in");
    writeVolumes(folder / "in");
    // Each figure starts at 1e9 so that the first round's time becomes the minimum.
    double ours = 1e9, reference = 1e9, entry = 1e9;
    for (int round = 0; round < rounds; round++) {
        // out is created for cat, then removed again at 104, so the extraction starts with no
        // earlier output.
        fs::remove_all(folder / "out");
        fs::create_directories(folder / "out");
        reference = std::min(reference, catVolumes(folder / "in", folder / "out"));
        fs::remove_all(folder / "out");
        ours = std::min(ours, extractSplit(folder / "in", folder / "out"));
        // The small folder is cleared, so each round's entries are written into a new tree.
        fs::remove_all(folder / "small");
        entry = std::min(entry, perEntry(folder));
    }
    // Decimal megabytes: 1,073,741,824 / 1e6 ≈ 1073.7.
    double megabytes = static_cast<double>(volumeSize) * volumes / 1e6;
    std::printf("%-48s %10s %10s %8s\n", "benchmark (ours | reference)", "ours", "reference", "ratio");
    // reference / ours is our rate divided by cat's rate. For example, cat at 0.5 s and ours at
    // 0.6 s gives 0.833, which is ≥ 0.8 and prints "ok".
    std::printf("%-48s %10.1f %10.1f %8.3f MB/s %s\n", "split file, 1 GiB: extraction | cat of volumes",
        megabytes / ours, megabytes / reference, reference / ours, reference / ours >= 0.8 ? "ok" : "SLOW");
    std::printf(
        "%-48s %10.1f %10s %8s us/entry\n", "10,000 small entries through the driver", entry * 1e6, "-", "-");
    fs::remove_all(folder);
    return 0;
}
