// Zip extraction and listing against the reference tools, side by side in one run on a warm
// cache: a deflate zip of a generated 200 MB tree (text, random data, 5,000 small files)
// extracted by stowly-extract, `unzip -q` and `bsdtar -xf`, and a zip of 100,000 entries
// listed by `stowly-extract -l` and `unzip -l`. Release build.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

double secondsFor(const std::string& command)
{
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of three runs, each into a fresh folder.
double bestOf(const std::string& command, const fs::path& out)
{
    double best = 1e9;
    for (int i = 0; i < 3; i++) {
        fs::remove_all(out);
        fs::create_directories(out);
        best = std::min(best, secondsFor(command));
    }
    return best;
}

void writeTree(const fs::path& root)
{
    std::mt19937_64 random(42);
    fs::create_directories(root / "small");
    std::ofstream text(root / "text.txt");
    for (int i = 0; text.tellp() < (100 << 20); i++)
        text << "line " << i << " of some ordinary text " << random() % 1000 << "\n";
    std::ofstream noise(root / "random.bin", std::ios::binary);
    std::vector<uint64_t> block(1 << 16);
    for (int i = 0; i < 100 * 16 / 8; i++) {
        for (auto& v : block)
            v = random();
        noise.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
    for (int i = 0; i < 5000; i++)
        std::ofstream(root / "small" / ("f" + std::to_string(i) + ".txt")) << "small file " << i << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    // stowly-extract is built beside the benchmarks, in the build folder's tools/.
    fs::path beside = fs::canonical("/proc/self/exe").parent_path().parent_path() / "tools/stowly-extract";
    std::string tool = fs::absolute(argc > 1 ? fs::path(argv[1]) : beside).string();
    fs::path work = fs::temp_directory_path() / "stowly-bench-zip";
    fs::remove_all(work);
    fs::create_directories(work);
    writeTree(work / "tree");
    std::system(("cd " + (work / "tree").string() + " && zip -qr ../tree.zip .").c_str());
    fs::create_directories(work / "many");
    for (int i = 0; i < 100000; i++)
        std::ofstream(work / "many" / std::to_string(i)) << i;
    std::system(("cd " + (work / "many").string() + " && zip -qr0 ../many.zip .").c_str());

    fs::path out = work / "out";
    std::string zip = (work / "tree.zip").string();
    double ours = bestOf(tool + " -o " + out.string() + " " + zip + " > /dev/null", out);
    double unzip = bestOf("unzip -q -d " + out.string() + " " + zip, out);
    double bsdtar = bestOf("bsdtar -xf " + zip + " -C " + out.string(), out);
    double mb
        = double(fs::file_size(work / "tree" / "text.txt") + fs::file_size(work / "tree" / "random.bin"))
        / 1e6;
    std::printf("%-28s %10s %10s %8s\n", "case", "seconds", "MB/s", "ratio");
    std::printf("%-28s %10.3f %10.1f %8s\n", "extract: stowly-extract", ours, mb / ours, "");
    std::printf("%-28s %10.3f %10.1f %8.2f\n", "extract: unzip -q", unzip, mb / unzip, ours / unzip);
    std::printf("%-28s %10.3f %10.1f %8.2f\n", "extract: bsdtar -xf", bsdtar, mb / bsdtar, ours / bsdtar);

    std::string many = (work / "many.zip").string();
    double list = bestOf(tool + " -l " + many + " > /dev/null", out);
    double unzipList = bestOf("unzip -l " + many + " > /dev/null", out);
    std::printf("%-28s %10.3f %10s %8s\n", "list 100,000: stowly-extract", list, "", "");
    std::printf("%-28s %10.3f %10s %8.2f\n", "list 100,000: unzip -l", unzipList, "", list / unzipList);
    fs::remove_all(work);
    return 0;
}
