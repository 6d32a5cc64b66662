// Published known-answer vectors for every cipher and hash, plus the behaviour the decryption
// streams rely on: key pieces, chained CBC calls, keystream skipping and the RAR SHA-1 feed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "reader/codecs/StoAES.h"
#include "reader/codecs/StoDES.h"
#include "reader/codecs/StoHMAC.h"
#include "reader/codecs/StoMD5.h"
#include "reader/codecs/StoRC4Engine.h"
#include "reader/codecs/StoSHA.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte; an odd final digit is dropped, and a non-hex pair makes std::stoi
// throw.
Bytes hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Lower-case digits, high nibble first, so results compare directly with the lower-case vector
// strings.
std::string toHex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string toHex(const Bytes& b)
{
    return toHex(b.data(), b.size());
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes repeated(uint8_t byte, size_t n)
{
    return Bytes(n, byte);
}

// Each byte is first + i truncated to eight bits, so long sequences wrap after 0xFF.
Bytes sequence(uint8_t first, size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// ---- AES ----

struct AESVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

const AESVector AESVectors[] = {
    // FIPS-197 appendix B and the three appendix C examples.
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
        "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
        "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
        "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
        "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(AESTest, FIPS197KnownAnswersInBothDirectionsAndBothSizeUnits)
{
    for (const AESVector& v : AESVectors) {
        SCOPED_TRACE(v.key);
        Bytes key = hex(v.key), plain = hex(v.plain), cipher = hex(v.cipher);
        // The expansions take the key size either in bytes or in bits: for a 16-byte key both 16
        // and 128 must succeed and give the same answers.
        for (int size : {int(key.size()), int(key.size() * 8)}) {
            AESContext enc {}, dec {};
            ASSERT_EQ(AESKeyExpansionEnc(key.data(), size, &enc), 0);
            ASSERT_EQ(AESKeyExpansionDec(key.data(), size, &dec), 0);
            uint8_t out[16];
            ASSERT_EQ(AESCipherBlock(plain.data(), out, &enc), 0);
            EXPECT_EQ(toHex(out, 16), v.cipher);
            ASSERT_EQ(AESInvCipherBlock(cipher.data(), out, &dec), 0);
            EXPECT_EQ(toHex(out, 16), v.plain);
        }
    }
}

// The 128, 192 and 256 variants must leave exactly the same context as the dispatchers given the
// matching byte size; the first 16, 24 or 32 bytes of one 32-byte key are used.
TEST(AESTest, SizeSpecificExpansionsMatchTheDispatchers)
{
    using Expansion = void (*)(const uint8_t*, AESContext*);
    struct {
        int size;
        Expansion enc, dec;
    } cases[] = {{16, AESKeyExpansionEnc128, AESKeyExpansionDec128},
        {24, AESKeyExpansionEnc192, AESKeyExpansionDec192},
        {32, AESKeyExpansionEnc256, AESKeyExpansionDec256}};
    Bytes key = sequence(0x40, 32);
    for (const auto& c : cases) {
        AESContext a {}, b {};
        c.enc(key.data(), &a);
        AESKeyExpansionEnc(key.data(), c.size, &b);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << c.size;
        c.dec(key.data(), &a);
        AESKeyExpansionDec(key.data(), c.size, &b);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << c.size;
        // After the decryption expansion inf[0] must be 16 times the round count: 16 * (16/4 + 6)
        // = 160 for a 16-byte key, 224 for 32.
        EXPECT_EQ(a.inf[0], 16 * (c.size / 4 + 6));
    }
}

TEST(AESTest, UnsupportedKeySizeLeavesContextUnusable)
{
    Bytes key = sequence(0, 32);
    // None of these is a byte or bit size the expansions accept; 20 lies between sizes and 64 is
    // twice the largest byte size.
    for (int size : {0, 20, 64, 127}) {
        AESContext context {}, zero {};
        EXPECT_EQ(AESKeyExpansionEnc(key.data(), size, &context), 1) << size;
        EXPECT_EQ(AESKeyExpansionDec(key.data(), size, &context), 1) << size;
        // A refused size writes nothing, and a context left all zero makes every block and CBC
        // call fail with 1 rather than run.
        EXPECT_EQ(std::memcmp(&context, &zero, sizeof(context)), 0) << size;
        uint8_t block[16] = {};
        EXPECT_EQ(AESCipherBlock(block, block, &context), 1);
        EXPECT_EQ(AESInvCipherBlock(block, block, &context), 1);
        uint8_t iv[16] = {};
        EXPECT_EQ(AESInvCipherCBC(block, block, 16, iv, &context), 1);
    }
}

struct CBCVector {
    const char* key;
    const char* cipher;
};

// NIST SP 800-38A F.2.2 and F.2.6: the same IV and plaintext under AES-128 and AES-256.
const char* const CBCIV = "000102030405060708090a0b0c0d0e0f";
const char* const CBCPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                             "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const CBCVector CBCVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c",
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST(AESTest, CBCDecryptionInPlaceAndAcrossCalls)
{
    for (const CBCVector& v : CBCVectors) {
        SCOPED_TRACE(v.key);
        Bytes key = hex(v.key), cipher = hex(v.cipher);
        AESContext dec {};
        ASSERT_EQ(AESKeyExpansionDec(key.data(), int(key.size() * 8), &dec), 0);

        Bytes out(cipher.size());
        Bytes iv = hex(CBCIV);
        ASSERT_EQ(AESInvCipherCBC(cipher.data(), out.data(), int64_t(cipher.size()), iv.data(), &dec), 0);
        EXPECT_EQ(toHex(out), CBCPlain);
        // The IV buffer is updated in place to the last ciphertext block, which is what lets a
        // following call continue the chain.
        EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()))
            << "chaining vector is the last ciphertext block";

        // In place, in two calls of 16 and 48 bytes: the chain continues through the IV.
        Bytes buffer = cipher;
        iv = hex(CBCIV);
        // Decrypting in place must still chain correctly: each ciphertext block has to be kept as
        // the next IV before being overwritten with plaintext.
        ASSERT_EQ(AESInvCipherCBC(buffer.data(), buffer.data(), 16, iv.data(), &dec), 0);
        ASSERT_EQ(AESInvCipherCBC(buffer.data() + 16, buffer.data() + 16, 48, iv.data(), &dec), 0);
        EXPECT_EQ(toHex(buffer), CBCPlain);
    }
}

TEST(AESTest, CBCRejectsPartialBlocksAndAcceptsEmptyInput)
{
    Bytes key = hex(CBCVectors[0].key);
    AESContext dec {};
    AESKeyExpansionDec(key.data(), 16, &dec);
    Bytes data = sequence(1, 32), original = data;
    Bytes iv = hex(CBCIV);
    // Every length that is not a multiple of 16 returns 1.
    for (int64_t length : {1, 15, 17, 31}) {
        EXPECT_EQ(AESInvCipherCBC(data.data(), data.data(), length, iv.data(), &dec), 1) << length;
    }
    // Zero length succeeds; the checks below show neither the refused calls nor this one changed
    // the data or the IV.
    EXPECT_EQ(AESInvCipherCBC(data.data(), data.data(), 0, iv.data(), &dec), 0);
    EXPECT_EQ(data, original);
    EXPECT_EQ(toHex(iv), CBCIV);
}

// ---- Hashes ----

std::string millionA()
{
    return std::string(1000000, 'a');
}

struct HashVector {
    std::string message;
    const char* md5;
    const char* sha1;
    const char* sha256;
};

// RFC 1321 appendix A.5 and the FIPS 180-2 examples (one-block, two-block and a million 'a').
// Empty entries mean the source publishes no value for that hash.
const HashVector HashVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"a", "0cc175b9c0f1b6a831c399e269772661", "", ""},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "", ""},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", "", ""},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f", "",
        ""},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
        "57edf4a22be3c955ac49da2e2107b67a", "", ""},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "",
        "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {millionA(), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Feeds the message in pieces of the given size so that block boundaries fall everywhere.
template<typename Update> void feedInPieces(const std::string& message, size_t piece, Update update)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(message.data());
    for (size_t offset = 0; offset < message.size(); offset += piece) {
        update(p + offset, std::min(piece, message.size() - offset));
    }
}

// 1000000 hands most messages over in one call; 63, 64 and 65 sit at and around the 64-byte block,
// and 1, 7 and 200 move the boundaries elsewhere.
const size_t PieceSizes[] = {1000000, 1, 7, 63, 64, 65, 200};

std::string md5Of(const std::string& message, size_t piece)
{
    MD5Context context;
    MD5Begin(&context);
    feedInPieces(message, piece, [&](const uint8_t* p, size_t n) { MD5AddData(&context, p, n); });
    uint8_t digest[16];
    MD5Finish(digest, &context);
    return toHex(digest, 16);
}

std::string sha1Of(const std::string& message, size_t piece)
{
    SHA_CTX context;
    SHA1_Init(&context);
    feedInPieces(message, piece, [&](const uint8_t* p, size_t n) { SHA1_Update(&context, p, n); });
    uint8_t digest[20];
    SHA1_Final(digest, &context);
    return toHex(digest, 20);
}

std::string sha256Of(const std::string& message, size_t piece)
{
    SHA_CTX context;
    SHA256_Start(&context);
    feedInPieces(message, piece, [&](const uint8_t* p, size_t n) { SHA256_Update(&context, p, n); });
    uint8_t digest[32];
    SHA256_Final(digest, &context);
    return toHex(digest, 32);
}

TEST(HashTest, PublishedDigestsWhateverThePieceSize)
{
    for (const HashVector& v : HashVectors) {
        SCOPED_TRACE(v.message.substr(0, 40));
        for (size_t piece : PieceSizes) {
            // Pieces of 1 and 7 bytes are skipped only for the million-'a' message; 63 and up
            // still run on it.
            if (v.message.size() > 1000 && piece < 63) continue; // slow under sanitizers, adds nothing
            SCOPED_TRACE(piece);
            // An empty string in the vector means no published value, so that hash is not checked
            // for this message.
            if (*v.md5) {
                EXPECT_EQ(md5Of(v.message, piece), v.md5);
            }
            if (*v.sha1) {
                EXPECT_EQ(sha1Of(v.message, piece), v.sha1);
            }
            if (*v.sha256) {
                EXPECT_EQ(sha256Of(v.message, piece), v.sha256);
            }
        }
    }
}

// Passing null as the digest destination must still wipe the whole context to zero, for SHA-1 and
// for SHA-256 alike, which share SHA_CTX.
TEST(HashTest, FinalWithoutDestinationOnlyClearsTheContext)
{
    SHA_CTX context, zero;
    std::memset(&zero, 0, sizeof(zero));
    SHA1_Init(&context);
    SHA1_Update(&context, reinterpret_cast<const uint8_t*>("abc"), 3);
    SHA1_Final(nullptr, &context);
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof(context)), 0);

    SHA256_Start(&context);
    SHA256_Update(&context, reinterpret_cast<const uint8_t*>("abc"), 3);
    SHA256_Final(nullptr, &context);
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof(context)), 0);
}

TEST(HashTest, InternalInitStartsFromTheGivenWords)
{
    // SHA-224's initial values over the same compression give the published SHA-224 of
    // "abc" once truncated to 28 bytes.
    const uint32_t sha224Initial[8]
        = {0xC1059ED8, 0x367CD507, 0x3070DD17, 0xF70E5939, 0xFFC00B31, 0x68581511, 0x64F98FA7, 0xBEFA4FA4};
    SHA_CTX context;
    // Starting from given words instead of the SHA-256 ones, the same compression and padding run
    // unchanged; only the first 28 output bytes are compared.
    SHA256_Internal_Init(&context, sha224Initial);
    SHA256_Update(&context, reinterpret_cast<const uint8_t*>("abc"), 3);
    uint8_t digest[32];
    SHA256_Final(digest, &context);
    EXPECT_EQ(toHex(digest, 28), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
}

TEST(HashDeathTest, MisuseStopsWithTheOperationNamed)
{
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SHA_CTX context;
    SHA1_Init(&context);
    // Each pattern requires the abort message to name the failed operation: the file for
    // SHA1_Update, the asserted condition for the others.
    EXPECT_DEATH(SHA1_Update(&context, nullptr, 5), "SHA1_Update.*sha\\.c");
    EXPECT_DEATH(SHA256_Update(&context, nullptr, 5), "data != \\(uint8_t\\*\\)0.*SHA256_Update");
    EXPECT_DEATH(SHA1_Init(nullptr), "context != \\(SHA_CTX\\*\\)0.*SHA1_Init");
    // A null pointer with zero length must not abort.
    SHA1_Update(&context, nullptr, 0); // no data, no harm
}

// ---- RAR 3 SHA-1 feed ----

TEST(RARSHA1Test, BrokenFeedRewritesWholeBlocksAfterTheFirstAndKeepsTheDigest)
{
    // With buffered bytes already in the context, the first room = 64 - buffered bytes of the call
    // only complete that block; every later whole block lying inside the data is rewritten, and a
    // trailing partial block is left alone.
    struct {
        size_t buffered; // bytes fed before the call
        size_t length;
    } cases[] = {{0, 200}, {10, 200}, {0, 64}, {63, 2}, {20, 44}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.buffered << "+" << c.length);
        Bytes prefix = sequence(0x80, c.buffered);
        Bytes data = sequence(3, c.length), original = data;
        SHA_CTX rar, plain;
        SHA1_Init(&rar);
        SHA1_Init(&plain);
        SHA1_Update(&rar, prefix.data(), prefix.size());
        SHA1_Update(&plain, prefix.data(), prefix.size());
        RARSHA1Update(&rar, data.data(), data.size(), 1);
        SHA1_Update(&plain, original.data(), original.size());
        uint8_t a[20], b[20];
        SHA1_Final(a, &rar);
        SHA1_Final(b, &plain);
        // The rewriting must not change the digest: the rar and plain contexts have to agree.
        EXPECT_EQ(toHex(a, 20), toHex(b, 20));

        Bytes expected = original;
        size_t room = 64 - c.buffered;
        // Traces: {10,200} rewrites the blocks at 54 and 118, since 182 + 64 > 200; {0,64}, {63,2}
        // and {20,44} rewrite nothing, because the data never gets past filling the first block.
        for (size_t offset = room; c.length > room && offset + 64 <= c.length; offset += 64) {
            RARSHA1CompressBlock(expected.data() + offset);
        }
        EXPECT_EQ(data, expected);
    }
    // 200 bytes from an empty buffer: exactly bytes 64-191 change.
    Bytes data = sequence(3, 200), original = data;
    SHA_CTX context;
    SHA1_Init(&context);
    RARSHA1Update(&context, data.data(), data.size(), 1);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 64, original.begin()));
    EXPECT_TRUE(std::equal(data.begin() + 192, data.end(), original.begin() + 192));
    EXPECT_NE(
        Bytes(data.begin() + 64, data.begin() + 128), Bytes(original.begin() + 64, original.begin() + 128));
    EXPECT_NE(
        Bytes(data.begin() + 128, data.begin() + 192), Bytes(original.begin() + 128, original.begin() + 192));
}

TEST(RARSHA1Test, PlainFeedLeavesTheDataAlone)
{
    Bytes data = sequence(3, 300), original = data;
    SHA_CTX context;
    SHA1_Init(&context);
    RARSHA1Update(&context, data.data(), data.size(), 0);
    EXPECT_EQ(data, original);
}

// The expected words are the SHA-1 message schedule: sixteen big-endian words, then each later
// word the XOR of words t-3, t-8, t-14 and t-16 rotated left by one.
TEST(RARSHA1Test, CompressBlockLeavesTheLastSixteenExpandedWords)
{
    Bytes block = sequence(0x11, 64);
    uint32_t w[80];
    for (int t = 0; t < 16; t++) {
        w[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16
            | uint32_t(block[4 * t + 2]) << 8 | block[4 * t + 3];
    }
    for (int t = 16; t < 80; t++) {
        uint32_t x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
        w[t] = (x << 1) | (x >> 31);
    }
    RARSHA1CompressBlock(block.data());
    // After compression, slot k of the block holds schedule word 64 + k, stored little-endian.
    for (int k = 0; k < 16; k++) {
        uint32_t slot = uint32_t(block[4 * k]) | uint32_t(block[4 * k + 1]) << 8
            | uint32_t(block[4 * k + 2]) << 16 | uint32_t(block[4 * k + 3]) << 24;
        EXPECT_EQ(slot, w[64 + k]) << k;
    }
}

// ---- HMAC-SHA1 ----

struct HMACVector {
    Bytes key;
    Bytes data;
    const char* mac;
};

// The key may arrive in several pieces before HMACSHA1EndKey; the data goes in one call after
// HMACSHA1StartData.
Bytes hmacSHA1(const std::vector<Bytes>& keyPieces, const Bytes& data)
{
    HMAC_SHA1_CTX context;
    HMACSHA1Reset(&context);
    for (const Bytes& piece : keyPieces)
        HMACSHA1AddKey(&context, piece.data(), piece.size());
    HMACSHA1EndKey(&context);
    HMACSHA1StartData(&context);
    HMACSHA1AddData(&context, data.data(), data.size());
    Bytes mac(20);
    HMACSHA1Finish(mac.data(), &context);
    return mac;
}

TEST(HMACSHA1Test, RFC2202Vectors)
{
    const HMACVector vectors[] = {
        {repeated(0x0B, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {repeated(0xAA, 20), repeated(0xDD, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {sequence(1, 25), repeated(0xCD, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {repeated(0x0C, 20), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {repeated(0xAA, 80), text("Test Using Larger Than Block-Size Key - Hash Key First"),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {repeated(0xAA, 80),
            text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
            "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const HMACVector& v : vectors) {
        SCOPED_TRACE(v.mac);
        EXPECT_EQ(toHex(hmacSHA1({v.key}, v.data)), v.mac);
        // The same key given in two pieces, split before and after the 64-byte limit.
        for (size_t split : {size_t(1), v.key.size() / 2, v.key.size() - 1}) {
            // Splits at 1, half and size - 1; for the 80-byte keys the first two pieces fall
            // before the 64-byte limit, so the key only exceeds it once a later piece is added.
            Bytes a(v.key.begin(), v.key.begin() + split), b(v.key.begin() + split, v.key.end());
            EXPECT_EQ(toHex(hmacSHA1({a, b}, v.data)), v.mac) << split;
        }
    }
}

Bytes sha1(const Bytes& data)
{
    SHA_CTX context;
    SHA1_Init(&context);
    SHA1_Update(&context, data.data(), data.size());
    Bytes digest(20);
    SHA1_Final(digest.data(), &context);
    return digest;
}

TEST(HMACSHA1Test, KeyLengthLimit)
{
    Bytes data = text("message");
    // Exactly 64 bytes: used as is, so the MAC is SHA1((K ^ opad) || SHA1((K ^ ipad) || m)).
    Bytes key64 = sequence(0x21, 64);
    // ipad 0x36 and opad 0x5C are XORed into the 64-byte key to build the two hash inputs by hand.
    Bytes inner, outer;
    for (uint8_t k : key64) {
        inner.push_back(k ^ 0x36);
        outer.push_back(k ^ 0x5C);
    }
    inner.insert(inner.end(), data.begin(), data.end());
    Bytes innerDigest = sha1(inner);
    outer.insert(outer.end(), innerDigest.begin(), innerDigest.end());
    EXPECT_EQ(hmacSHA1({key64}, data), sha1(outer));

    // 65 bytes in pieces of 40 and 25: the key becomes the SHA-1 of all 65 bytes.
    Bytes key65 = sequence(0x21, 65);
    Bytes first(key65.begin(), key65.begin() + 40), second(key65.begin() + 40, key65.end());
    // A key over 64 bytes is replaced by its SHA-1 only after all pieces arrive, so 40 + 25 bytes
    // must equal both the pre-hashed key and the key given whole.
    EXPECT_EQ(hmacSHA1({first, second}, data), hmacSHA1({sha1(key65)}, data));
    EXPECT_EQ(hmacSHA1({first, second}, data), hmacSHA1({key65}, data));
}

// ---- PBKDF2 ----

struct PBKDF2Vector {
    Bytes password;
    Bytes salt;
    uint32_t iterations;
    const char* derived;
};

// The output length is chosen by the caller and need not be a multiple of the 20-byte SHA-1 block.
Bytes pbkdf2(const Bytes& password, const Bytes& salt, uint32_t iterations, size_t length)
{
    Bytes out(length);
    PBKDF2HMACSHA1(
        password.data(), password.size(), salt.data(), salt.size(), iterations, out.data(), length);
    return out;
}

TEST(PBKDF2Test, RFC6070Vectors)
{
    const PBKDF2Vector vectors[] = {
        {text("password"), text("salt"), 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {text("password"), text("salt"), 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {text("password"), text("salt"), 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {text("passwordPASSWORDpassword"), text("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096,
            "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {Bytes {'p', 'a', 's', 's', 0, 'w', 'o', 'r', 'd'}, Bytes {'s', 'a', 0, 'l', 't'}, 4096,
            "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const PBKDF2Vector& v : vectors) {
        SCOPED_TRACE(v.derived);
        // The output length is half the hex string, so the fourth vector asks for 25 bytes and the
        // fifth for 16.
        EXPECT_EQ(toHex(pbkdf2(v.password, v.salt, v.iterations, std::strlen(v.derived) / 2)), v.derived);
    }
}

// 16777216 iterations: half a minute or more under the sanitizers; run by hand when needed.
TEST(PBKDF2Test, DISABLED_RFC6070SixteenMillionIterations)
{
    EXPECT_EQ(toHex(pbkdf2(text("password"), text("salt"), 16777216, 20)),
        "eefe3d61cd4da4e4e9945b3d6ba2158c2634e984");
}

// The textbook definition through the stepwise HMAC, as a control for the fast path.
Bytes pbkdf2Reference(const Bytes& password, const Bytes& salt, uint32_t iterations, size_t length)
{
    Bytes out;
    // Block index i runs from 1 and is appended to the salt as four big-endian bytes; U1 =
    // HMAC(password, salt || i), each later U is the HMAC of the previous one, and all are XORed
    // into T.
    for (uint32_t index = 1; out.size() < length; index++) {
        Bytes message = salt;
        for (int shift = 24; shift >= 0; shift -= 8)
            message.push_back(static_cast<uint8_t>(index >> shift));
        Bytes u = hmacSHA1({password}, message), t = u;
        for (uint32_t k = 1; k < iterations; k++) {
            u = hmacSHA1({password}, u);
            for (size_t i = 0; i < 20; i++)
                t[i] ^= u[i];
        }
        out.insert(out.end(), t.begin(), t.end());
    }
    // The last block is cut to length, so 34 bytes take two blocks and keep 14 bytes of the
    // second.
    out.resize(length);
    return out;
}

TEST(PBKDF2Test, MatchesTheDefinitionForZipKeyLengthsAndOddKeys)
{
    struct {
        Bytes password;
        size_t saltLength;
        size_t length;
    } cases[] = {
        {Bytes {}, 8, 34}, // empty password, 128-bit WinZip keys
        {text("secret"), 12, 50}, // 192-bit
        {text("secret"), 16, 66}, // 256-bit: four blocks, the last giving 6 bytes
        {sequence(0x30, 100), 61, 41}, // hashed key, salt filling a block with the counter
    };
    // Only five iterations, enough to exercise the chaining while keeping the reference, which
    // builds a fresh HMAC per step, quick.
    for (const auto& c : cases) {
        Bytes salt = sequence(0xA0, c.saltLength);
        EXPECT_EQ(pbkdf2(c.password, salt, 5, c.length), pbkdf2Reference(c.password, salt, 5, c.length))
            << c.length;
    }
    Bytes salt = sequence(0xA0, 16);
    // A shorter request must equal the prefix of a longer one: the first 66 of 80 bytes, where 66
    // ends inside the fourth block.
    Bytes longer = pbkdf2(text("secret"), salt, 1000, 80);
    EXPECT_EQ(pbkdf2(text("secret"), salt, 1000, 66), Bytes(longer.begin(), longer.begin() + 66));
}

// ---- DES ----

struct DESVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

const DESVector DESVectors[] = {
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"}, // FIPS 81 example ("Now is t")
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"}, // NBS variable-plaintext test, round 1
    {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"}, // and its last round
};

TEST(DESTest, KnownAnswersBothWays)
{
    for (const DESVector& v : DESVectors) {
        SCOPED_TRACE(v.key);
        Bytes key = hex(v.key), block = hex(v.plain);
        DES_key_schedule schedule;
        DESKeyScheduleSetup(key.data(), &schedule);
        // The second argument 0 encrypts and 1 decrypts, the block being changed in place.
        DESCryptBlock(block.data(), 0, &schedule);
        EXPECT_EQ(toHex(block), v.cipher);
        DESCryptBlock(block.data(), 1, &schedule);
        EXPECT_EQ(toHex(block), v.plain);
    }
}

TEST(DESTest, AlternatingSelfKeyedChain)
{
    // Each value is the key and the input of the next step; even steps encrypt, odd decrypt.
    // Sixteen steps from this start reach a published value, exercising all S-box entries widely.
    Bytes x = hex("9474b8e8c73bca7d");
    // An error in any step carries on into the next key and input, so one final comparison covers
    // all sixteen.
    for (int i = 0; i < 16; i++) {
        DES_key_schedule schedule;
        DESKeyScheduleSetup(x.data(), &schedule);
        DESCryptBlock(x.data(), i % 2, &schedule);
    }
    EXPECT_EQ(toHex(x), "1b1a2ddb4c642438");
}

// The StuffIt block function is DES without IP and FP, with halves and subkeys in a rotated,
// bit-reversed layout. Wrapping it in IP and FP and converting a standard schedule must give DES.
constexpr uint8_t InitialPermutation[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62,
    54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35,
    27, 19, 11, 3, 61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Bits are numbered from the top bit of byte 0; inverse = false applies the initial permutation
// and true applies its inverse by swapping source and target.
Bytes permuteBits(const Bytes& in, bool inverse)
{
    Bytes out(8, 0);
    for (int i = 0; i < 64; i++) {
        int from = inverse ? i : InitialPermutation[i] - 1;
        int to = inverse ? InitialPermutation[i] - 1 : i;
        if (in[from / 8] & (0x80 >> (from % 8))) out[to / 8] |= 0x80 >> (to % 8);
    }
    return out;
}

uint32_t reverseBits(uint32_t x, int width)
{
    uint32_t r = 0;
    for (int i = 0; i < width; i++, x >>= 1)
        r = (r << 1) | (x & 1);
    return r;
}

// Each standard round key yields eight 6-bit groups, four from h and four from l at shifts 24, 16,
// 8 and 0; each group is bit-reversed and the groups are interleaved, even ones into word 0 and
// odd ones into word 1 at bit 2 + 8k.
StuffItDESKeySchedule stuffItLayout(const DES_key_schedule& standard)
{
    StuffItDESKeySchedule s;
    for (int round = 0; round < 16; round++) {
        uint32_t groups[8];
        for (int j = 0; j < 4; j++) {
            groups[j] = (standard.KS[round].h >> (24 - 8 * j)) & 63;
            groups[j + 4] = (standard.KS[round].l >> (24 - 8 * j)) & 63;
        }
        s.subkeys[round][0] = 0;
        s.subkeys[round][1] = 0;
        for (int k = 0; k < 4; k++) {
            s.subkeys[round][0] |= reverseBits(groups[2 * k], 6) << (2 + 8 * k);
            s.subkeys[round][1] |= reverseBits(groups[2 * k + 1], 6) << (2 + 8 * k);
        }
    }
    return s;
}

TEST(StuffItDESTest, BlockFunctionIsDESWithoutTheOuterPermutations)
{
    for (const DESVector& v : DESVectors) {
        SCOPED_TRACE(v.key);
        Bytes key = hex(v.key);
        DES_key_schedule standard;
        DESKeyScheduleSetup(key.data(), &standard);
        StuffItDESKeySchedule schedule = stuffItLayout(standard);

        Bytes block = permuteBits(hex(v.plain), false);
        // Here the flag reads the other way from DESCryptBlock: 1 encrypts and 0 decrypts.
        StuffItDESCryptBlock(block.data(), &schedule, 1);
        EXPECT_EQ(toHex(permuteBits(block, true)), v.cipher);

        block = permuteBits(hex(v.cipher), false);
        StuffItDESCryptBlock(block.data(), &schedule, 0);
        EXPECT_EQ(toHex(permuteBits(block, true)), v.plain);
    }
}

TEST(StuffItDESTest, KeySetupFollowsTheNibbleLayout)
{
    // A key with one nibble set shows where that nibble lands in each round's two words.
    // Nibble 0 (the high nibble of byte 0) = 0xF: for round 0 it is "nibble i" (bits 0-1 of f
    // from its top two bits, bits 4-5 of h from its low two bits); round 15 takes it as nibble
    // i+1 (bits 26-29 of f); round 7 as nibble i-7 (bits 0-3 of h).
    uint8_t key[8] = {0xF0, 0, 0, 0, 0, 0, 0, 0};
    StuffItDESKeySchedule schedule;
    StuffItDESKeySetup(key, &schedule);
    // The words are compared bit-reversed over all 32 bits, so the bit positions named in the
    // comment above count from the other end of the stored word.
    EXPECT_EQ(reverseBits(schedule.subkeys[0][0], 32), 0x3u);
    EXPECT_EQ(reverseBits(schedule.subkeys[0][1], 32), 0x30u);
    EXPECT_EQ(reverseBits(schedule.subkeys[15][0], 32), 0xFu << 26);
    EXPECT_EQ(reverseBits(schedule.subkeys[7][1], 32), 0xFu);

    // With a real key the block function must change the block and then restore it, checking key
    // setup and decryption together without any outside vector.
    Bytes block = text("8 bytes!"), original = block;
    uint8_t realKey[8] = {0x4F, 0x7A, 0x1C, 0x93, 0xE2, 0x5B, 0x08, 0x6D};
    StuffItDESKeySetup(realKey, &schedule);
    StuffItDESCryptBlock(block.data(), &schedule, 1);
    EXPECT_NE(block, original);
    StuffItDESCryptBlock(block.data(), &schedule, 0);
    EXPECT_EQ(block, original);
}

// ---- RC4 ----

TEST(RC4Test, KeystreamVectors)
{
    struct {
        const char* key;
        int offset;
        const char* keystream;
    } rfc6229[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    };
    for (const auto& v : rfc6229) {
        SCOPED_TRACE(testing::Message() << v.key << " @" << v.offset);
        StoRC4Engine engine(StoData(hex(v.key)));
        // Encrypting zeros returns the keystream itself, so skipping the offset first lets each
        // row check the stream at 0, 16, 240 and 256 bytes.
        engine.skipBytes(v.offset);
        Bytes zeros(16, 0);
        engine.encryptBytes(zeros.data(), 16);
        EXPECT_EQ(toHex(zeros), v.keystream);
    }

    struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } texts[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const auto& v : texts) {
        auto engine = StoRC4Engine::engineWithKey(StoData(std::string_view(v.key)));
        StoData out = engine->encryptedData(StoData(std::string_view(v.plain)));
        EXPECT_EQ(toHex(out.data(), out.size()), v.cipher) << v.key;
        // The same operation decrypts.
        StoData back = StoRC4Engine(StoData(std::string_view(v.key))).encryptedData(out);
        EXPECT_EQ(std::string(back.begin(), back.end()), v.plain);
    }
}

TEST(RC4Test, SkippingMatchesDiscardingOutput)
{
    StoData key(std::string_view("skip test key"));
    Bytes whole = sequence(0, 300);
    StoRC4Engine reference(key);
    reference.encryptBytes(whole.data(), 300);
    for (int skip : {0, 1, 255, 256, 257}) {
        StoRC4Engine engine(key);
        engine.skipBytes(skip);
        // The test requires a negative skip to have no effect on the position.
        engine.skipBytes(-5); // nothing
        // The cast keeps the plaintext in step with the reference when skip exceeds 255:
        // sequence(0, 300) holds 1 at offset 257, just as sequence(1, ...) begins.
        Bytes tail = sequence(static_cast<uint8_t>(skip), 300 - skip);
        engine.encryptBytes(tail.data(), static_cast<int32_t>(tail.size()));
        EXPECT_EQ(tail, Bytes(whole.begin() + skip, whole.end())) << skip;
    }
}

TEST(RC4Test, EmptyKeyIsUsable)
{
    // An empty key must still give a repeatable keystream: two engines on the same empty key
    // cancel each other, so the zeros come back.
    StoRC4Engine engine {StoData()};
    Bytes data(8, 0);
    engine.encryptBytes(data.data(), 8);
    StoRC4Engine again {StoData()};
    again.encryptBytes(data.data(), 8);
    EXPECT_EQ(data, Bytes(8, 0));
}

} // namespace
