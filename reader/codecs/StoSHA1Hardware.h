// SHA-1 block compression on the CPU's SHA instructions, for the bulk HMAC of zip AES data;
// same state words and results as SHA1_CompressBlock.
#pragma once

#include <cstddef>
#include <cstdint>

bool SHA1HardwareAvailable();
// Compresses `count` consecutive 64-byte blocks into the five state words. Only callable
// when SHA1HardwareAvailable() is true.
void SHA1CompressBlocksHardware(uint32_t* state, const uint8_t* blocks, size_t count);
// Runs `count` PBKDF2-HMAC-SHA1 iterations for one or two output blocks (`lanes`): `inner` and
// `outer` are the states after the two padded key blocks, `u` each block's last digest and `t`
// its running exclusive or, all as state words; `u` and `t` are updated. Only callable when
// SHA1HardwareAvailable() is true.
void SHA1PBKDF2IterationsHardware(const uint32_t* inner, const uint32_t* outer, uint32_t (*u)[5],
    uint32_t (*t)[5], int lanes, uint32_t count);
