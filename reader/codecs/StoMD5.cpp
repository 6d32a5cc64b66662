// MD5 as published: four rounds of sixteen steps over little-endian message words.
#include "reader/codecs/StoMD5.h"

#include <bit>
#include <cstring>

namespace {

// floor(2^32 * |sin(i + 1)|) for i = 0..63.
constexpr uint32_t StepConstants[64]
    = {0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
        0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
        0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
        0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
        0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
        0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
        0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
        0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391};

// Rotation amounts: the row is the round, and the column is the step's position within each group
// of four.
constexpr int Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void compress(MD5Context* context, const uint8_t* data)
{
    uint32_t* x = context->block;
    for (int i = 0; i < 16; i++) {
        const uint8_t* p = data + 4 * i;
        // Message words are little-endian.
        x[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    uint32_t a = context->a, b = context->b, c = context->c, d = context->d;
    // Each step puts its result in b and moves the other registers along: a takes d, d takes c, c
    // takes b.
    auto step = [&](int i, uint32_t f, int word) {
        uint32_t sum = b + std::rotl(a + f + StepConstants[i] + x[word], Shifts[i / 16][i & 3]);
        a = d;
        d = c;
        c = b;
        b = sum;
    };
    for (int i = 0; i < 16; i++)
        step(i, d ^ (b & (c ^ d)), i);
    for (int i = 16; i < 32; i++)
        step(i, c ^ (d & (b ^ c)), (5 * i + 1) & 15);
    for (int i = 32; i < 48; i++)
        step(i, b ^ c ^ d, (3 * i + 5) & 15);
    for (int i = 48; i < 64; i++)
        step(i, c ^ (b | ~d), (7 * i) & 15);
    context->a += a;
    context->b += b;
    context->c += c;
    context->d += d;
}

void storeLE32(uint8_t* p, uint32_t w)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(w >> (8 * i));
}

} // namespace

void MD5Begin(MD5Context* context)
{
    context->a = 0x67452301;
    context->b = 0xEFCDAB89;
    context->c = 0x98BADCFE;
    context->d = 0x10325476;
    context->lo = 0;
    context->hi = 0;
}

void MD5AddData(MD5Context* context, const void* data, size_t length)
{
    if (length == 0) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Uses the byte count before this call, taken mod 64, as the number of bytes waiting in
    // buffer.
    uint32_t buffered = context->lo & 63;
    uint32_t lo = context->lo;
    context->lo = (lo + static_cast<uint32_t>(length)) & 0x1FFFFFFF;
    // A wrap of the 29-bit lo carries into hi. For example, lo 0x1FFFFFF0 plus 0x20 bytes gives lo
    // 0x10 and adds 1 to hi.
    context->hi += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29) + (context->lo < lo ? 1 : 0);
    if (buffered) {
        size_t take = 64 - buffered;
        if (length < take) {
            std::memcpy(context->buffer + buffered, bytes, length);
            return;
        }
        std::memcpy(context->buffer + buffered, bytes, take);
        compress(context, context->buffer);
        bytes += take;
        length -= take;
    }
    // Whole blocks are compressed straight from the caller's data, without copying.
    for (; length >= 64; bytes += 64, length -= 64)
        compress(context, bytes);
    if (length) std::memcpy(context->buffer, bytes, length);
}

void MD5Finish(uint8_t* digest, MD5Context* context)
{
    uint32_t buffered = context->lo & 63;
    // Since buffered is at most 63, there is always room for the 0x80 byte.
    context->buffer[buffered++] = 0x80;
    // With 56 bytes buffered, the 0x80 byte makes 57, so the length needs a second, zero-filled
    // block.
    if (buffered > 56) {
        std::memset(context->buffer + buffered, 0, 64 - buffered);
        compress(context, context->buffer);
        buffered = 0;
    }
    std::memset(context->buffer + buffered, 0, 56 - buffered);
    // lo << 3 is the low 32 bits of the bit count, and hi is its high 32 bits.
    storeLE32(context->buffer + 56, context->lo << 3);
    storeLE32(context->buffer + 60, context->hi);
    compress(context, context->buffer);
    storeLE32(digest, context->a);
    storeLE32(digest + 4, context->b);
    storeLE32(digest + 8, context->c);
    storeLE32(digest + 12, context->d);
    std::memset(context, 0, sizeof(*context));
}
