// The gzip (plain and self-extracting), bzip2 and compress parsers over fuzzer data: recognise,
// parse, and read every entry to its end through a memory handle. Any StoException is a clean failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"
#include "reader/formats/mainstream/StoBzip2Parser.h"
#include "reader/formats/mainstream/StoCompressParser.h"
#include "reader/formats/mainstream/StoGzipParser.h"

namespace {

// Asks the parser whether the bytes are its format and, if so, returns a new parser set up on the
// same handle with the name and any properties recognition found; otherwise nullptr.
template<class Parser>
std::shared_ptr<StoArchiveParser> recognized(const std::shared_ptr<StoHandle>& handle, const StoData& bytes)
{
    StoDict properties;
    bool yes;
    // The requires-expression picks the recogniser that also fills a property dictionary where the
    // parser has one; for the rest, properties stays empty.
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
        // Each attempt has its own try, so one parser throwing does not skip the later ones.
        try {
            // All recognisers share one handle, so each starts from offset zero whatever the
            // previous attempt read, and the second seek undoes what recognition itself read.
            handle->seekToFileOffset(0);
            auto parser = recognize(handle, bytes);
            if (!parser) continue;
            handle->seekToFileOffset(0);
            fuzzParseAndReadEntries(*parser);
        } catch (const StoException&) {
        }
    }
    return 0;
}
