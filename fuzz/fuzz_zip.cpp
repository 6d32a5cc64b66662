// The zip parser and its self-extracting variants over fuzzer data: recognise, parse, and read
// every entry to its end through a memory handle. Any StoException is a clean failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"
#include "reader/formats/mainstream/StoZipParser.h"
#include "reader/formats/mainstream/StoZipVariantParsers.h"

namespace {

struct Entries : StoArchiveParserDelegate {
    std::vector<std::shared_ptr<StoDict>> list;
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override
    {
        list.push_back(dict);
    }
};

void readEntries(StoArchiveParser& parser)
{
    Entries entries;
    parser.setDelegate(&entries);
    parser.setPassword(std::string("password"));
    try {
        parser.parse();
    } catch (const StoException&) {
        // Entries found before the failure are still read.
    }
    std::vector<uint8_t> buffer(65536);
    for (const auto& entry : entries.list) {
        try {
            auto handle = parser.handleForEntryWithDictionary(*entry, true);
            if (!handle) continue;
            int64_t total = 0;
            while (int32_t got = handle->readAtMost(int32_t(buffer.size()), buffer.data())) {
                // Decoders may legitimately expand far; the fuzzer only needs a bounded run.
                total += got;
                if (total > (int64_t(64) << 20)) break;
            }
            if (handle->hasChecksum()) handle->isChecksumCorrect();
            entry->pathForKey(StoFileName) ? (void)entry->pathForKey(StoFileName)->sanitizedPathString()
                                           : (void)0;
        } catch (const StoException&) {
        }
    }
}

template<class Parser> void tryParser(const std::shared_ptr<StoHandle>& handle, const StoData& bytes)
{
    if (!Parser::recognizeFileWithHandle(handle, bytes, "fuzz.zip")) return;
    auto parser = std::make_shared<Parser>();
    handle->seekToFileOffset(0);
    parser->setHandle(handle);
    parser->setName("fuzz.zip");
    readEntries(*parser);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StoData bytes(std::vector<uint8_t>(data, data + size));
    auto handle = StoMemoryHandle::memoryHandleForReadingData(bytes);
    try {
        tryParser<StoZipParser>(handle, bytes);
        tryParser<StoZipSFXParser>(handle, bytes);
    } catch (const StoException&) {
    }
    return 0;
}
