// SHA-1 and SHA-256 over one caller-owned context, plus the SHA-1 feed of the RAR 3 key
// derivation, which also rewrites the caller's data the way the archiver's own code did.
#pragma once

#include <cstddef>
#include <cstdint>

// One context type serves both hashes. `bitcount` counts message bits; the bytes waiting
// in `buffer` are (bitcount / 8) mod 64 (mod 128 for the 512-bit layout, which is unused).
union SHA_CTX {
    struct {
        uint32_t state[5];
        uint64_t bitcount;
        uint8_t buffer[64];
    } s1;
    struct {
        uint32_t state[8];
        uint64_t bitcount;
        uint8_t buffer[64];
    } s256;
    struct {
        uint64_t state[8];
        uint64_t bitcount[2];
        uint8_t buffer[128];
    } s512;
};

inline constexpr int SHA1_DIGEST_LENGTH = 20;
inline constexpr int SHA256_DIGEST_LENGTH = 32;
inline constexpr int SHA_BLOCK_LENGTH = 64;

// A null context, or null data with a non-zero length, is a programming error and aborts.
void SHA1_Init(SHA_CTX* context);
void SHA1_Update(SHA_CTX* context, const uint8_t* data, size_t length);
// Writes the big-endian digest when `digest` is not null; always wipes the context.
void SHA1_Final(uint8_t* digest, SHA_CTX* context);
void SHA1_CompressBlock(uint32_t* state, const uint8_t* block);

void SHA256_Start(SHA_CTX* context);
void SHA256_Internal_Init(SHA_CTX* context, const uint32_t* initialHash);
void SHA256_Update(SHA_CTX* context, const uint8_t* data, size_t length);
void SHA256_PadFinal(SHA_CTX* context);
void SHA256_Final(uint8_t* digest, SHA_CTX* context);
void SHA256_CompressBlock(uint32_t* state, const uint8_t* block);

// With `broken` set and more input than fills the pending block, every whole 64-byte block
// after the first partial one is rewritten in place once hashed (see RARSHA1CompressBlock).
// The digest is always the standard one.
void RARSHA1Update(SHA_CTX* context, uint8_t* data, size_t length, int broken);
// Replaces the block by the last sixteen words of its SHA-1 message expansion, little-endian.
void RARSHA1CompressBlock(uint8_t* block);
