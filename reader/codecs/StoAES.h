// AES block cipher (128, 192 and 256-bit keys) for the zip, 7z, RAR and document decryption
// streams: key expansion, single blocks in either direction and CBC decryption.
#pragma once

#include <cstdint>

// The expanded key of one direction. `inf[0]` is 16 x the number of rounds and is zero until
// a key has been expanded, so block calls on a fresh context refuse to run.
struct AESContext {
    uint32_t ks[60];
    uint8_t inf[4];
};

// Sizes are accepted in bytes (16, 24, 32) or bits (128, 192, 256). Returns 0, or 1 for any
// other size, in which case the context is left untouched.
int AESKeyExpansionEnc(const uint8_t* key, int keySize, AESContext* context);
int AESKeyExpansionDec(const uint8_t* key, int keySize, AESContext* context);

void AESKeyExpansionEnc128(const uint8_t* key, AESContext* context);
void AESKeyExpansionEnc192(const uint8_t* key, AESContext* context);
void AESKeyExpansionEnc256(const uint8_t* key, AESContext* context);
// Decryption schedules hold the round keys of the equivalent inverse cipher.
void AESKeyExpansionDec128(const uint8_t* key, AESContext* context);
void AESKeyExpansionDec192(const uint8_t* key, AESContext* context);
void AESKeyExpansionDec256(const uint8_t* key, AESContext* context);

// One 16-byte block; input and output may be the same buffer. Returns 1 on a context
// without a key.
int AESCipherBlock(const uint8_t* input, uint8_t* output, const AESContext* context);
int AESInvCipherBlock(const uint8_t* input, uint8_t* output, const AESContext* context);

// CBC decryption of a whole number of blocks, in place if wanted. `iv` is updated so that
// consecutive calls continue one chain. A length that is not a multiple of 16 returns 1.
int AESInvCipherCBC(
    const uint8_t* input, uint8_t* output, int64_t length, uint8_t* iv, const AESContext* context);
