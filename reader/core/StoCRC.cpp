#include "reader/core/StoCRC.h"

#include <lzma.h>
#include <zlib.h>

// zlib and liblzma compute the two common CRCs much faster than a byte table; both take
// and return the conditioned value, so the register is inverted on the way in and out.

uint32_t StoCRCOfBytes(uint32_t crc, const uint8_t* bytes, int32_t length, const StoCRCTable32& table)
{
    if (length <= 0) return crc;
    if (&table == &StoIEEECRC32Table)
        return ~static_cast<uint32_t>(
            crc32_z(static_cast<uLong>(~crc), bytes, static_cast<z_size_t>(length)));
    for (int32_t i = 0; i < length; i++)
        crc = StoCRCStepByte(crc, bytes[i], table);
    return crc;
}

uint64_t StoCRC64OfBytes(uint64_t crc, const uint8_t* bytes, int32_t length, const StoCRCTable64& table)
{
    if (length <= 0) return crc;
    if (&table == &StoCRC64Table) return ~lzma_crc64(bytes, static_cast<size_t>(length), ~crc);
    for (int32_t i = 0; i < length; i++)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}
