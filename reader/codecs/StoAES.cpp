// AES with the table-driven round: SubBytes, ShiftRows and MixColumns of one column become
// four table look-ups and XORs. State columns are held as little-endian words (row 0 in the
// low byte), so loads and stores are plain word moves on the machines we build for.
// All tables are computed at compile time from the field arithmetic of GF(2^8).
#include "reader/codecs/StoAES.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace {

using Table = std::array<uint32_t, 256>;

// Multiplies by x in GF(2^8): shift left and, when bit 7 was set, reduce by 0x1B; for example 0x80
// gives (0x100 ^ 0x1B) & 0xFF = 0x1B.
constexpr uint32_t xtime(uint32_t a)
{
    return ((a << 1) ^ ((a & 0x80) ? 0x1B : 0)) & 0xFF;
}

// Shift-and-add multiplication: for each set bit of b it XORs in a times the matching power of x,
// so 3·s comes out as s ^ xtime(s).
constexpr uint32_t gfMultiply(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (; b; b >>= 1, a = xtime(a)) {
        if (b & 1) product ^= a;
    }
    return product;
}

// Rotates within one byte, for the affine transform of the S-box.
constexpr uint32_t rotl8(uint32_t x, int n)
{
    return ((x << n) | (x >> (8 - n))) & 0xFF;
}

// Walks the multiplicative group with generator 3 and its inverse in step, so each element
// meets its inverse without a search; then applies the affine transform.
constexpr std::array<uint8_t, 256> makeSBox()
{
    std::array<uint8_t, 256> box {};
    uint32_t p = 1, q = 1;
    do {
        // Multiplies p by 3, since p·3 = p ^ xtime(p), so p visits every non-zero byte once before
        // it returns to 1.
        p = (p ^ xtime(p)) & 0xFF;
        q ^= q << 1;
        q ^= q << 2;
        q ^= q << 4;
        q &= 0xFF;
        if (q & 0x80) q ^= 0x09;
        box[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    // Zero never comes up in the walk and has no inverse; its entry is the affine transform of 0
    // alone.
    box[0] = 0x63;
    return box;
}

constexpr std::array<uint8_t, 256> SBox = makeSBox();

constexpr std::array<uint8_t, 256> makeInverseSBox()
{
    std::array<uint8_t, 256> box {};
    for (int i = 0; i < 256; i++)
        box[SBox[i]] = static_cast<uint8_t>(i);
    return box;
}

constexpr std::array<uint8_t, 256> InvSBox = makeInverseSBox();

constexpr uint32_t packColumn(uint32_t row0, uint32_t row1, uint32_t row2, uint32_t row3)
{
    // Row 0 goes in the low byte, the same order loadWord reads bytes from memory.
    return row0 | row1 << 8 | row2 << 16 | row3 << 24;
}

// Table n is table 0 rotated by n bytes: the same column contribution from row n.
constexpr Table makeRoundTable(bool inverse, int rotation)
{
    Table table {};
    for (uint32_t x = 0; x < 256; x++) {
        uint32_t s = inverse ? InvSBox[x] : SBox[x];
        // Forward tables hold the first column of the MixColumns matrix, (2,1,1,3), times the
        // substituted byte; inverse tables hold the first column of the inverse matrix,
        // (14,9,13,11).
        uint32_t column = inverse
            ? packColumn(gfMultiply(s, 14), gfMultiply(s, 9), gfMultiply(s, 13), gfMultiply(s, 11))
            : packColumn(gfMultiply(s, 2), s, s, gfMultiply(s, 3));
        // Rotating by 8·n moves each product one row down per step; for example Te1[x] has 3·s in
        // row 0 and 2·s in row 1, the matrix's second column.
        table[x] = std::rotl(column, 8 * rotation);
    }
    return table;
}

constexpr Table Te0 = makeRoundTable(false, 0);
constexpr Table Te1 = makeRoundTable(false, 1);
constexpr Table Te2 = makeRoundTable(false, 2);
constexpr Table Te3 = makeRoundTable(false, 3);
constexpr Table Td0 = makeRoundTable(true, 0);
constexpr Table Td1 = makeRoundTable(true, 1);
constexpr Table Td2 = makeRoundTable(true, 2);
constexpr Table Td3 = makeRoundTable(true, 3);

inline uint32_t loadWord(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void storeWord(uint8_t* p, uint32_t w)
{
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

inline uint32_t byteOf(uint32_t w, int n)
{
    return (w >> (8 * n)) & 0xFF;
}

uint32_t subWord(uint32_t w)
{
    return packColumn(SBox[byteOf(w, 0)], SBox[byteOf(w, 1)], SBox[byteOf(w, 2)], SBox[byteOf(w, 3)]);
}

int roundsOf(const AESContext* context)
{
    // inf[0] holds 16·rounds, so 160 for a 128-bit key gives 10.
    return context->inf[0] / 16;
}

void expandKey(const uint8_t* key, int keyWords, AESContext* context)
{
    // Nk + 6 rounds gives 10, 12 or 14 for 4, 6 or 8 key words, and 44, 52 or 60 round-key words;
    // 60 fills ks exactly.
    int rounds = keyWords + 6;
    int total = 4 * (rounds + 1);
    uint32_t* w = context->ks;
    for (int i = 0; i < keyWords; i++)
        w[i] = loadWord(key + 4 * i);
    uint32_t rcon = 1;
    for (int i = keyWords; i < total; i++) {
        uint32_t temp = w[i - 1];
        // On every Nk-th word, rotr by 8 brings byte 1 into row 0, which is RotWord in this
        // little-endian layout. The round constant sits in the low byte and doubles in GF(2^8): 1,
        // 2, 4, …, 0x80, 0x1B, 0x36.
        if (i % keyWords == 0) {
            temp = subWord(std::rotr(temp, 8)) ^ rcon;
            rcon = xtime(rcon);
        } else if (keyWords > 6 && i % keyWords == 4) {
            temp = subWord(temp);
        }
        w[i] = w[i - keyWords] ^ temp;
    }
    // Zeroes the unused tail: 16 words for 128-bit keys and 8 for 192-bit keys.
    std::memset(w + total, 0, sizeof(context->ks) - total * sizeof(uint32_t));
    // Fits in a byte, since 16·14 = 224 at most.
    context->inf[0] = static_cast<uint8_t>(16 * rounds);
    context->inf[1] = context->inf[2] = context->inf[3] = 0;
}

uint32_t invMixColumn(uint32_t w)
{
    // Td0..Td3 apply InvSubBytes first; undo it with the forward S-box.
    return Td0[SBox[byteOf(w, 0)]] ^ Td1[SBox[byteOf(w, 1)]] ^ Td2[SBox[byteOf(w, 2)]]
        ^ Td3[SBox[byteOf(w, 3)]];
}

// The equivalent inverse cipher runs the round keys backwards, with InvMixColumns applied
// to all but the first and last so that decryption has the same shape as encryption.
void expandKeyForDecryption(const uint8_t* key, int keyWords, AESContext* context)
{
    expandKey(key, keyWords, context);
    int rounds = roundsOf(context);
    uint32_t* w = context->ks;
    // Swaps round keys 0 and Nr, 1 and Nr−1, and so on, four words at a time, so decryption reads
    // them from the front.
    for (int i = 0, j = 4 * rounds; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; k++)
            std::swap(w[i + k], w[j + k]);
    }
    for (int i = 4; i < 4 * rounds; i++)
        w[i] = invMixColumn(w[i]);
}

int keyWordsForSize(int keySize)
{
    switch (keySize) {
    case 16:
    case 128:
        return 4;
    case 24:
    case 192:
        return 6;
    case 32:
    case 256:
        return 8;
    default:
        return 0;
    }
}

} // namespace

int AESKeyExpansionEnc(const uint8_t* key, int keySize, AESContext* context)
{
    int keyWords = keyWordsForSize(keySize);
    if (!keyWords) return 1;
    expandKey(key, keyWords, context);
    return 0;
}

int AESKeyExpansionDec(const uint8_t* key, int keySize, AESContext* context)
{
    int keyWords = keyWordsForSize(keySize);
    if (!keyWords) return 1;
    expandKeyForDecryption(key, keyWords, context);
    return 0;
}

void AESKeyExpansionEnc128(const uint8_t* key, AESContext* context)
{
    expandKey(key, 4, context);
}

void AESKeyExpansionEnc192(const uint8_t* key, AESContext* context)
{
    expandKey(key, 6, context);
}

void AESKeyExpansionEnc256(const uint8_t* key, AESContext* context)
{
    expandKey(key, 8, context);
}

void AESKeyExpansionDec128(const uint8_t* key, AESContext* context)
{
    expandKeyForDecryption(key, 4, context);
}

void AESKeyExpansionDec192(const uint8_t* key, AESContext* context)
{
    expandKeyForDecryption(key, 6, context);
}

void AESKeyExpansionDec256(const uint8_t* key, AESContext* context)
{
    expandKeyForDecryption(key, 8, context);
}

int AESCipherBlock(const uint8_t* input, uint8_t* output, const AESContext* context)
{
    int rounds = roundsOf(context);
    // Rejects any count other than AES's three, so the round loops never read past ks.
    if (rounds != 10 && rounds != 12 && rounds != 14) return 1;
    const uint32_t* rk = context->ks;
    // Initial AddRoundKey with round key 0.
    uint32_t s0 = loadWord(input) ^ rk[0];
    uint32_t s1 = loadWord(input + 4) ^ rk[1];
    uint32_t s2 = loadWord(input + 8) ^ rk[2];
    uint32_t s3 = loadWord(input + 12) ^ rk[3];
    for (int round = 1; round < rounds; round++) {
        rk += 4;
        // ShiftRows is folded into the look-ups: output column c takes row r from column c+r, so
        // column 0 takes row 0 of s0, row 1 of s1, row 2 of s2 and row 3 of s3.
        uint32_t t0 = Te0[s0 & 0xFF] ^ Te1[byteOf(s1, 1)] ^ Te2[byteOf(s2, 2)] ^ Te3[s3 >> 24] ^ rk[0];
        uint32_t t1 = Te0[s1 & 0xFF] ^ Te1[byteOf(s2, 1)] ^ Te2[byteOf(s3, 2)] ^ Te3[s0 >> 24] ^ rk[1];
        uint32_t t2 = Te0[s2 & 0xFF] ^ Te1[byteOf(s3, 1)] ^ Te2[byteOf(s0, 2)] ^ Te3[s1 >> 24] ^ rk[2];
        uint32_t t3 = Te0[s3 & 0xFF] ^ Te1[byteOf(s0, 1)] ^ Te2[byteOf(s1, 2)] ^ Te3[s2 >> 24] ^ rk[3];
        // All four t words are computed before any s is overwritten, because each one reads all
        // four columns.
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    // The last round has no MixColumns, so plain S-box bytes replace the tables, with the same row
    // picking as the loop.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return packColumn(SBox[a & 0xFF], SBox[byteOf(b, 1)], SBox[byteOf(c, 2)], SBox[d >> 24]);
    };
    // Output is written only after the whole input is held in s0..s3, which is why input and
    // output may share a buffer.
    storeWord(output, last(s0, s1, s2, s3) ^ rk[0]);
    storeWord(output + 4, last(s1, s2, s3, s0) ^ rk[1]);
    storeWord(output + 8, last(s2, s3, s0, s1) ^ rk[2]);
    storeWord(output + 12, last(s3, s0, s1, s2) ^ rk[3]);
    return 0;
}

int AESInvCipherBlock(const uint8_t* input, uint8_t* output, const AESContext* context)
{
    int rounds = roundsOf(context);
    if (rounds != 10 && rounds != 12 && rounds != 14) return 1;
    const uint32_t* rk = context->ks;
    uint32_t s0 = loadWord(input) ^ rk[0];
    uint32_t s1 = loadWord(input + 4) ^ rk[1];
    uint32_t s2 = loadWord(input + 8) ^ rk[2];
    uint32_t s3 = loadWord(input + 12) ^ rk[3];
    for (int round = 1; round < rounds; round++) {
        rk += 4;
        // Inverse ShiftRows takes row r from column c−r, so column 0 takes row 1 from s3, row 2
        // from s2 and row 3 from s1.
        uint32_t t0 = Td0[s0 & 0xFF] ^ Td1[byteOf(s3, 1)] ^ Td2[byteOf(s2, 2)] ^ Td3[s1 >> 24] ^ rk[0];
        uint32_t t1 = Td0[s1 & 0xFF] ^ Td1[byteOf(s0, 1)] ^ Td2[byteOf(s3, 2)] ^ Td3[s2 >> 24] ^ rk[1];
        uint32_t t2 = Td0[s2 & 0xFF] ^ Td1[byteOf(s1, 1)] ^ Td2[byteOf(s0, 2)] ^ Td3[s3 >> 24] ^ rk[2];
        uint32_t t3 = Td0[s3 & 0xFF] ^ Td1[byteOf(s2, 1)] ^ Td2[byteOf(s1, 2)] ^ Td3[s0 >> 24] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return packColumn(InvSBox[a & 0xFF], InvSBox[byteOf(b, 1)], InvSBox[byteOf(c, 2)], InvSBox[d >> 24]);
    };
    storeWord(output, last(s0, s3, s2, s1) ^ rk[0]);
    storeWord(output + 4, last(s1, s0, s3, s2) ^ rk[1]);
    storeWord(output + 8, last(s2, s1, s0, s3) ^ rk[2]);
    storeWord(output + 12, last(s3, s2, s1, s0) ^ rk[3]);
    return 0;
}

int AESInvCipherCBC(
    const uint8_t* input, uint8_t* output, int64_t length, uint8_t* iv, const AESContext* context)
{
    // A zero length passes and changes nothing, even on an unexpanded context.
    if (length < 0 || length % 16 != 0) return 1;
    for (int64_t offset = 0; offset < length; offset += 16) {
        // The ciphertext is copied first so output may overlap input, and the copy becomes the
        // next block's chaining value.
        uint8_t cipher[16];
        std::memcpy(cipher, input + offset, 16);
        // An unexpanded context fails on the first block, before any output or iv has changed.
        if (AESInvCipherBlock(cipher, output + offset, context)) return 1;
        for (int i = 0; i < 16; i++)
            output[offset + i] ^= iv[i];
        std::memcpy(iv, cipher, 16);
    }
    return 0;
}
