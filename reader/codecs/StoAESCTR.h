// AES counter mode with a 64-bit little-endian block counter that is incremented before each
// block (bytes 8-15 of the counter block untouched), as the zip AES encryption uses it.
// The keystream runs on the CPU's AES instructions where present, else on the table cipher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reader/codecs/StoAES.h"

// XORs the keystream of `blocks` whole 16-byte blocks into `data`, advancing `counter`.
// The context must hold an encryption key schedule.
using AESCTRXorFunction = void (*)(uint8_t* data, size_t blocks, uint8_t* counter, const AESContext* context);

void AESCTRXorBlocksSoftware(uint8_t* data, size_t blocks, uint8_t* counter, const AESContext* context);
// Only callable when AESCTRHardwareAvailable() is true.
void AESCTRXorBlocksHardware(uint8_t* data, size_t blocks, uint8_t* counter, const AESContext* context);
bool AESCTRHardwareAvailable();

// The fastest of the two for this machine, chosen once.
AESCTRXorFunction AESCTRXorBlocksFunction();

// Increments the counter and encrypts it into `keystream` (one block, for partial blocks).
void AESCTRNextKeystreamBlock(uint8_t* keystream, uint8_t* counter, const AESContext* context);
