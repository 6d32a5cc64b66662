// DES block ciphers: the standard cipher for the PackIt stream and the StuffIt variant, which
// has its own key schedule and skips the initial and final permutations.
#pragma once

#include <cstdint>

// One round's 48-bit subkey as eight 6-bit groups, one per S-box: groups 1-4 in the bytes of
// `h` and 5-8 in those of `l`, first group in the top byte.
struct DES_key_stage {
    uint32_t h;
    uint32_t l;
};

struct DES_key_schedule {
    DES_key_stage KS[16];
};

// The two subkey words of each round, in the rotated bit-reversed layout of the StuffIt cipher.
struct StuffItDESKeySchedule {
    uint32_t subkeys[16][2];
};

void DESKeyScheduleSetup(const uint8_t* key, DES_key_schedule* schedule);
// Transforms 8 bytes in place; `decrypt` 1 runs the subkeys in reverse order.
void DESCryptBlock(uint8_t* block, int decrypt, const DES_key_schedule* schedule);

void StuffItDESKeySetup(const uint8_t* key, StuffItDESKeySchedule* schedule);
// Transforms 8 bytes in place; `encrypt` 1 encrypts, 0 decrypts.
void StuffItDESCryptBlock(uint8_t* block, const StuffItDESKeySchedule* schedule, int encrypt);
