// Shared by the gzip, bzip2 and compress tests: fixtures, parsing a one-entry archive and
// reading its entry to the end with the checksum verdict.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reader/core/StoArchiveParserRegistry.h"
#include "support/TestHandles.h"

inline std::string fixturePath(const std::string& relative)
{
    return std::string(STOWLY_FIXTURES) + "/" + relative;
}

inline std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> fixtureBytes(const std::string& relative)
{
    return fileBytes(fixturePath(relative));
}

inline std::vector<uint8_t> textBytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct CollectedEntries : StoArchiveParserDelegate {
    std::vector<std::shared_ptr<StoDict>> list;
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override
    {
        list.push_back(dict);
    }
};

// The parsed entries of `parser`; the parse's error code goes to *error.
inline std::vector<std::shared_ptr<StoDict>> parseEntries(StoArchiveParser& parser, int* error = nullptr)
{
    CollectedEntries entries;
    parser.setDelegate(&entries);
    int code = parser.parseWithoutExceptions();
    parser.setDelegate(nullptr);
    if (error) *error = code;
    return entries.list;
}

struct Extraction {
    std::vector<uint8_t> data;
    int error = 0;
    bool checksumCorrect = false;
};

// Reads the entry in large blocks to its end (or to `limit` bytes), as the extraction driver does.
inline Extraction extractEntry(
    StoArchiveParser& parser, const StoDict& entry, int64_t limit = int64_t(1) << 30)
{
    Extraction result;
    result.error = StoCallWithoutExceptions([&] {
        std::shared_ptr<StoHandle> handle = parser.handleForEntryWithDictionary(entry, true);
        if (!handle) StoException::raiseNotSupportedException();
        std::vector<uint8_t> buffer(65536);
        while (static_cast<int64_t>(result.data.size()) < limit) {
            int32_t got = handle->readAtMost(static_cast<int32_t>(buffer.size()), buffer.data());
            if (got == 0) break;
            result.data.insert(result.data.end(), buffer.begin(), buffer.begin() + got);
        }
        result.checksumCorrect = !handle->hasChecksum() || handle->isChecksumCorrect();
    });
    return result;
}

// The entry extracts without error and with a correct checksum: a tar in whole blocks, else
// exactly `contents`.
inline void expectExtracted(
    StoArchiveParser& parser, const StoDict& entry, bool isTar, const std::vector<uint8_t>& contents)
{
    Extraction out = extractEntry(parser, entry);
    EXPECT_EQ(out.error, 0);
    EXPECT_TRUE(out.checksumCorrect);
    if (isTar) {
        EXPECT_EQ(out.data.size() % 512, 0u);
    } else {
        EXPECT_EQ(out.data, contents);
    }
}

inline std::shared_ptr<StoArchiveParser> parserForBytes(
    const std::vector<uint8_t>& bytes, const std::string& name)
{
    return StoArchiveParser::archiveParserForHandle(memoryHandle(bytes), name);
}
