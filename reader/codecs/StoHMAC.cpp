// HMAC-SHA1 and PBKDF2. PBKDF2 hashes the two padded key blocks once and then runs each
// iteration as exactly two block compressions over a prepared 20-byte message block.
#include "reader/codecs/StoHMAC.h"
#include "reader/codecs/StoSHA1Hardware.h"

#include <cstring>

namespace {

// Stores big-endian, the byte order of SHA-1 message words and digests, so compression-state words
// can be written out as digest bytes.
void storeBE32(uint8_t* p, uint32_t w)
{
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

uint32_t loadBE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Writes the five state words as a 20-byte digest, the form the next HMAC step takes as its
// message.
void storeDigest(uint8_t* p, const uint32_t* state)
{
    for (int i = 0; i < 5; i++)
        storeBE32(p + 4 * i, state[i]);
}

// A SHA-1 context that has already absorbed one 64-byte block with the given state.
void resumeAfterPad(SHA_CTX* context, const uint32_t* state)
{
    SHA1_Init(context);
    std::memcpy(context->s1.state, state, sizeof(context->s1.state));
    // 512 counts the 64-byte pad block in bits, so SHA1_Final pads with the length of pad plus
    // message, as a fresh context that hashed the pad itself would.
    context->s1.bitcount = 512;
}

// The message block of a 20-byte hash input that follows one 64-byte pad block.
void prepareShortBlock(uint8_t* block)
{
    // An 84-byte input (pad block plus a 20-byte digest) ends in exactly one block: 20 digest
    // bytes, the 0x80 end bit, zeros and the big-endian bit length 84 * 8 = 672, so block[62] = 2
    // and block[63] = 0xA0. Only bytes 0..19 change between iterations, so the block is built
    // once.
    std::memset(block, 0, 64);
    block[20] = 0x80;
    block[62] = (64 + 20) * 8 >> 8;
    block[63] = static_cast<uint8_t>((64 + 20) * 8);
}

struct PBKDF2State {
    uint32_t inner[5];
    uint32_t outer[5];
};

// The first iteration of output block `index`: HMAC(password, salt || index), into `u`.
void firstIteration(
    const PBKDF2State& keyed, const uint8_t* salt, size_t saltLength, uint32_t index, uint8_t* u)
{
    SHA_CTX sha;
    uint8_t counter[4];
    // The 1-based PBKDF2 block index goes big-endian after the salt.
    storeBE32(counter, index);
    uint8_t inner[SHA1_DIGEST_LENGTH];
    resumeAfterPad(&sha, keyed.inner);
    SHA1_Update(&sha, salt, saltLength);
    SHA1_Update(&sha, counter, 4);
    SHA1_Final(inner, &sha);
    resumeAfterPad(&sha, keyed.outer);
    SHA1_Update(&sha, inner, sizeof(inner));
    SHA1_Final(u, &sha);
}

void deriveBlock(const PBKDF2State& keyed, const uint8_t* salt, size_t saltLength, uint32_t index,
    uint32_t iterations, uint8_t* t)
{
    uint8_t block[64];
    prepareShortBlock(block);
    // U1 lands in bytes 0..19 of the prepared block, so the padding in bytes 20..63 stays valid
    // for every later iteration.
    firstIteration(keyed, salt, saltLength, index, block);
    std::memcpy(t, block, 20);
    // storeDigest overwrites only the first 20 bytes, so the same block serves the inner
    // compression, the outer one and the next pass. With 1000 iterations this loop runs 999 times,
    // two compressions each.
    for (uint32_t k = 1; k < iterations; k++) {
        uint32_t state[5];
        std::memcpy(state, keyed.inner, sizeof(state));
        SHA1_CompressBlock(state, block);
        storeDigest(block, state);
        std::memcpy(state, keyed.outer, sizeof(state));
        SHA1_CompressBlock(state, block);
        storeDigest(block, state);
        // t accumulates the XOR of U1 through Uc.
        for (int i = 0; i < 20; i++)
            t[i] ^= block[i];
    }
}

// Two output blocks at a time on the SHA instructions. Every entry of an encrypted zip derives
// its own key, so for many small entries this loop is most of the work.
void deriveBlocksInHardware(const PBKDF2State& keyed, const uint8_t* salt, size_t saltLength,
    uint32_t firstIndex, int lanes, uint32_t iterations, uint8_t (*t)[SHA1_DIGEST_LENGTH])
{
    uint32_t u[2][5], sum[2][5];
    // The first iteration is done in software for each lane, because the salt may span several
    // blocks. Lane 1 uses the next block index.
    for (int lane = 0; lane < lanes; lane++) {
        uint8_t bytes[SHA1_DIGEST_LENGTH];
        firstIteration(keyed, salt, saltLength, firstIndex + lane, bytes);
        for (int i = 0; i < 5; i++)
            u[lane][i] = sum[lane][i] = loadBE32(bytes + 4 * i);
    }
    // Only iterations - 1 remain after U1. sum starts equal to U1, as t does in deriveBlock, and
    // its words become the output block. iterations is at least 1 here, so the count cannot wrap.
    SHA1PBKDF2IterationsHardware(keyed.inner, keyed.outer, u, sum, lanes, iterations - 1);
    for (int lane = 0; lane < lanes; lane++)
        storeDigest(t[lane], sum[lane]);
}

} // namespace

void HMACSHA1Reset(HMAC_SHA1_CTX* context)
{
    std::memset(context->ipad, 0x36, sizeof(context->ipad));
    std::memset(context->opad, 0x5C, sizeof(context->opad));
    std::memset(context->key, 0, sizeof(context->key));
    context->keylen = 0;
    context->hashkey = 0;
}

void HMACSHA1AddKey(HMAC_SHA1_CTX* context, const uint8_t* key, size_t length)
{
    if (length == 0) return;
    // Short keys are only buffered. For example, 40 bytes and then 24 more give keylen 64 and no
    // hashing.
    if (!context->hashkey && context->keylen + length <= sizeof(context->key)) {
        std::memcpy(context->key + context->keylen, key, length);
        context->keylen += static_cast<uint32_t>(length);
        return;
    }
    // On the first overflow the buffered bytes are hashed ahead of the new piece, so the pieces
    // keep their order. keylen becomes 20 because the key will be a digest. For example, 40 bytes
    // and then 30 make the key SHA-1 of all 70.
    if (!context->hashkey) {
        context->hashkey = 1;
        SHA1_Init(&context->shactx);
        SHA1_Update(&context->shactx, context->key, context->keylen);
        context->keylen = SHA1_DIGEST_LENGTH;
    }
    SHA1_Update(&context->shactx, key, length);
}

void HMACSHA1EndKey(HMAC_SHA1_CTX* context)
{
    if (context->hashkey) {
        // Clearing the key first leaves bytes 20..63 zero behind the 20-byte digest.
        std::memset(context->key, 0, sizeof(context->key));
        SHA1_Final(context->key, &context->shactx);
    }
    std::memset(context->key + context->keylen, 0, sizeof(context->key) - context->keylen);
    // Pad bytes past keylen keep 0x36 and 0x5C, which is what XOR with a zero-padded key gives.
    for (uint32_t i = 0; i < context->keylen; i++) {
        context->ipad[i] ^= context->key[i];
        context->opad[i] ^= context->key[i];
    }
}

void HMACSHA1StartData(HMAC_SHA1_CTX* context)
{
    // Needs EndKey first, since the inner hash starts with the keyed ipad block.
    SHA1_Init(&context->shactx);
    SHA1_Update(&context->shactx, context->ipad, sizeof(context->ipad));
}

void HMACSHA1AddData(HMAC_SHA1_CTX* context, const uint8_t* data, size_t length)
{
    SHA1_Update(&context->shactx, data, length);
}

// The outer hash is SHA-1 of opad followed by the inner digest. ipad and opad are left untouched,
// so another StartData can reuse the same key.
void HMACSHA1Finish(uint8_t* result, HMAC_SHA1_CTX* context)
{
    uint8_t inner[SHA1_DIGEST_LENGTH];
    SHA1_Final(inner, &context->shactx);
    SHA1_Init(&context->shactx);
    SHA1_Update(&context->shactx, context->opad, sizeof(context->opad));
    SHA1_Update(&context->shactx, inner, sizeof(inner));
    SHA1_Final(result, &context->shactx);
}

void PBKDF2HMACSHA1(const uint8_t* password, size_t passwordLength, const uint8_t* salt, size_t saltLength,
    uint32_t iterations, uint8_t* output, size_t outputLength)
{
    HMAC_SHA1_CTX hmac;
    HMACSHA1Reset(&hmac);
    HMACSHA1AddKey(&hmac, password, passwordLength);
    HMACSHA1EndKey(&hmac);

    PBKDF2State keyed;
    SHA_CTX sha;
    SHA1_Init(&sha);
    // Both states start from SHA-1's initial values and absorb their pad block once. No iteration
    // after this has to hash the pads again.
    std::memcpy(keyed.inner, sha.s1.state, sizeof(keyed.inner));
    std::memcpy(keyed.outer, sha.s1.state, sizeof(keyed.outer));
    SHA1_CompressBlock(keyed.inner, hmac.ipad);
    SHA1_CompressBlock(keyed.outer, hmac.opad);
    // The keyed pads and the key are no longer needed, so the context is wiped.
    std::memset(&hmac, 0, sizeof(hmac));

    // Mapping 0 to 1 also keeps iterations - 1 from wrapping in the hardware path.
    if (iterations == 0) iterations = 1;
    bool hardware = SHA1HardwareAvailable();
    for (uint32_t index = 1; outputLength > 0;) {
        uint8_t t[2][SHA1_DIGEST_LENGTH];
        // Two lanes are used only while more than 20 bytes remain. For 50 bytes with hardware:
        // blocks 1 and 2 give 40 bytes, then one lane gives block 3, of which 10 bytes are taken.
        int lanes = hardware && outputLength > SHA1_DIGEST_LENGTH ? 2 : 1;
        if (hardware)
            deriveBlocksInHardware(keyed, salt, saltLength, index, lanes, iterations, t);
        else
            deriveBlock(keyed, salt, saltLength, index, iterations, t[0]);
        for (int lane = 0; lane < lanes; lane++, index++) {
            size_t take = outputLength < SHA1_DIGEST_LENGTH ? outputLength : SHA1_DIGEST_LENGTH;
            std::memcpy(output, t[lane], take);
            output += take;
            outputLength -= take;
        }
    }
}
