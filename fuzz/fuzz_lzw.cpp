// The LZW-family decoders (compress, Shrink, Zoo, PDF LZW) and Implode over fuzzer data. The
// first byte picks the decoder and its parameters; the rest is its input. Any StoException is a
// clean failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "reader/codecs/LZWHandle.h"
#include "reader/codecs/StoCompressHandle.h"
#include "reader/codecs/StoZipImplodeHandle.h"
#include "reader/codecs/StoZipShrinkHandle.h"
#include "reader/codecs/StoZooMethod1Handle.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"

namespace {

std::shared_ptr<StoHandle> decoderFor(uint8_t choice, std::shared_ptr<StoHandle> input)
{
    switch (choice % 6) {
    case 0:
        // Widths 8..23 with and without block mode, so that bad widths are tried too.
        return std::make_shared<StoCompressHandle>(input, ((choice >> 3) & 0x0F) + 8 | (choice & 0x80));
    case 1:
        return std::make_shared<StoZipShrinkHandle>(input, StoUnknownSize);
    case 2:
        return std::make_shared<StoZooMethod1Handle>(input, StoUnknownSize);
    case 3:
        return std::make_shared<LZWHandle>(input, (choice & 8) != 0);
    default:
        return std::make_shared<StoZipImplodeHandle>(
            input, StoUnknownSize, (choice & 8) != 0, (choice & 16) != 0);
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
