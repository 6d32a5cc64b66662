// The gzip (plain and self-extracting), bzip2 and compress parsers over fuzzer data: recognise,
// parse, and read every entry to its end through a memory handle. Any StoException is a clean failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"
#include "reader/formats/mainstream/StoBzip2Parser.h"
#include "reader/formats/mainstream/StoCompressParser.h"
#include "reader/formats/mainstream/StoGzipParser.h"

namespace {

struct Entries : StoArchiveParserDelegate {
    std::vector<std::shared_ptr<StoDict>> list;
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override
    {
        list.push_back(dict);
    }
};

template<class Parser>
std::shared_ptr<StoArchiveParser> recognized(const std::shared_ptr<StoHandle>& handle, const StoData& bytes)
{
    StoDict properties;
    bool yes;
    if constexpr (requires { Parser::recognizeFileWithHandle(handle, bytes, "", properties); })
        yes = Parser::recognizeFileWithHandle(handle, bytes, "fuzz.tgz", properties);
    else
        yes = Parser::recognizeFileWithHandle(handle, bytes, "fuzz.tgz");
    if (!yes) return nullptr;
    auto parser = std::make_shared<Parser>();
    parser->setHandle(handle);
    parser->setName("fuzz.tgz");
    parser->addPropertiesFromDictionary(properties);
    return parser;
}

void readEntries(StoArchiveParser& parser)
{
    Entries entries;
    parser.setDelegate(&entries);
    parser.parse();
    std::vector<uint8_t> buffer(65536);
    for (const auto& entry : entries.list) {
        auto handle = parser.handleForEntryWithDictionary(*entry, true);
        if (!handle) continue;
        // Bounded output: a tiny stream may legally expand a lot.
        int64_t total = 0;
        while (total < (32 << 20)) {
            int32_t got = handle->readAtMost(static_cast<int32_t>(buffer.size()), buffer.data());
            if (got == 0) break;
            total += got;
        }
        handle->hasChecksum();
        handle->isChecksumCorrect();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StoData bytes(data, size);
    auto handle = StoMemoryHandle::memoryHandleForReadingData(bytes);
    using Recognizer
        = std::shared_ptr<StoArchiveParser> (*)(const std::shared_ptr<StoHandle>&, const StoData&);
    const Recognizer recognizers[] = {recognized<StoGzipParser>, recognized<StoBzip2Parser>,
        recognized<StoCompressParser>, recognized<StoGzipSFXParser>};
    for (Recognizer recognize : recognizers) {
        try {
            handle->seekToFileOffset(0);
            auto parser = recognize(handle, bytes);
            if (!parser) continue;
            handle->seekToFileOffset(0);
            readEntries(*parser);
        } catch (const StoException&) {
        }
    }
    return 0;
}
