// The hardware path pipelines eight blocks through the AES rounds so that the instruction
// latency is hidden; the round keys are the table cipher's own schedule, whose little-endian
// column words are already the byte order the instructions want.
#include "reader/codecs/StoAESCTR.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <smmintrin.h>
#include <wmmintrin.h>
#define STO_AESCTR_X86 1
#endif

namespace {

// Reads bytes 0–7 as a little-endian integer, so 01 00 00 00 00 00 00 00 gives 1; bytes 8–15 are
// not read.
uint64_t loadCounter(const uint8_t* counter)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | counter[i];
    return value;
}

// Writes only bytes 0–7, so an increment past 2^64−1 wraps to 0 without carrying into byte 8.
void storeCounter(uint8_t* counter, uint64_t value)
{
    for (int i = 0; i < 8; i++, value >>= 8)
        counter[i] = static_cast<uint8_t>(value);
}

// Going through memcpy lets data and keystream have any alignment.
void xorBlock(uint8_t* data, const uint8_t* keystream)
{
    uint64_t d[2], k[2];
    std::memcpy(d, data, 16);
    std::memcpy(k, keystream, 16);
    d[0] ^= k[0];
    d[1] ^= k[1];
    std::memcpy(data, d, 16);
}

} // namespace

void AESCTRNextKeystreamBlock(uint8_t* keystream, uint8_t* counter, const AESContext* context)
{
    // The counter is incremented before it is encrypted, so a stored counter of 0 yields the
    // keystream of block 1.
    storeCounter(counter, loadCounter(counter) + 1);
    AESCipherBlock(counter, keystream, context);
}

void AESCTRXorBlocksSoftware(uint8_t* data, size_t blocks, uint8_t* counter, const AESContext* context)
{
    uint8_t keystream[16];
    for (size_t i = 0; i < blocks; i++, data += 16) {
        AESCTRNextKeystreamBlock(keystream, counter, context);
        xorBlock(data, keystream);
    }
}

#ifdef STO_AESCTR_X86

namespace {

// Each batch encrypts eight counter blocks even when fewer remain; only the first n are XORed into
// data.
constexpr int Lanes = 8;

struct RoundKeys {
    __m128i k[15];
    int rounds;
};

// Loads rounds + 1 keys; a context with zero rounds loads only key 0, and the caller then returns
// without using it.
__attribute__((target("aes,sse4.1"))) RoundKeys loadRoundKeys(const AESContext* context)
{
    RoundKeys keys;
    keys.rounds = context->inf[0] / 16;
    for (int r = 0; r <= keys.rounds; r++)
        keys.k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(context->ks + 4 * r));
    return keys;
}

// Rounds as a template argument so that the round loops unroll with the keys in registers.
template<int Rounds>
__attribute__((target("aes,sse4.1"))) void xorBlocks(
    uint8_t* data, size_t blocks, uint64_t& value, uint64_t high, const RoundKeys& keys)
{
    for (; blocks > 0; data += 16 * Lanes) {
        int n = blocks < Lanes ? static_cast<int>(blocks) : Lanes;
        __m128i b[Lanes];
        for (int i = 0; i < Lanes; i++)
            b[i] = _mm_xor_si128(
                _mm_set_epi64x(static_cast<int64_t>(high), static_cast<int64_t>(value + 1 + i)), keys.k[0]);
        // Rounds 1 to Nr−1 use AESENC; the last uses AESENCLAST, which leaves out MixColumns.
        for (int r = 1; r < Rounds; r++) {
            for (int i = 0; i < Lanes; i++)
                b[i] = _mm_aesenc_si128(b[i], keys.k[r]);
        }
        for (int i = 0; i < n; i++) {
            __m128i* p = reinterpret_cast<__m128i*>(data + 16 * i);
            __m128i ks = _mm_aesenclast_si128(b[i], keys.k[Rounds]);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), ks));
        }
        // value ends as the last counter used, which is what the software path leaves in bytes
        // 0–7.
        value += static_cast<uint64_t>(n);
        blocks -= static_cast<size_t>(n);
    }
}

} // namespace

__attribute__((target("aes,sse4.1"))) void AESCTRXorBlocksHardware(
    uint8_t* data, size_t blocks, uint8_t* counter, const AESContext* context)
{
    RoundKeys keys = loadRoundKeys(context);
    uint64_t value = loadCounter(counter);
    uint64_t high;
    // high is copied raw; _mm_set_epi64x puts it back into bytes 8–15 on this little-endian
    // target.
    std::memcpy(&high, counter + 8, 8);
    switch (keys.rounds) {
    case 10:
        xorBlocks<10>(data, blocks, value, high, keys);
        break;
    case 12:
        xorBlocks<12>(data, blocks, value, high, keys);
        break;
    case 14:
        xorBlocks<14>(data, blocks, value, high, keys);
        break;
    default:
        return; // no key schedule: the table cipher refuses such a context too
    }
    storeCounter(counter, value);
}

bool AESCTRHardwareAvailable()
{
    // Checked at run time because these functions are built for AES through target attributes even
    // when the build's baseline CPU lacks the instructions.
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

#else

void AESCTRXorBlocksHardware(uint8_t* data, size_t blocks, uint8_t* counter, const AESContext* context)
{
    AESCTRXorBlocksSoftware(data, blocks, counter, context);
}

bool AESCTRHardwareAvailable()
{
    return false;
}

#endif

AESCTRXorFunction AESCTRXorBlocksFunction()
{
    // A function-local static is initialised once, even when first calls come in at the same time.
    static const AESCTRXorFunction chosen
        = AESCTRHardwareAvailable() ? AESCTRXorBlocksHardware : AESCTRXorBlocksSoftware;
    return chosen;
}
