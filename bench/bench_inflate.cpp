// Our Deflate inflater against zlib's inflate on the same streams: about 100 MB of text
// (system headers) and binaries (system programs) compressed by zlib at level 6, decoded
// side by side; prints MB/s of output and the ratio to zlib.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "reader/codecs/StoDeflateHandle.h"
#include "reader/codecs/StoZlibHandle.h"
#include "reader/core/StoMemoryHandle.h"

namespace {

// 50 MiB of each kind, cut into 10 MiB streams, gives five streams per kind.
constexpr size_t perKind = 50u << 20;
constexpr size_t streamSize = 10u << 20;

// Files under `root` with one of the extensions (any when empty), concatenated up to `limit` bytes.
std::vector<uint8_t> gather(const char* root, bool headersOnly, size_t limit)
{
    // Walk errors end the walk, and symlinks are skipped. headersOnly keeps only ".h" files. The
    // paths are sorted so that each run reads the same files in the same order. The last file read
    // can be cut off at the limit.
    std::vector<std::filesystem::path> paths;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        if (headersOnly && it->path().extension() != ".h") continue;
        paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<uint8_t> data;
    for (const auto& path : paths) {
        std::ifstream file(path, std::ios::binary);
        data.insert(data.end(), std::istreambuf_iterator<char>(file), {});
        if (data.size() >= limit) break;
    }
    data.resize(std::min(data.size(), limit));
    return data;
}

std::vector<uint8_t> compress(const uint8_t* data, size_t size)
{
    z_stream zs {};
    // Window bits of −15 make a raw deflate stream with no zlib header or trailer. inflateWithZlib
    // opens it with the same −15.
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // A buffer of deflateBound size is large enough for one Z_FINISH call to finish the whole
    // stream.
    std::vector<uint8_t> out(deflateBound(&zs, size));
    zs.next_in = const_cast<uint8_t*>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

size_t inflateWithZlib(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out)
{
    z_stream zs {};
    inflateInit2(&zs, -15);
    zs.next_in = const_cast<uint8_t*>(stream.data());
    zs.avail_in = static_cast<uInt>(stream.size());
    size_t total = 0;
    int result;
    // Each pass reuses the same 1 MiB buffer and only counts its bytes. The loop ends on
    // Z_STREAM_END or on any error.
    do {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        result = inflate(&zs, Z_NO_FLUSH);
        total += out.size() - zs.avail_out;
    } while (result == Z_OK);
    inflateEnd(&zs);
    return total;
}

size_t inflateWithOurs(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out)
{
    auto input
        = StoMemoryHandle::memoryHandleForReadingBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
    StoDeflateHandle handle(input);
    size_t total = 0;
    for (;;) {
        // Reads until readAtMost returns 0. The output is counted but never checked.
        int32_t got = handle.readAtMost(static_cast<int32_t>(out.size()), out.data());
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return total;
}

template<class Decoder>
double bestSeconds(const std::vector<std::vector<uint8_t>>& streams, Decoder decode, size_t* total)
{
    std::vector<uint8_t> out(1u << 20);
    double best = 1e9;
    // Best of three rounds. total is reset at the start of each round, so it holds the output of
    // one round only.
    for (int round = 0; round < 3; round++) {
        auto start = std::chrono::steady_clock::now();
        *total = 0;
        for (const auto& stream : streams)
            *total += decode(stream, out);
        best
            = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main()
{
    struct Kind {
        const char* name;
        std::vector<uint8_t> data;
    };
    Kind kinds[]
        = {{"text", gather("/usr/include", true, perKind)}, {"binary", gather("/usr/bin", false, perKind)}};
    std::printf(
        "%-8s %10s %10s %12s %12s %7s\n", "data", "input MB", "packed MB", "zlib MB/s", "ours MB/s", "ratio");
    double zlibAll = 0, oursAll = 0;
    size_t bytesAll = 0;
    for (const Kind& kind : kinds) {
        std::vector<std::vector<uint8_t>> streams;
        size_t packed = 0;
        // Cuts the data into 10 MiB pieces. The last piece can be shorter.
        for (size_t at = 0; at < kind.data.size(); at += streamSize) {
            streams.push_back(compress(kind.data.data() + at, std::min(streamSize, kind.data.size() - at)));
            packed += streams.back().size();
        }
        size_t zlibBytes = 0, oursBytes = 0;
        double zlibTime = bestSeconds(streams, inflateWithZlib, &zlibBytes);
        double oursTime = bestSeconds(streams, inflateWithOurs, &oursBytes);
        // Only the decoded sizes are checked against the input, not the bytes themselves.
        if (zlibBytes != kind.data.size() || oursBytes != kind.data.size()) {
            std::printf("%s: size mismatch (zlib %zu, ours %zu)\n", kind.name, zlibBytes, oursBytes);
            return 1;
        }
        double mb = kind.data.size() / 1e6;
        // The ratio is zlib's time over ours, so a value above 1 means ours is faster.
        std::printf("%-8s %10.1f %10.1f %12.1f %12.1f %7.2f\n", kind.name, mb, packed / 1e6, mb / zlibTime,
            mb / oursTime, zlibTime / oursTime);
        zlibAll += zlibTime;
        oursAll += oursTime;
        bytesAll += kind.data.size();
    }
    // The "all" row divides the total bytes by the summed times of both kinds.
    double mb = bytesAll / 1e6;
    std::printf("%-8s %10.1f %10s %12.1f %12.1f %7.2f\n", "all", mb, "", mb / zlibAll, mb / oursAll,
        zlibAll / oursAll);
    return 0;
}
