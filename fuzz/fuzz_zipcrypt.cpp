// Both zip decryption streams over fuzzer data. Byte 0 picks the stream (and AES strength),
// byte 1 is the password (empty when 0) and the traditional test byte; the rest is the stored
// entry. The whole stream is read in uneven pieces, the checksum asked, then read again from
// a seek back. Any StoException is a clean failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "reader/codecs/StoWinZipAESHandle.h"
#include "reader/codecs/StoZipCryptHandle.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"

namespace {

std::shared_ptr<StoHandle> decrypterFor(const uint8_t* data, size_t size)
{
    auto input = StoMemoryHandle::memoryHandleForReadingBuffer(data + 2, static_cast<uint32_t>(size - 2));
    StoData password = data[1] ? StoData(data + 1, 1) : StoData();
    // Some stored sizes lie about the input: longer, shorter or unknown.
    int64_t stored = static_cast<int64_t>(size - 2);
    if (data[0] & 0x10) stored += 40;
    if (data[0] & 0x20) stored /= 2;
    if (data[0] & 0x40) stored = StoUnknownSize;
    int kind = data[0] % 4;
    if (kind == 0) return std::make_shared<StoZipCryptHandle>(input, stored, password, data[1]);
    return std::make_shared<StoWinZipAESHandle>(input, stored, password, 8 * kind + 8);
}

void readAll(StoHandle& handle, std::vector<uint8_t>& buffer)
{
    int32_t piece = 1;
    while (handle.readAtMost(piece, buffer.data()) > 0)
        piece = piece * 3 % static_cast<int32_t>(buffer.size()) + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    std::vector<uint8_t> buffer(4096);
    try {
        auto handle = decrypterFor(data, size);
        readAll(*handle, buffer);
        handle->isChecksumCorrect();
        handle->seekToFileOffset(0);
        readAll(*handle, buffer);
        handle->isChecksumCorrect();
    } catch (const StoException&) {
    }
    return 0;
}
