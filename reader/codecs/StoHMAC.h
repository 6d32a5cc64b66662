// HMAC-SHA1, fed in steps so that a key can arrive in pieces, and the PBKDF2 key derivation
// built on it (WinZip AES derives its keys with 1000 iterations per entry).
#pragma once

#include <cstddef>
#include <cstdint>

#include "reader/codecs/StoSHA.h"

struct HMAC_SHA1_CTX {
    uint8_t ipad[64];
    uint8_t opad[64];
    SHA_CTX shactx;
    uint8_t key[64];
    uint32_t keylen;
    uint32_t hashkey; // non-zero once the key outgrew 64 bytes and is being hashed in shactx
};

void HMACSHA1Reset(HMAC_SHA1_CTX* context);
// Key pieces accumulate; past 64 bytes in total the key becomes the SHA-1 of all pieces.
void HMACSHA1AddKey(HMAC_SHA1_CTX* context, const uint8_t* key, size_t length);
void HMACSHA1EndKey(HMAC_SHA1_CTX* context);
void HMACSHA1StartData(HMAC_SHA1_CTX* context);
void HMACSHA1AddData(HMAC_SHA1_CTX* context, const uint8_t* data, size_t length);
void HMACSHA1Finish(uint8_t* result, HMAC_SHA1_CTX* context);

// PBKDF2 with HMAC-SHA1: fills `output` with `outputLength` derived bytes. An iteration
// count of 0 is taken as 1.
void PBKDF2HMACSHA1(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
    uint32_t iterations, uint8_t* output, size_t outputLength);
