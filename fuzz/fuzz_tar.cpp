// The tar, cpio, ar and RPM parsers over fuzzer data: recognise, parse, and read every entry to
// its end through a memory handle. Any StoException is a clean failure. The first byte picks
// the parser, so each one gets the whole input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"
#include "reader/formats/mainstream/StoArParser.h"
#include "reader/formats/mainstream/StoCpioParser.h"
#include "reader/formats/mainstream/StoRPMParser.h"
#include "reader/formats/mainstream/StoTarParser.h"

namespace {

template<class Parser>
void parseAndRead(const std::shared_ptr<StoHandle>& handle, const StoData& bytes, const char* name)
{
    if (!Parser::recognizeFileWithHandle(handle, bytes, name)) return;
    auto parser = std::make_shared<Parser>();
    parser->setHandle(handle);
    parser->setName(name);
    handle->seekToFileOffset(0);
    fuzzParseAndReadEntries(*parser);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    StoData bytes(data + 1, size - 1);
    auto handle = StoMemoryHandle::memoryHandleForReadingData(bytes);
    switch (data[0] & 3) {
    case 0:
        parseAndRead<StoTarParser>(handle, bytes, "fuzz.tar");
        break;
    case 1:
        parseAndRead<StoCpioParser>(handle, bytes, "fuzz.cpio");
        break;
    case 2:
        parseAndRead<StoArParser>(handle, bytes, "fuzz.a");
        break;
    default:
        parseAndRead<StoRPMParser>(handle, bytes, "fuzz.rpm");
        break;
    }
    return 0;
}
