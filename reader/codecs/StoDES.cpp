// DES from the tables of FIPS 46-3. The bit permutations and the S-box/P combination are
// folded into look-up tables built once, on first use, from the standard tables below;
// bits are numbered from 1 at the most significant end, as the standard numbers them.
#include "reader/codecs/StoDES.h"

#include <bit>
#include <cstddef>

namespace {

// Each permutation table lists, for every output bit, the input bit it takes, counting from 1 at
// the most significant end. permute() reads them only during key setup and table building, never
// per block.
constexpr uint8_t InitialPermutation[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62,
    54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35,
    27, 19, 11, 3, 61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t Permutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10, 2, 8, 24,
    14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25};

constexpr uint8_t PermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51,
    43, 35, 27, 19, 11, 3, 60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61,
    53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4};

constexpr uint8_t PermutedChoice2[48]
    = {14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2, 41, 52, 31, 37,
        47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// How far the 28-bit C and D key halves rotate left before each of the 16 rounds.
constexpr uint8_t KeyShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Each S-box is four rows of 16 columns stored row after row, so an entry is read at 16 * row +
// column.
constexpr uint8_t SBoxes[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3,
        8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10,
        0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11,
        5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0,
        5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15,
        1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11,
        5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14,
        9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12,
        7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8,
        6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10,
        4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3,
        8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6,
        0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8,
        6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14,
        2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9,
        2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3,
        5, 6, 11},
};

// Output bit i of an outBits-wide result is input bit table[i] of an inBits-wide input.
uint64_t permute(uint64_t input, int inBits, const uint8_t* table, int outBits)
{
    uint64_t output = 0;
    // Costs one shift and mask per output bit. That is acceptable only because it runs for key
    // setup and table building.
    for (int i = 0; i < outBits; i++) {
        // table[i] of 1 with inBits 64 shifts by 63 and takes the most significant bit; table[i]
        // equal to inBits shifts by 0 and takes the least.
        uint64_t bit = (input >> (inBits - table[i])) & 1;
        output |= bit << (outBits - 1 - i);
    }
    return output;
}

uint32_t reverse32(uint32_t x)
{
    uint32_t r = 0;
    // Bits leave x lowest first and enter r from the bottom, so bit 0 of x ends as bit 31 of r.
    for (int i = 0; i < 32; i++, x >>= 1)
        r = (r << 1) | (x & 1);
    return r;
}

uint32_t reverse6(uint32_t x)
{
    uint32_t r = 0;
    // The same reversal over six bits: an index of 0b000011 becomes 0b110000.
    for (int i = 0; i < 6; i++, x >>= 1)
        r = (r << 1) | (x & 1);
    return r;
}

// 36 KiB in all, built once by desTables() and only read afterwards.
struct DESTables {
    // S-box j followed by P, indexed by the 6-bit group in standard bit order.
    uint32_t sp[8][64];
    // The same in the StuffIt layout: group bits least significant first, output rotated and
    // bit-reversed like the halves it is XORed into.
    uint32_t stuffItSP[8][64];
    // Initial and final permutations, one table per input byte.
    uint64_t initial[8][256];
    uint64_t final[8][256];
};

void buildSP(DESTables& t)
{
    for (int j = 0; j < 8; j++) {
        for (uint32_t v = 0; v < 64; v++) {
            // The row comes from the two outer bits of the group and the column from the middle
            // four. For v = 0b100011, row = 2 | 1 = 3 and column = 0b0001 = 1.
            uint32_t row = ((v >> 4) & 2) | (v & 1);
            uint32_t column = (v >> 1) & 15;
            // Box j's four output bits go to nibble j counted from the top, where P expects them.
            // P can then run on each box alone, and XORing the eight results equals P applied to
            // the whole S layer.
            uint32_t sOut = uint32_t(SBoxes[j][16 * row + column]) << (28 - 4 * j);
            t.sp[j][v] = static_cast<uint32_t>(permute(sOut, 32, Permutation, 32));
        }
        for (uint32_t index = 0; index < 64; index++) {
            // Entry index is read with its six bits reversed, and the output is bit-reversed and
            // rotated left by 3. This matches the layout that StuffItDESCryptBlock gives its
            // halves.
            t.stuffItSP[j][index] = std::rotl(reverse32(t.sp[j][reverse6(index)]), 3);
        }
    }
}

void buildPermutations(DESTables& t)
{
    uint8_t finalPermutation[64];
    for (int i = 0; i < 64; i++)
        finalPermutation[InitialPermutation[i] - 1] = static_cast<uint8_t>(i + 1);
    for (int byte = 0; byte < 8; byte++) {
        for (uint64_t value = 0; value < 256; value++) {
            // The byte is placed at its own position with all other bits zero, and that word is
            // permuted to give the byte's share of the result. A permutation only moves bits, so
            // ORing the eight shares equals permuting the whole word.
            uint64_t input = value << (56 - 8 * byte);
            t.initial[byte][value] = permute(input, 64, InitialPermutation, 64);
            t.final[byte][value] = permute(input, 64, finalPermutation, 64);
        }
    }
}

const DESTables& desTables()
{
    // A function-local static is initialised exactly once even when threads race to it.
    static const DESTables tables = [] {
        DESTables t;
        buildSP(t);
        buildPermutations(t);
        return t;
    }();
    return tables;
}

uint64_t applyByteTables(const uint64_t (&tables)[8][256], uint64_t x)
{
    uint64_t result = 0;
    // Byte 0 is the most significant, matching loadBE64.
    for (int byte = 0; byte < 8; byte++)
        result |= tables[byte][(x >> (56 - 8 * byte)) & 0xFF];
    return result;
}

uint32_t feistel(const DESTables& t, uint32_t r, const DES_key_stage& k)
{
    uint32_t f = 0;
    for (int j = 0; j < 4; j++) {
        // The DES expansion needs no table because a rotation brings each group's six bits to the
        // bottom. For j = 0, rotating right by 27 leaves standard bits 32 and 1 to 5 in the low
        // six bits, and the key's top byte supplies the matching subkey group.
        f ^= t.sp[j][(std::rotr(r, 27 - 4 * j) ^ (k.h >> (24 - 8 * j))) & 63];
        f ^= t.sp[j + 4][(std::rotr(r, 11 - 4 * j) ^ (k.l >> (24 - 8 * j))) & 63];
    }
    return f;
}

uint64_t loadBE64(const uint8_t* p)
{
    uint64_t x = 0;
    for (int i = 0; i < 8; i++)
        x = (x << 8) | p[i];
    return x;
}

void storeBE64(uint8_t* p, uint64_t x)
{
    for (int i = 7; i >= 0; i--, x >>= 8)
        p[i] = static_cast<uint8_t>(x);
}

uint32_t loadBE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void storeBE32(uint8_t* p, uint32_t x)
{
    for (int i = 3; i >= 0; i--, x >>= 8)
        p[i] = static_cast<uint8_t>(x);
}

int keyNibble(const uint8_t* key, int n)
{
    // The mask wraps negative and large indices into 0..15, so -3 reads nibble 13, the low nibble
    // of key[6]. Even n is the high nibble of its byte.
    n &= 15;
    return (n & 1) ? key[n / 2] & 15 : key[n / 2] >> 4;
}

uint32_t stuffItF(const DESTables& t, uint32_t x, const uint32_t* subkey)
{
    // The even S-boxes take six-bit groups at shifts 2, 10, 18 and 26 of x XOR the first subkey
    // word. The odd S-boxes take the same groups of x rotated right by 4, XOR the second word.
    uint32_t u = x ^ subkey[0];
    uint32_t v = std::rotr(x, 4) ^ subkey[1];
    const auto& sp = t.stuffItSP;
    return sp[0][(u >> 2) & 63] ^ sp[2][(u >> 10) & 63] ^ sp[4][(u >> 18) & 63] ^ sp[6][(u >> 26) & 63]
        ^ sp[1][(v >> 2) & 63] ^ sp[3][(v >> 10) & 63] ^ sp[5][(v >> 18) & 63] ^ sp[7][(v >> 26) & 63];
}

} // namespace

void DESKeyScheduleSetup(const uint8_t* key, DES_key_schedule* schedule)
{
    // Builds the shared tables now, so the first block does not pay for it.
    desTables();
    // PC1 keeps 56 of the 64 key bits; C is the upper 28 and D the lower 28.
    uint64_t cd = permute(loadBE64(key), 64, PermutedChoice1, 56);
    uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0xFFFFFFF);
    for (int round = 0; round < 16; round++) {
        int shift = KeyShifts[round];
        // Rotates left within 28 bits. With shift 2, the top two bits of C return at the bottom,
        // and the mask clears what moved above bit 27.
        c = ((c << shift) | (c >> (28 - shift))) & 0xFFFFFFF;
        d = ((d << shift) | (d >> (28 - shift))) & 0xFFFFFFF;
        uint64_t subkey = permute(uint64_t(c) << 28 | d, 56, PermutedChoice2, 48);
        uint32_t groups[8];
        for (int j = 0; j < 8; j++)
            groups[j] = (subkey >> (42 - 6 * j)) & 63;
        schedule->KS[round].h = groups[0] << 24 | groups[1] << 16 | groups[2] << 8 | groups[3];
        schedule->KS[round].l = groups[4] << 24 | groups[5] << 16 | groups[6] << 8 | groups[7];
    }
}

void DESCryptBlock(uint8_t* block, int decrypt, const DES_key_schedule* schedule)
{
    const DESTables& t = desTables();
    uint64_t x = applyByteTables(t.initial, loadBE64(block));
    uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
    for (int round = 0; round < 16; round++) {
        // Decryption is the same network with the subkeys taken from round 15 down to 0.
        const DES_key_stage& k = schedule->KS[decrypt ? 15 - round : round];
        uint32_t next = l ^ feistel(t, r, k);
        l = r;
        r = next;
    }
    // Storing r above l undoes the swap made by the last round, as DES requires before the final
    // permutation.
    storeBE64(block, applyByteTables(t.final, uint64_t(r) << 32 | l));
}

void StuffItDESKeySetup(const uint8_t* key, StuffItDESKeySchedule* schedule)
{
    auto nib = [key](int n) { return uint32_t(keyNibble(key, n)); };
    auto high2 = [&](int n) { return (nib(n) >> 2) & 3; };
    auto low2 = [&](int n) { return nib(n) & 3; };
    for (int i = 0; i < 16; i++) {
        // Every nibble index is taken modulo 16 by keyNibble, so for round i the offsets wrap
        // around the 16 key nibbles. Each word interleaves 2-bit and 4-bit fields.
        uint32_t f = high2(i) | nib(i - 3) << 2 | high2(i - 5) << 8 | nib(i + 6) << 10 | high2(i + 3) << 16
            | nib(i - 6) << 18 | high2(i + 8) << 24 | nib(i + 1) << 26;
        uint32_t h = nib(i - 7) | low2(i) << 4 | nib(i + 2) << 8 | low2(i - 5) << 12 | nib(i - 2) << 16
            | low2(i + 3) << 20 | nib(i + 5) << 24 | low2(i + 8) << 28;
        // The finished words are bit-reversed to fit the reversed layout that stuffItF works in.
        schedule->subkeys[i][0] = reverse32(f);
        schedule->subkeys[i][1] = reverse32(h);
    }
}

void StuffItDESCryptBlock(uint8_t* block, const StuffItDESKeySchedule* schedule, int encrypt)
{
    const DESTables& t = desTables();
    // Each half is converted once into the bit-reversed, rotated layout that stuffItSP was built
    // for, instead of applying the initial permutation.
    uint32_t l = std::rotl(reverse32(loadBE32(block)), 3);
    uint32_t r = std::rotl(reverse32(loadBE32(block + 4)), 3);
    for (int pair = 0; pair < 8; pair++) {
        // Each pair of rounds updates l and then r in place, so no swap is needed. Decryption
        // walks the subkeys from 15 down to 0.
        int first = encrypt ? 2 * pair : 15 - 2 * pair;
        int second = encrypt ? first + 1 : first - 1;
        l ^= stuffItF(t, r, schedule->subkeys[first]);
        r ^= stuffItF(t, l, schedule->subkeys[second]);
    }
    // Undoes the layout and writes r first, which serves as the final swap.
    storeBE32(block, reverse32(std::rotr(r, 3)));
    storeBE32(block + 4, reverse32(std::rotr(l, 3)));
}
