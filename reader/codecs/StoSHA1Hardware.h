// SHA-1 block compression on the CPU's SHA instructions, for the bulk HMAC of zip AES data;
// same state words and results as SHA1_CompressBlock.
#pragma once

#include <cstddef>
#include <cstdint>

bool SHA1HardwareAvailable();
// Compresses `count` consecutive 64-byte blocks into the five state words. Only callable
// when SHA1HardwareAvailable() is true.
void SHA1CompressBlocksHardware(uint32_t* state, const uint8_t* blocks, size_t count);
