// Single-stream files end to end: a 200 MB .gz and .bz2 extracted by the simple unarchiver
// against `gzip -dc` and `bzip2 -dc` writing the same output file, side by side in one run.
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

namespace fs = std::filesystem;

namespace {

// 200 MiB, which is 209,715,200 bytes. The labels call it "200 MB".
constexpr size_t dataSize = size_t(200) << 20;
constexpr int rounds = 3;

// Returns the wall time of body in seconds on the monotonic clock.
double secondsFor(const std::function<void()>& body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Half text-like lines, half noise, in 1 MiB stretches.
void writeData(const fs::path& path)
{
    // The list has 14 words, and the modulus at 167 depends on that count.
    static const char* words[] = {"archive", "stream", "header", "entry", "folder", "volume", "checksum",
        "window", "symbol", "offset", "length", "block", "table", "name"};
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (size_t done = 0; done < dataSize; done += block.size()) {
        // done >> 20 is the index of the current MiB. Even MiBs get text and odd MiBs get noise,
        // so 200 stretches split 100 and 100.
        if ((done >> 20) % 2 == 0) {
            size_t i = 0;
            while (i < block.size()) {
                const char* word = words[next() % 14];
                // A word is copied only while there is room, so the last word of a block can be
                // cut off.
                for (const char* c = word; *c && i < block.size(); c++)
                    block[i++] = *c;
                // The separator is a newline in about one case in nine and a space otherwise. It
                // is skipped if the block is already full.
                if (i < block.size()) block[i++] = next() % 9 == 0 ? '\n' : ' ';
            }
        } else {
            // 1 MiB divides by 8, so the noise fills the whole block with no stale bytes left.
            for (size_t i = 0; i + 8 <= block.size(); i += 8) {
                uint64_t v = next();
                std::memcpy(&block[i], &v, 8);
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// Any nonzero exit status from the shell aborts, so a failed tool never reports a time.
void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0) std::abort();
}

double extract(const fs::path& archive, const fs::path& output)
{
    // The earlier output is removed before the timer starts, so each round extracts into an empty
    // place and the removal is not counted.
    fs::remove_all(output);
    return secondsFor([&] {
        auto unarchiver = StoSimpleUnarchiver::simpleUnarchiverForPath(archive.string());
        if (!unarchiver) std::abort();
        unarchiver->setDestination(output.string());
        if (unarchiver->parse() != 0 || unarchiver->unarchive() != 0) std::abort();
    });
}

double tool(const std::string& command)
{
    return secondsFor([&] { run(command); });
}

} // namespace

int main()
{
    fs::path folder = fs::temp_directory_path() / ("stowly-bench-gzip-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::path data = folder / "data.bin";
    writeData(data);
    // Both archives are made once, before any timing: gzip at level 6 and bzip2 at level 9.
    run("gzip -6 -c '" + data.string() + "' > '" + folder.string() + "/data.bin.gz'");
    run("bzip2 -9 -c '" + data.string() + "' > '" + folder.string() + "/data.bin.bz2'");

    struct Case {
        const char* name;
        const char* archive;
        const char* command;
        // The target is the largest allowed ratio of our time to the tool's time.
        double target;
    } cases[] = {{".gz, 200 MB: extraction | gzip -dc", "data.bin.gz", "gzip -dc", 0.8},
        {".bz2, 200 MB: extraction | bzip2 -dc", "data.bin.bz2", "bzip2 -dc", 1.0}};
    std::printf(
        "%-44s %9s %9s %8s %8s\n", "benchmark (ours | reference)", "ours s", "ref s", "ratio", "target");
    for (const Case& c : cases) {
        double ours = 1e9, reference = 1e9;
        for (int round = 0; round < rounds; round++) {
            // Each round runs the tool first and our extraction second. ref.out is overwritten
            // every round.
            reference = std::min(reference,
                tool(std::string(c.command) + " '" + (folder / c.archive).string() + "' > '"
                    + (folder / "ref.out").string() + "'"));
            ours = std::min(ours, extract(folder / c.archive, folder / "out"));
        }
        // This is a ratio of times, so lower is better. For example, 1.2 s against 1.6 s gives
        // 0.75, which passes a 0.8 target.
        double ratio = ours / reference;
        std::printf("%-44s %9.3f %9.3f %8.3f %8.2f %s\n", c.name, ours, reference, ratio, c.target,
            ratio <= c.target ? "ok" : "SLOW");
    }
    fs::remove_all(folder);
    return 0;
}
