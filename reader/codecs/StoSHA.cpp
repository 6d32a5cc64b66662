// SHA-1 and SHA-256. Message words are expanded in a 16-word ring rather than a full
// schedule array, which keeps the working set in registers for PBKDF2's many small hashes.
#include "reader/codecs/StoSHA.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const ContextCheck = "context != (SHA_CTX*)0";
const char* const ContextAndDataCheck = "context != (SHA_CTX*)0 && data != (uint8_t*)0";

// Misuse is a bug in the caller, never a property of the input, so it stops the process.
void shaAssert(bool ok, const char* function, const char* condition)
{
    if (ok) [[likely]]
        return;
    std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s.\n", condition, function, "sha.c");
    std::abort();
}

inline uint32_t loadBE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void storeBE32(uint8_t* p, uint32_t w)
{
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

inline void storeBE64(uint8_t* p, uint64_t w)
{
    storeBE32(p, static_cast<uint32_t>(w >> 32));
    storeBE32(p + 4, static_cast<uint32_t>(w));
}

// The shared Merkle-Damgard feed: fill the pending block, compress whole blocks straight
// from the input, keep the tail.
template<typename Compress>
void feed(uint32_t* state, uint64_t& bitcount, uint8_t* buffer, const uint8_t* data, size_t length,
    Compress compress)
{
    // Pending bytes are derived from the bit count modulo 64 bytes, so bitcount may only grow
    // after this read. Example: 60 pending and 10 new bytes take 4 to finish the block, compress
    // it and leave 6 in the buffer, matching 70 mod 64.
    size_t buffered = (bitcount >> 3) & 63;
    bitcount += static_cast<uint64_t>(length) << 3;
    if (buffered) {
        size_t take = 64 - buffered;
        if (length < take) {
            std::memcpy(buffer + buffered, data, length);
            return;
        }
        std::memcpy(buffer + buffered, data, take);
        compress(state, buffer);
        data += take;
        length -= take;
    }
    // Whole blocks are compressed directly from the input without copying.
    for (; length >= 64; data += 64, length -= 64)
        compress(state, data);
    if (length) std::memcpy(buffer, data, length);
}

// Appends 0x80, zeros and the big-endian bit count, compressing the last one or two blocks.
template<typename Compress> void pad(uint32_t* state, uint64_t bitcount, uint8_t* buffer, Compress compress)
{
    size_t buffered = (bitcount >> 3) & 63;
    buffer[buffered++] = 0x80;
    // The 8-byte length needs bytes 56..63, so when the 0x80 byte ends past byte 56 the block is
    // closed with zeros and a second block carries only zeros and the length: 60 pending bytes
    // need two compressions, 55 need one.
    if (buffered > 56) {
        std::memset(buffer + buffered, 0, 64 - buffered);
        compress(state, buffer);
        buffered = 0;
    }
    std::memset(buffer + buffered, 0, 56 - buffered);
    storeBE64(buffer + 56, bitcount);
    compress(state, buffer);
}

inline uint32_t expand(uint32_t* w, int t)
{
    // Computes W[t] = rotl(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16], 1); slot t & 15 still holds
    // W[t-16] before the store, so 16 slots carry the whole schedule.
    w[t & 15] = std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
    return w[t & 15];
}

void loadBlock(uint32_t* w, const uint8_t* block)
{
    for (int i = 0; i < 16; i++)
        w[i] = loadBE32(block + 4 * i);
}

// The standard SHA-256 initial hash value.
constexpr uint32_t SHA256Initial[8]
    = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr uint32_t SHA256Constants[64]
    = {0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
        0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
        0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
        0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
        0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
        0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
        0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
        0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

} // namespace

// ---- SHA-1 ----

void SHA1_CompressBlock(uint32_t* state, const uint8_t* block)
{
    uint32_t w[16];
    loadBlock(w, block);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    auto step = [&](uint32_t f, uint32_t k, uint32_t word) {
        uint32_t temp = std::rotl(a, 5) + f + e + k + word;
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    };
    // Rounds 0..15 use the loaded words directly, and later rounds expand in the ring. The round
    // function is choose for rounds 0..19, parity for 20..39 and 60..79, and majority for 40..59,
    // written as (b & c) | (d & (b | c)).
    for (int t = 0; t < 16; t++)
        step((b & c) | (~b & d), 0x5A827999, w[t]);
    for (int t = 16; t < 20; t++)
        step((b & c) | (~b & d), 0x5A827999, expand(w, t));
    for (int t = 20; t < 40; t++)
        step(b ^ c ^ d, 0x6ED9EBA1, expand(w, t));
    for (int t = 40; t < 60; t++)
        step((b & c) | (d & (b | c)), 0x8F1BBCDC, expand(w, t));
    for (int t = 60; t < 80; t++)
        step(b ^ c ^ d, 0xCA62C1D6, expand(w, t));
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void SHA1_Init(SHA_CTX* context)
{
    shaAssert(context != nullptr, "SHA1_Init", ContextCheck);
    static constexpr uint32_t initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::memcpy(context->s1.state, initial, sizeof(initial));
    context->s1.bitcount = 0;
    std::memset(context->s1.buffer, 0, sizeof(context->s1.buffer));
}

void SHA1_Update(SHA_CTX* context, const uint8_t* data, size_t length)
{
    // A zero length returns before the check, so a null data pointer, or even a null context,
    // passes when there is nothing to hash.
    if (length == 0) return;
    shaAssert(context != nullptr && data != nullptr, "SHA1_Update", ContextAndDataCheck);
    feed(context->s1.state, context->s1.bitcount, context->s1.buffer, data, length, SHA1_CompressBlock);
}

void SHA1_Final(uint8_t* digest, SHA_CTX* context)
{
    shaAssert(context != nullptr, "SHA1_Final", ContextCheck);
    // A null digest skips padding but still wipes the context; either way the context must be
    // initialized again before reuse.
    if (digest) {
        pad(context->s1.state, context->s1.bitcount, context->s1.buffer, SHA1_CompressBlock);
        for (int i = 0; i < 5; i++)
            storeBE32(digest + 4 * i, context->s1.state[i]);
    }
    std::memset(context, 0, sizeof(*context));
}

// ---- SHA-256 ----

void SHA256_CompressBlock(uint32_t* state, const uint8_t* block)
{
    uint32_t w[16];
    loadBlock(w, block);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; t++) {
        if (t >= 16) {
            uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
            uint32_t s0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
            uint32_t s1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
            // Slot t & 15 holds W[t-16] until this update, so adding sigma0 of W[t-15], W[t-7] and
            // sigma1 of W[t-2] leaves W[t] there.
            w[t & 15] += s0 + w[(t - 7) & 15] + s1;
        }
        uint32_t sum1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
        uint32_t temp1 = h + sum1 + ((e & f) ^ (~e & g)) + SHA256Constants[t] + w[t & 15];
        uint32_t sum0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
        uint32_t temp2 = sum0 + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + temp1;
        d = c;
        c = b;
        b = a;
        a = temp1 + temp2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void SHA256_Internal_Init(SHA_CTX* context, const uint32_t* initialHash)
{
    shaAssert(context != nullptr, "SHA256_Internal_Init", ContextCheck);
    // The caller supplies the eight initial state words; SHA256_Start passes the SHA-256 ones.
    std::memcpy(context->s256.state, initialHash, sizeof(context->s256.state));
    context->s256.bitcount = 0;
    std::memset(context->s256.buffer, 0, sizeof(context->s256.buffer));
}

void SHA256_Start(SHA_CTX* context)
{
    SHA256_Internal_Init(context, SHA256Initial);
}

void SHA256_Update(SHA_CTX* context, const uint8_t* data, size_t length)
{
    if (length == 0) return;
    shaAssert(context != nullptr && data != nullptr, "SHA256_Update", ContextAndDataCheck);
    feed(context->s256.state, context->s256.bitcount, context->s256.buffer, data, length,
        SHA256_CompressBlock);
}

void SHA256_PadFinal(SHA_CTX* context)
{
    // Pads and compresses with no null check, no digest output and no wipe, so afterwards state
    // holds the final hash words in host order.
    pad(context->s256.state, context->s256.bitcount, context->s256.buffer, SHA256_CompressBlock);
}

void SHA256_Final(uint8_t* digest, SHA_CTX* context)
{
    shaAssert(context != nullptr, "SHA256_Final", ContextCheck);
    if (digest) {
        SHA256_PadFinal(context);
        for (int i = 0; i < 8; i++)
            storeBE32(digest + 4 * i, context->s256.state[i]);
    }
    std::memset(context, 0, sizeof(*context));
}

// ---- RAR 3 variant ----

void RARSHA1CompressBlock(uint8_t* block)
{
    uint32_t w[16];
    loadBlock(w, block);
    // After these 64 steps the ring holds W[64..79] in slots 0..15, which are then written back
    // over the block, each word least significant byte first.
    for (int t = 16; t < 80; t++)
        expand(w, t);
    for (int k = 0; k < 16; k++) {
        for (int i = 0; i < 4; i++)
            block[4 * k + i] = static_cast<uint8_t>(w[k] >> (8 * i));
    }
}

void RARSHA1Update(SHA_CTX* context, uint8_t* data, size_t length, int broken)
{
    shaAssert(context != nullptr, "SHA1_Update", ContextCheck);
    // These are the bytes still needed to complete the pending block; with nothing pending, this
    // is a whole 64.
    size_t room = 64 - ((context->s1.bitcount >> 3) & 63);
    if (!broken || length <= room) {
        SHA1_Update(context, data, length);
        return;
    }
    SHA1_Update(context, data, room);
    size_t offset = room;
    // The pending block is already complete here, so each 64-byte update compresses straight from
    // data before the block is overwritten. The digest therefore covers the original bytes, and
    // the rewrite shows only in the caller's buffer. Bytes used to complete the first block, and
    // the tail under 64 bytes, stay unchanged.
    for (; length - offset >= 64; offset += 64) {
        SHA1_Update(context, data + offset, 64);
        RARSHA1CompressBlock(data + offset);
    }
    SHA1_Update(context, data + offset, length - offset);
}
