// MD5 message digest for the MD5 checksum stream, StuffIt 5 and the document reader.
#pragma once

#include <cstddef>
#include <cstdint>

// `lo` holds the low 29 bits of the byte count and `hi` the rest, so hi:lo shifted by three
// is the 64-bit bit count of the padding. `block` is scratch for the decoded message words.
struct MD5Context {
    uint32_t lo, hi;
    uint32_t a, b, c, d;
    uint8_t buffer[64];
    uint32_t block[16];
};

inline constexpr int MD5_DIGEST_LENGTH = 16;

void MD5Begin(MD5Context* context);
void MD5AddData(MD5Context* context, const void* data, size_t length);
// Writes the 16-byte digest and wipes the context.
void MD5Finish(uint8_t* digest, MD5Context* context);
