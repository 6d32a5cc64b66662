// Builds archives' worth of raw entry names (half ASCII, half Shift_JIS), then decodes them
// with detection and sanitises them as paths. Prints names per second for two sizes, which
// should match if the work is linear in the number of names.
#include "reader/core/StoPath.h"
#include "reader/core/StoString.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<StoData> makeNames(size_t count)
{
    const char* words[] = {"資料", "写真", "音楽", "報告書", "設定", "表示", "名前", "日本語"};
    std::vector<StoData> names;
    names.reserve(count);
    for (size_t i = 0; i < count; i++) {
        std::string name;
        if (i % 2 == 0) {
            name = "dir" + std::to_string(i % 97) + "/sub/file" + std::to_string(i) + ".txt";
            names.emplace_back(std::string_view(name));
            continue;
        }
        name = std::string(words[i % 8]) + "/" + words[(i / 8) % 8] + std::to_string(i) + ".txt";
        names.push_back(*StoString::dataForString(name, "Shift_JIS"));
    }
    return names;
}

struct Timing {
    double create, decode, sanitize, interleaved;
    size_t bytes;
};

Timing run(const std::vector<StoData>& names)
{
    auto source = std::make_shared<StoStringSource>();
    auto start = Clock::now();
    std::vector<StoPath::Ref> paths;
    paths.reserve(names.size());
    for (const auto& name : names)
        paths.push_back(StoPath::analyzedPathWithData(name, source, "/"));
    Timing timing {};
    timing.create = secondsSince(start);

    start = Clock::now();
    for (const auto& path : paths)
        timing.bytes += path->string().size();
    timing.decode = secondsSince(start);

    start = Clock::now();
    for (const auto& path : paths)
        timing.bytes += path->sanitizedPathString().size();
    timing.sanitize = secondsSince(start);
    // A parser that reads each name back as soon as it makes it.
    auto interleaved = std::make_shared<StoStringSource>();
    start = Clock::now();
    for (const auto& name : names)
        timing.bytes += StoPath::analyzedPathWithData(name, interleaved, "/")->string().size();
    timing.interleaved = secondsSince(start);
    if (source->encodingName() != "Shift_JIS")
        std::printf("unexpected guess %s\n", source->encodingName().c_str());
    return timing;
}

} // namespace

int main()
{
    std::printf("%10s %14s %14s %14s %14s %16s\n", "names", "create/s", "decode/s", "sanitize/s", "total/s",
        "interleaved/s");
    for (size_t count : {10000, 100000}) {
        auto names = makeNames(count);
        run(names); // warm the converters
        Timing t = run(names);
        double n = static_cast<double>(count);
        std::printf("%10zu %14.0f %14.0f %14.0f %14.0f %16.0f\n", count, n / t.create, n / t.decode,
            n / t.sanitize, n / (t.create + t.decode + t.sanitize), n / t.interleaved);
    }
    return 0;
}
