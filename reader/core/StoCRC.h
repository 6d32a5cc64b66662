// Table-driven CRCs, least significant bit first. The functions take and return the raw
// register: callers pass the initial value and apply the final XOR themselves.
#pragma once

#include <array>
#include <cstdint>

using StoCRCTable32 = std::array<uint32_t, 256>;
using StoCRCTable64 = std::array<uint64_t, 256>;

namespace StoCRCDetail {

template<class T> constexpr std::array<T, 256> reflectedTable(T polynomial)
{
    std::array<T, 256> table {};
    for (unsigned i = 0; i < 256; i++) {
        T c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
        table[i] = c;
    }
    return table;
}

// The most-significant-bit-first table with each entry's two bytes swapped, so that the
// least-significant-bit-first step computes that CRC in a byte-swapped register.
constexpr StoCRCTable32 swappedForwardTable16(uint32_t polynomial)
{
    StoCRCTable32 table {};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 8;
        for (int k = 0; k < 8; k++)
            c = (c & 0x8000) ? (c << 1) ^ polynomial : c << 1;
        table[i] = ((c & 0xFF) << 8) | ((c >> 8) & 0xFF);
    }
    return table;
}

} // namespace StoCRCDetail

inline constexpr StoCRCTable32 StoIEEECRC32Table = StoCRCDetail::reflectedTable<uint32_t>(0xEDB88320);
inline constexpr StoCRCTable32 StoIBMCRC16Table = StoCRCDetail::reflectedTable<uint32_t>(0xA001);
inline constexpr StoCRCTable32 StoCCITTCRC16Table = StoCRCDetail::swappedForwardTable16(0x1021);
inline constexpr StoCRCTable64 StoCRC64Table = StoCRCDetail::reflectedTable<uint64_t>(0xC96C5795D7870F42);

static_assert(StoIEEECRC32Table[1] == 0x77073096);
static_assert(StoIBMCRC16Table[1] == 0xC0C1);
static_assert(StoCCITTCRC16Table[1] == 0x2110);
static_assert(StoCRC64Table[1] == 0xB32E4CBE03A75F6F);

inline uint32_t StoCRCStepByte(uint32_t crc, uint8_t byte, const StoCRCTable32& table)
{
    return table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

// A negative length counts as none.
uint32_t StoCRCOfBytes(uint32_t crc, const uint8_t* bytes, int32_t length, const StoCRCTable32& table);
uint64_t StoCRC64OfBytes(uint64_t crc, const uint8_t* bytes, int32_t length, const StoCRCTable64& table);

inline int StoSwapBytes16(int value)
{
    return ((value & 0xFF) << 8) | ((value >> 8) & 0xFF);
}
