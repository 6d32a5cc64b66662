// The zip parser and its self-extracting variants over fuzzer data: recognise, parse, and read
// every entry to its end through a memory handle. Any StoException is a clean failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"
#include "reader/formats/mainstream/StoZipParser.h"
#include "reader/formats/mainstream/StoZipVariantParsers.h"

namespace {

template<class Parser> void tryParser(const std::shared_ptr<StoHandle>& handle, const StoData& bytes)
{
    if (!Parser::recognizeFileWithHandle(handle, bytes, "fuzz.zip")) return;
    auto parser = std::make_shared<Parser>();
    handle->seekToFileOffset(0);
    parser->setHandle(handle);
    parser->setName("fuzz.zip");
    parser->setPassword(std::string("password"));
    fuzzParseAndReadEntries(*parser);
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
