// Handle-layer throughput: the CRC functions against the libraries they stand on, file
// reads through StoFileHandle against plain read(), and typed reads through a copied
// file handle against 4-byte copies out of a read() buffer. Each figure is measured
// side by side with its reference in the same run; the best of several rounds counts.
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "reader/core/StoCRC.h"
#include "reader/core/StoFileHandle.h"

namespace {

constexpr size_t memorySize = size_t(256) << 20;
constexpr size_t fileSize = size_t(512) << 20;
constexpr size_t typedSize = size_t(128) << 20;
// 256 KiB is used both as the read() buffer and as the readAtMost request.
constexpr int32_t blockSize = 256 << 10;
constexpr int rounds = 5;

// Every result is written to this volatile, so the compiler cannot drop the work being timed.
volatile uint64_t sink;

double secondsFor(const std::function<void()>& body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best rate of each over alternating rounds, as units per second.
std::pair<double, double> race(
    double units, const std::function<void()>& ours, const std::function<void()>& reference)
{
    // Each round times the reference first and ours second, and keeps the fastest time of each. It
    // returns rates as units per second, with ours first.
    double bestOurs = 1e30, bestReference = 1e30;
    for (int i = 0; i < rounds; i++) {
        bestReference = std::min(bestReference, secondsFor(reference));
        bestOurs = std::min(bestOurs, secondsFor(ours));
    }
    return {units / bestOurs, units / bestReference};
}

void printRow(const char* what, const char* unit, std::pair<double, double> rates, double minimum)
{
    // The ratio is our rate over the reference rate. A minimum of zero or less prints no verdict;
    // the typed-read row passes 0.
    double ratio = rates.first / rates.second;
    std::printf("%-50s %12.1f %12.1f %-10s %6.3f  %s\n", what, rates.first, rates.second, unit, ratio,
        minimum <= 0 ? "" : (ratio >= minimum ? "ok" : "BELOW TARGET"));
}

std::vector<uint8_t> pseudoRandomBytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    uint64_t x = 0x9E3779B97F4A7C15;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // When n is not a multiple of 8, the last copy takes only the n − i bytes that remain.
        std::memcpy(bytes.data() + i, &x, std::min<size_t>(8, n - i));
    }
    return bytes;
}

void benchCRCs()
{
    auto bytes = pseudoRandomBytes(memorySize);
    // 256 MiB fits in int32_t, which is the length type these CRC functions take.
    const auto length = static_cast<int32_t>(bytes.size());
    double mb = double(memorySize) / 1e6;
    // The initial values differ between the two calls, and only speed is compared. Both results
    // just go to sink.
    printRow("CRC-32, 256 MiB: StoCRCOfBytes | zlib crc32", "MB/s",
        race(
            mb, [&] { sink = StoCRCOfBytes(0xFFFFFFFF, bytes.data(), length, StoIEEECRC32Table); },
            [&] { sink = crc32_z(0, bytes.data(), bytes.size()); }),
        0.9);
    printRow("CRC-64, 256 MiB: StoCRC64OfBytes | lzma_crc64", "MB/s",
        race(
            mb, [&] { sink = StoCRC64OfBytes(~uint64_t(0), bytes.data(), length, StoCRC64Table); },
            [&] { sink = lzma_crc64(bytes.data(), bytes.size(), 0); }),
        0.9);
}

bool writeFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    // Writes 32 blocks of 16 MiB, which makes 512 MiB. The loop stops at the first short or failed
    // write and returns false.
    auto block = pseudoRandomBytes(size_t(16) << 20);
    bool ok = true;
    for (size_t done = 0; ok && done < fileSize; done += block.size())
        ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    ::close(fd);
    return ok;
}

uint64_t readWithPosix(
    const std::string& path, size_t limit, const std::function<void(const uint8_t*, size_t)>& use)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(blockSize);
    size_t total = 0;
    ssize_t got;
    // limit is checked before each read, so total can go past it by up to one block. For both
    // sizes used here, the limit is a whole number of 256 KiB blocks.
    while (total < limit && (got = ::read(fd, buffer.data(), buffer.size())) > 0) {
        use(buffer.data(), static_cast<size_t>(got));
        total += static_cast<size_t>(got);
    }
    ::close(fd);
    return total;
}

void benchFile(const std::string& path)
{
    std::vector<uint8_t> buffer(blockSize);
    readWithPosix(path, fileSize, [](const uint8_t*, size_t) {}); // warm the page cache
    double mb = double(fileSize) / 1e6;
    printRow("File 512 MiB, 256 KiB blocks: readAtMost | read()", "MB/s",
        race(
            mb,
            [&] {
                auto handle = StoFileHandle::fileHandleForReadingAtPath(path);
                uint64_t total = 0;
                int32_t got;
                // The loop ends on 0 or a negative return. Adding buffer[0] keeps the read data in
                // use, so the read cannot be optimised away.
                while ((got = handle->readAtMost(blockSize, buffer.data())) > 0)
                    total += buffer[0] + got;
                sink = total;
            },
            [&] {
                uint64_t total = 0;
                readWithPosix(path, fileSize, [&](const uint8_t* b, size_t n) { total += b[0] + n; });
                sink = total;
            }),
        0.9);

    // Counted in millions of 4-byte reads: 128 MiB / 4 = 33,554,432, which is about 33.55 M.
    const double reads = double(typedSize / 4) / 1e6;
    auto original = StoFileHandle::fileHandleForReadingAtPath(path);
    printRow("readUInt32LE on a copy, 128 MiB | memcpy(4)", "M reads/s",
        race(
            reads,
            [&] {
                // Every round reads through a new copy of the handle opened once, outside the
                // race.
                auto handle = original->copy();
                uint64_t total = 0;
                for (size_t i = 0; i < typedSize / 4; i++)
                    total += handle->readUInt32LE();
                sink = total;
            },
            [&] {
                uint64_t total = 0;
                readWithPosix(path, typedSize, [&](const uint8_t* b, size_t n) {
                    // The reference reads the same 128 MiB in host byte order. This row compares
                    // speed only, not the values read.
                    for (size_t i = 0; i + 4 <= n; i += 4) {
                        uint32_t v;
                        std::memcpy(&v, b + i, 4);
                        total += v;
                    }
                });
                sink = total;
            }),
        0);
}

} // namespace

int main()
{
    std::printf(
        "%-50s %12s %12s %-10s %6s\n", "benchmark (ours | reference)", "ours", "reference", "unit", "ratio");
    benchCRCs();
    // The process id in the file name keeps concurrent runs apart.
    std::string path = "/tmp/stowly-bench-handles-" + std::to_string(::getpid());
    // A file that was only partly written is unlinked before exiting with status 1.
    if (!writeFile(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        ::unlink(path.c_str());
        return 1;
    }
    benchFile(path);
    ::unlink(path.c_str());
    return 0;
}
