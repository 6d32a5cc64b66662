// Command-line front end of the reading library, used by the tests and benchmarks:
//   stowly-extract [-o DEST] [-p PASSWORD] [-e ENCODING] ARCHIVE...   extracts each archive
//   stowly-extract -l [-p PASSWORD] [-e ENCODING] ARCHIVE              lists each entry (size, path)
// Failed entries are printed as "path: error text" on standard error; the exit status is 1
// when anything failed.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "reader/core/StoException.h"
#include "reader/core/StoSimpleUnarchiver.h"

namespace {

// Filled by main from the command line.
struct Options {
    std::optional<std::string> destination;
    std::optional<std::string> password;
    std::optional<std::string> encoding;
    bool list = false;
    std::vector<std::string> archives;
};

std::string errorText(int code)
{
    // Falls back when the code has no description.
    return StoException::describeStoError(code).value_or("Unknown error");
}

// Reports failed entries as they happen.
class Reporter : public StoSimpleUnarchiverDelegate {
public:
    bool failed = false;
    void simpleUnarchiverDidExtractEntryWithDictionary(
        StoSimpleUnarchiver&, const StoDict&, const std::string& path, int error) override
    {
        // Only failed entries are reported; a single failure makes the exit status 1.
        if (error == StoNoError) return;
        failed = true;
        std::fprintf(stderr, "%s: %s\n", path.c_str(), errorText(error).c_str());
    }
};

struct Lister : StoArchiveParserDelegate {
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override
    {
        auto name = dict->pathForKey(StoFileName);
        std::string path = name ? name->string() : std::string();
        // A trailing slash marks directories; the size is printed as 0 when none is stored.
        if (dict->boolForKey(StoIsDirectory)) path += "/";
        std::printf(
            "%lld %s\n", static_cast<long long>(dict->int64ForKey(StoFileSize).value_or(0)), path.c_str());
    }
};

std::unique_ptr<StoSimpleUnarchiver> open(
    const std::string& path, const Options& options, bool subArchives, int* error)
{
    // A null result with error still StoNoError means the file was not recognised, which
    // openAndParse reports as an unknown file type.
    std::unique_ptr<StoSimpleUnarchiver> unarchiver
        = StoSimpleUnarchiver::simpleUnarchiverForPath(path, error);
    if (!unarchiver) return nullptr;
    if (options.encoding) unarchiver->outerArchiveParser()->setEncodingName(*options.encoding);
    if (options.password) unarchiver->setPassword(*options.password);
    unarchiver->setExtractsSubArchives(subArchives);
    // Entries are renamed rather than overwriting files that already exist.
    unarchiver->setAlwaysRenamesFiles(true);
    return unarchiver;
}

// Parses the archive, unwrapping one inner archive when there is one that we read.
std::unique_ptr<StoSimpleUnarchiver> openAndParse(
    const std::string& path, const Options& options, Reporter& reporter)
{
    int error = StoNoError;
    std::unique_ptr<StoSimpleUnarchiver> unarchiver = open(path, options, true, &error);
    if (unarchiver) {
        unarchiver->setDelegate(&reporter);
        error = unarchiver->parse();
        // On StoSubArchiveError the archive is opened again with sub-archive extraction off and
        // parsed once more, so its outer layer is read as it stands.
        if (error == StoSubArchiveError) {
            unarchiver = open(path, options, false, &error);
            if (unarchiver) {
                unarchiver->setDelegate(&reporter);
                error = unarchiver->parse();
            }
        }
    } else if (error == StoNoError) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), "Unknown file type");
        return nullptr;
    }
    if (error != StoNoError) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), errorText(error).c_str());
        return nullptr;
    }
    return unarchiver;
}

int listArchive(const std::string& path, const Options& options)
{
    Reporter reporter;
    std::unique_ptr<StoSimpleUnarchiver> unarchiver = openAndParse(path, options, reporter);
    if (!unarchiver) return 1;
    Lister lister;
    // When an inner archive was unwrapped, its parser is run again with the lister as delegate and
    // its entries are printed as they are found; otherwise the entries the outer parse collected
    // are printed.
    if (auto inner = unarchiver->innerArchiveParser()) {
        inner->setDelegate(&lister);
        int error = inner->parseWithoutExceptions();
        if (error != StoNoError) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), errorText(error).c_str());
            return 1;
        }
        return 0;
    }
    for (const auto& entry : unarchiver->entries())
        lister.archiveParserFoundEntryWithDictionary(*unarchiver->outerArchiveParser(), entry);
    return 0;
}

int extractArchive(const std::string& path, const Options& options)
{
    Reporter reporter;
    std::unique_ptr<StoSimpleUnarchiver> unarchiver = openAndParse(path, options, reporter);
    if (!unarchiver) return 1;
    // Defaults to the current folder.
    unarchiver->setDestination(options.destination.value_or("."));
    int error = unarchiver->unarchive();
    if (error != StoNoError) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), errorText(error).c_str());
        return 1;
    }
    // unarchive can succeed as a whole while single entries failed; the reporter catches those.
    return reporter.failed ? 1 : 0;
}

int usage()
{
    std::fprintf(stderr,
        "usage: stowly-extract [-o DEST] [-p PASSWORD] [-e ENCODING] ARCHIVE...\n"
        "       stowly-extract -l [-p PASSWORD] [-e ENCODING] ARCHIVE\n");
    // Status 2 keeps usage errors apart from the 1 of failed archives.
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    int option;
    while ((option = ::getopt(argc, argv, "o:p:e:l")) != -1) {
        switch (option) {
        case 'o':
            options.destination = optarg;
            break;
        case 'p':
            options.password = optarg;
            break;
        case 'e':
            options.encoding = optarg;
            break;
        case 'l':
            options.list = true;
            break;
        default:
            return usage();
        }
    }
    for (int i = optind; i < argc; i++)
        options.archives.push_back(argv[i]);
    // Listing takes exactly one archive; extraction takes one or more.
    if (options.archives.empty() || (options.list && options.archives.size() != 1)) return usage();

    if (options.list) return listArchive(options.archives[0], options);
    int status = 0;
    for (const std::string& archive : options.archives)
        status |= extractArchive(archive, options);
    return status;
}
