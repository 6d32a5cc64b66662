// Runs stowly-extract over the peer corpus (../shared/corpus/MANIFEST.tsv, beside the project)
// and judges each row of the formats we read by its expectation: `extract` and `list` rows must
// succeed and yield the named entries (with sizes, checksums or contents where the row gives
// them), `error` rows must fail cleanly, `partial` rows must yield their good entries. Nothing
// may crash or hang. Rows of formats not read yet are not run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "reader/codecs/StoSHA.h"
#include "reader/core/StoRegex.h"
#include "support/TestHandles.h"

namespace fs = std::filesystem;

namespace {

// Format column values (or their leading words) that the library reads today.
const std::set<std::string> readFormats = {};

// Rows that cannot pass for a reason outside the library's reach, with that reason.
const std::map<std::string, std::string> knownFailures = {};

constexpr int sanitizerExitCode = 86;
constexpr int timeoutSeconds = 120;

struct Row {
    std::string path, format, origin, expect, details;
};

std::vector<Row> manifestRows()
{
    std::vector<Row> rows;
    std::ifstream in(fs::path(STOWLY_CORPUS) / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, '\t')) fields.push_back(field);
        if (fields.size() >= 5) rows.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
    }
    return rows;
}

bool formatIsRead(const std::string& format)
{
    for (const std::string& read : readFormats)
        if (format == read || format.rfind(read + " ", 0) == 0) return true;
    return false;
}

struct ToolRun {
    int status = -1; // exit code, or -signal
    bool timedOut = false;
    std::string errors;
};

// Runs the tool with a time limit; sanitizer reports get an exit code of their own.
ToolRun runTool(const std::vector<std::string>& arguments, const fs::path& errorFile)
{
    std::string tool = std::string(STOWLY_TOOLS_DIR) + "/stowly-extract";
    pid_t child = ::fork();
    if (child == 0) {
        std::string asan = "ASAN_OPTIONS=detect_leaks=0:exitcode=" + std::to_string(sanitizerExitCode);
        std::string ubsan = "UBSAN_OPTIONS=halt_on_error=1:exitcode=" + std::to_string(sanitizerExitCode);
        ::putenv(asan.data());
        ::putenv(ubsan.data());
        FILE* err = std::freopen(errorFile.c_str(), "w", stderr);
        (void)err;
        std::freopen("/dev/null", "w", stdout);
        std::vector<char*> argv{tool.data()};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    ToolRun run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            run.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    std::ifstream in(errorFile);
    run.errors.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

std::string sha256Of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    SHA_CTX context;
    SHA256_Start(&context);
    SHA256_Update(&context, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    uint8_t digest[32];
    SHA256_Final(digest, &context);
    char hex[65];
    for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Every regular file extracted, by path relative to the output folder.
std::map<std::string, fs::path> extractedFiles(const fs::path& root)
{
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file(/*follows links*/) && !entry.is_symlink())
            files[entry.path().lexically_relative(root).string()] = entry.path();
    }
    return files;
}

// Finds an extracted file whose path ends with `name` (the tool may add an enclosing folder).
const fs::path* findFile(const std::map<std::string, fs::path>& files, const std::string& name)
{
    for (const auto& [relative, path] : files) {
        if (relative == name || (relative.size() > name.size() && relative.compare(relative.size() - name.size(),
                                                                                    name.size(), name) == 0 &&
                                 relative[relative.size() - name.size() - 1] == '/'))
            return &path;
    }
    return nullptr;
}

// What the details promise: names with optional sizes, checksums of the single output, contents.
std::vector<std::string> checkDetails(const Row& row, const fs::path& output)
{
    std::vector<std::string> problems;
    auto files = extractedFiles(output);

    StoRegex entries("entries: ([^|]*)");
    if (auto list = entries.capturedSubstringsOfString(row.details)) {
        StoRegex item("^ *([^ ]+)( +size=([0-9]+))?");
        std::stringstream stream((*list)[1]);
        std::string text;
        while (std::getline(stream, text, ';')) {
            auto parts = item.capturedSubstringsOfString(text);
            if (!parts || (*parts)[1].empty() || (*parts)[1].back() == '/') continue; // directories
            const std::string& name = (*parts)[1];
            const fs::path* file = findFile(files, name);
            if (!file) {
                problems.push_back("missing entry " + name);
                continue;
            }
            if (parts->size() > 3 && !(*parts)[3].empty() && fs::file_size(*file) != std::stoull((*parts)[3]))
                problems.push_back("wrong size of " + name);
        }
    }

    StoRegex content("extracted ([^ ]+) content=\"(([^\"\\\\]|\\\\.)*)\"");
    for (const auto& parts : content.allCapturedSubstringsOfString(row.details)) {
        std::string expected;
        for (size_t i = 0; i < parts[2].size(); i++) {
            if (parts[2][i] == '\\' && i + 1 < parts[2].size()) {
                expected += parts[2][i + 1] == 'n' ? '\n' : parts[2][i + 1];
                i++;
            } else {
                expected += parts[2][i];
            }
        }
        const fs::path* file = findFile(files, parts[1]);
        if (!file) {
            problems.push_back("missing file " + parts[1]);
            continue;
        }
        std::ifstream in(*file, std::ios::binary);
        if (std::string((std::istreambuf_iterator<char>(in)), {}) != expected)
            problems.push_back("wrong content of " + parts[1]);
    }

    StoRegex digest("(decodes to|decompresses to)[^|]*sha256=([0-9a-f]{64})");
    if (auto parts = digest.capturedSubstringsOfString(row.details)) {
        bool found = false;
        for (const auto& [relative, path] : files) found = found || sha256Of(path) == (*parts)[2];
        if (!found) problems.push_back("no output with sha256 " + (*parts)[2]);
    }
    return problems;
}

} // namespace

TEST(PeerCorpus, FormatsWeReadBehaveAsTheirRowsSay)
{
    if (!fs::exists(fs::path(STOWLY_CORPUS) / "MANIFEST.tsv"))
        GTEST_SKIP() << "the peer corpus is not beside the project (" << STOWLY_CORPUS << ")";
    int run = 0;
    std::vector<std::string> failures;
    for (const Row& row : manifestRows()) {
        if (!formatIsRead(row.format) || knownFailures.count(row.path)) continue;
        run++;
        TemporaryFolder folder;
        fs::path output = folder.path() / "out";
        fs::path archive = fs::path(STOWLY_CORPUS) / row.path;
        ToolRun result = runTool({"-o", output.string(), archive.string()}, folder.path() / "errors.txt");
        std::string where = row.path + " (" + row.expect + "): ";
        if (result.timedOut) {
            failures.push_back(where + "timed out");
            continue;
        }
        if (result.status < 0 || result.status == sanitizerExitCode || result.status == 127) {
            failures.push_back(where + "crashed (" + std::to_string(result.status) + ") " + result.errors.substr(0, 400));
            continue;
        }
        if (row.expect == "error") {
            if (result.status == 0) failures.push_back(where + "succeeded but must fail");
            continue;
        }
        if ((row.expect == "extract" || row.expect == "list") && result.status != 0)
            failures.push_back(where + "failed: " + result.errors.substr(0, 400));
        if (fs::exists(output))
            for (const std::string& problem : checkDetails(row, output)) failures.push_back(where + problem);
    }
    std::string report;
    for (const std::string& failure : failures) report += failure + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << run << " rows failed:\n" << report;
    std::printf("[ corpus ] %d rows of the formats we read, %zu failed\n", run, failures.size());
}
