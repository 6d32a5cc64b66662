// What the fuzz targets share: reading a handle to its end within a bound, and parsing an
// archive and reading every entry it found. Any StoException is a clean failure.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "reader/core/StoArchiveParser.h"
#include "reader/core/StoEntryKeys.h"
#include "reader/core/StoException.h"
#include "reader/core/StoPath.h"

// Reads the handle until it ends or `limit` bytes came: a tiny stream may legally expand a lot.
inline int64_t fuzzReadToEnd(StoHandle& handle, int64_t limit = int64_t(32) << 20)
{
    std::vector<uint8_t> buffer(65536);
    int64_t total = 0;
    while (total < limit) {
        int32_t got = handle.readAtMost(static_cast<int32_t>(buffer.size()), buffer.data());
        if (got == 0) break;
        total += got;
    }
    return total;
}

// Parses, keeping the entries found before any failure, then reads each entry's data and checks
// it, and sanitises its name.
inline void fuzzParseAndReadEntries(StoArchiveParser& parser)
{
    struct Entries : StoArchiveParserDelegate {
        std::vector<std::shared_ptr<StoDict>> list;
        void archiveParserFoundEntryWithDictionary(
            StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override
        {
            list.push_back(dict);
        }
    } entries;
    parser.setDelegate(&entries);
    try {
        parser.parse();
    } catch (const StoException&) {
    }
    for (const auto& entry : entries.list) {
        try {
            if (auto name = entry->pathForKey(StoFileName)) name->sanitizedPathString();
            auto handle = parser.handleForEntryWithDictionary(*entry, true);
            if (!handle) continue;
            fuzzReadToEnd(*handle);
            if (handle->hasChecksum()) handle->isChecksumCorrect();
        } catch (const StoException&) {
        }
    }
    parser.setDelegate(nullptr);
}
