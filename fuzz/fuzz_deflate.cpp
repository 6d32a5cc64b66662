// Our inflater (all variants) and the zlib, bzip2 and NSIS bzip2 handles over fuzzer data.
// The first byte picks the decoder; the rest is its input. Any StoException is a clean failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "reader/codecs/StoBzip2Handle.h"
#include "reader/codecs/StoDeflateHandle.h"
#include "reader/codecs/StoNSISBzip2Handle.h"
#include "reader/codecs/StoZlibHandle.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"

namespace {

std::shared_ptr<StoHandle> decoderFor(uint8_t choice, std::shared_ptr<StoHandle> input)
{
    switch (choice % 8) {
    case 0:
    case 1:
    case 2:
    case 3:
        return std::make_shared<StoDeflateHandle>(input, StoUnknownSize, choice % 8);
    case 4:
        return StoZlibHandle::deflateHandleWithHandle(input);
    case 5:
        return StoZlibHandle::zlibHandleWithHandle(input);
    case 6:
        return StoBzip2Handle::bzip2HandleWithHandle(input);
    default:
        return std::make_shared<StoNSISBzip2Handle>(input, StoUnknownSize, (choice & 8) != 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    auto input = StoMemoryHandle::memoryHandleForReadingBuffer(data + 1, static_cast<uint32_t>(size - 1));
    try {
        auto decoder = decoderFor(data[0], input);
        int64_t total = fuzzReadToEnd(*decoder);
        // A backward seek restarts the decoder and must reproduce a readable stream.
        if (total > 0) decoder->seekToFileOffset(total / 2);
    } catch (const StoException&) {
    }
    return 0;
}
