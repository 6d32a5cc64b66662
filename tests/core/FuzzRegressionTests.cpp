// Inputs the fuzzers once broke the reading library with (tests/fixtures/fuzz/*.fuzz): each is
// opened through the registry, parsed, and every entry's name and data read; under the
// sanitizers any memory error or undefined behaviour fails the run. Raising is fine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "reader/core/StoArchiveParser.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"

namespace fs = std::filesystem;

namespace {

struct ReadEverything : StoArchiveParserDelegate {
    int entries = 0;
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser& parser, const std::shared_ptr<StoDict>& dict) override
    {
        entries++;
        if (auto name = dict->pathForKey(StoFileName)) {
            (void)name->string();
            (void)name->sanitizedPathString();
        }
        try {
            if (auto handle = parser.handleForEntryWithDictionary(*dict, true)) {
                handle->remainingFileContents();
                (void)handle->isChecksumCorrect();
            }
        } catch (const StoException&) {
        }
    }
    bool archiveParsingShouldStop(StoArchiveParser&) override { return entries > 10000; }
};

} // namespace

TEST(FuzzRegressions, EveryFoundInputIsHandledSafely)
{
    fs::path folder = fs::path(STOWLY_FIXTURES) / "fuzz";
    int inputs = 0;
    for (const auto& file : fs::directory_iterator(folder)) {
        if (file.path().extension() != ".fuzz") continue;
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream in(file.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        inputs++;
        try {
            auto handle = StoMemoryHandle::memoryHandleForReadingData(StoData(bytes));
            auto parser = StoArchiveParser::archiveParserForHandle(handle, file.path().stem().string());
            if (!parser) continue;
            ReadEverything reader;
            parser->setDelegate(&reader);
            parser->parseWithoutExceptions();
        } catch (const StoException&) {
        }
    }
    EXPECT_GT(inputs, 0);
}
