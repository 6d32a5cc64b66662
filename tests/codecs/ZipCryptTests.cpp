// Zip decryption against entries made by real archivers (stored, so the plain bytes are the
// original file): traditional encryption with and without a data descriptor, AES at all three
// strengths, wrong passwords, the authentication code, and the two keystream paths agreeing.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "reader/codecs/StoSHA.h"
#include "reader/codecs/StoSHA1Hardware.h"
#include "reader/codecs/StoWinZipAESHandle.h"
#include "reader/codecs/StoZipCryptHandle.h"
#include "support/TestHandles.h"

namespace {

// Reads a fixture file whole from the zipcrypt directory under STOWLY_FIXTURES. A file that cannot
// be opened is reported as a test failure and yields an empty vector; the test is not stopped.
std::vector<uint8_t> fixture(const std::string& name)
{
    std::ifstream file(std::string(STOWLY_FIXTURES) + "/zipcrypt/" + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    return {std::istreambuf_iterator<char>(file), {}};
}

// Reads an unsigned little-endian value of `width` bytes (at most 4) at `at`, highest byte first,
// so bytes 50 4B 01 02 give 0x02014B50. at() makes a read past the end throw instead of reading
// garbage.
uint32_t le(const std::vector<uint8_t>& b, size_t at, int width)
{
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = (v << 8) | b.at(at + i);
    return v;
}

// The first entry of a one-entry archive: the central record gives the trustworthy sizes and
// flags (a streamed entry leaves its local sizes unset), the local header locates the data.
struct ZipEntry {
    std::vector<uint8_t> archive;
    // Offset of the first stored byte, just past the local header's name and extra field.
    int64_t dataOffset = 0;
    // Compressed size from the central record, counting any encryption header and trailing
    // authentication code.
    int64_t storedSize = 0;
    // Check byte handed to StoZipCryptHandle; firstEntry picks its source from the flags.
    uint8_t testByte = 0;
    // AES key length in bytes (16, 24 or 32) from the AES extra field; 0 means the entry has none
    // and selects traditional decryption.
    int32_t aesKeyLength = 0;
};

ZipEntry firstEntry(const std::string& name)
{
    ZipEntry entry;
    entry.archive = fixture(name);
    const auto& a = entry.archive;
    size_t central = 0;
    // Scans one byte at a time for the central record's signature, only while the record's 46
    // fixed bytes still fit.
    while (central + 46 <= a.size() && le(a, central, 4) != 0x02014b50)
        central++;
    // Central record fields: general-purpose flags at +8, modification time at +12, CRC at +16,
    // compressed size at +20 and the local header's offset at +42.
    uint32_t flags = le(a, central + 8, 2), time = le(a, central + 12, 2), crc = le(a, central + 16, 4);
    entry.storedSize = le(a, central + 20, 4);
    // Flag bit 3 means the sizes and CRC follow the data, so the check byte is the time's high
    // byte; otherwise it is the CRC's high byte.
    entry.testByte = static_cast<uint8_t>((flags & 8) ? time >> 8 : crc >> 24);
    size_t local = le(a, central + 42, 4), nameLength = le(a, local + 26, 2);
    // The local header is 30 fixed bytes, then the name (length at +26), then the extra field
    // (length at +28); the data starts where the extra field ends.
    size_t extra = local + 30 + nameLength, extraEnd = extra + le(a, local + 28, 2);
    entry.dataOffset = static_cast<int64_t>(extraEnd);
    // Walks the extra field's id/size records, each step skipping 4 header bytes plus the record's
    // size; a record whose header would pass the end stops the walk.
    for (size_t p = extra; p + 4 <= extraEnd; p += 4 + le(a, p + 2, 2)) {
        // In the record with id 0x9901 the byte at +8 is the strength, so strength 3 gives 8 * 3 +
        // 8 = 32 key bytes.
        if (le(a, p, 2) == 0x9901) entry.aesKeyLength = 8 * static_cast<int32_t>(a.at(p + 8)) + 8;
    }
    return entry;
}

std::shared_ptr<StoHandle> decrypter(const ZipEntry& entry, const std::string& password)
{
    // The decrypter sees only the stored bytes, through a sub-handle over the archive held in
    // memory.
    auto data = memoryHandle(entry.archive)->subHandleFrom(entry.dataOffset, entry.storedSize);
    StoData pw(password);
    if (entry.aesKeyLength)
        return std::make_shared<StoWinZipAESHandle>(data, entry.storedSize, pw, entry.aesKeyLength);
    return std::make_shared<StoZipCryptHandle>(data, entry.storedSize, pw, entry.testByte);
}

// Deterministic pseudo-random bytes from one linear congruential step per byte, keeping the top 8
// bits of the 32-bit state, so a seed always gives the same sequence.
std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        seed = seed * 1664525 + 1013904223;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return out;
}

// Runs `body` and returns the library error code it raised, or 0 when it returns normally;
// exceptions of other types propagate to the test.
int codeRaisedBy(const std::function<void()>& body)
{
    try {
        body();
    } catch (const StoException& e) {
        return e.stoError();
    }
    return 0;
}

// Each parameterised test runs once per archive, all holding plain.txt under the password
// "secret".
const char* const Archives[] = {"trad.zip", "trad-dd.zip", "aes128.zip", "aes192.zip", "aes256.zip"};

class ZipDecryptionTest : public ::testing::TestWithParam<const char*> { };

TEST_P(ZipDecryptionTest, YieldsTheOriginalInAnyPieceSize)
{
    ZipEntry entry = firstEntry(GetParam());
    std::vector<uint8_t> plain = fixture("plain.txt");
    // Piece sizes below, at and across the 16-byte AES block, and one larger than most of the
    // file. Each size gets a fresh handle so no state carries over.
    for (int piece : {1, 7, 16, 33, 4096}) {
        auto handle = decrypter(entry, "secret");
        EXPECT_EQ(handle->fileSize(), static_cast<int64_t>(plain.size()));
        EXPECT_EQ(readAllOf(*handle, piece), plain) << "piece " << piece;
        // Only AES entries carry an authentication code; traditional ones report no checksum at
        // all.
        EXPECT_EQ(handle->hasChecksum(), entry.aesKeyLength != 0);
        EXPECT_TRUE(handle->isChecksumCorrect());
    }
}

TEST_P(ZipDecryptionTest, SeeksBackAndForwardReproduceTheBytes)
{
    ZipEntry entry = firstEntry(GetParam());
    std::vector<uint8_t> plain = fixture("plain.txt");
    auto handle = decrypter(entry, "secret");
    // Reading forward at 1001 and then back at 5 makes the keystream resume at an arbitrary
    // position in both directions.
    handle->seekToFileOffset(1001);
    EXPECT_EQ(handle->readUInt8(), plain[1001]);
    handle->seekToFileOffset(5);
    std::vector<uint8_t> rest = readAllOf(*handle, 100);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), plain.begin() + 5));
    // The HMAC of a pass that skipped bytes says nothing; a full pass from the start checks again.
    handle->seekToFileOffset(0);
    EXPECT_EQ(readAllOf(*handle, 999), plain);
    EXPECT_TRUE(handle->isChecksumCorrect());
}

TEST_P(ZipDecryptionTest, WrongPasswordFailsOnFirstUseWithCode15)
{
    ZipEntry entry = firstEntry(GetParam());
    // Each wrong password, the empty one included, must be refused on the first one-byte read,
    // before any data comes out.
    for (const char* password : {"Secret", "", "secret2"}) {
        auto handle = decrypter(entry, password);
        uint8_t byte;
        EXPECT_EQ(codeRaisedBy([&] { handle->readAtMost(1, &byte); }), StoPasswordError) << password;
    }
    EXPECT_EQ(StoException::describeStoError(StoPasswordError), "Missing or wrong password");
}

INSTANTIATE_TEST_SUITE_P(ZipCrypt, ZipDecryptionTest, ::testing::ValuesIn(Archives));

TEST(ZipCryptTest, TestByteIsTheTimeWhenSizesFollowTheData)
{
    // The archiver sets bit 3 here; the CRC's high byte would wrongly fail the check.
    ZipEntry entry = firstEntry("trad.zip");
    // The forced value must differ from what firstEntry derived, or the test would prove nothing.
    ASSERT_NE(entry.testByte, 0x63);
    entry.testByte = 0x63;
    auto handle = decrypter(entry, "secret");
    // The header is checked even by atEndOfFile, so a mismatching check byte surfaces before any
    // read.
    EXPECT_EQ(codeRaisedBy([&] { handle->atEndOfFile(); }), StoPasswordError);
}

TEST(ZipCryptTest, StoredSizesTooSmallForTheHeadersAreEndOfFile)
{
    for (const char* name : {"trad.zip", "aes256.zip"}) {
        ZipEntry entry = firstEntry(name);
        // One byte under what each method needs at least: the 12 header bytes of traditional
        // encryption, and 16 + 2 + 10 = 28 for an empty AES-256 entry (see the empty-entry test).
        entry.storedSize = entry.aesKeyLength ? 27 : 11;
        auto handle = decrypter(entry, "secret");
        EXPECT_EQ(handle->fileSize(), 0);
        EXPECT_EQ(raisedName([&] { handle->atEndOfFile(); }), StoExceptionName::EndOfFile) << name;
    }
}

TEST(WinZipAESTest, CorruptionAnywhereFailsAuthenticationOnlyAfterTheLastByte)
{
    ZipEntry clean = firstEntry("aes256.zip");
    // First data byte, one in the middle, and the first byte of the stored code.
    for (int64_t at :
        {clean.dataOffset + 18, clean.dataOffset + 1500, clean.dataOffset + clean.storedSize - 10}) {
        ZipEntry entry = clean;
        // Each case flips one bit in its own copy, so only that position is damaged.
        entry.archive[at] ^= 0x01;
        auto handle = decrypter(entry, "secret");
        std::vector<uint8_t> first(100);
        handle->readBytes(100, first.data());
        // After 100 bytes the code has not been compared yet, so the handle must not report
        // success early.
        EXPECT_FALSE(handle->isChecksumCorrect());
        readAllOf(*handle, 4096);
        EXPECT_FALSE(handle->isChecksumCorrect()) << at;
        // A second query must not turn a failed comparison into a pass.
        EXPECT_FALSE(handle->isChecksumCorrect());
    }
}

TEST(WinZipAESTest, EmptyEntryChecksTheCodeOfAnEmptyMessage)
{
    ZipEntry entry = firstEntry("aes256-empty.zip");
    // Salt, password verifier and authentication code, with no data between them.
    ASSERT_EQ(entry.storedSize, 16 + 2 + 10);
    auto handle = decrypter(entry, "secret");
    EXPECT_EQ(handle->fileSize(), 0);
    EXPECT_TRUE(handle->isChecksumCorrect());
    // Byte 20 lies inside the 10-byte code, which starts after the 16-byte salt and the 2-byte
    // verifier.
    entry.archive[entry.dataOffset + 20] ^= 0x80;
    EXPECT_FALSE(decrypter(entry, "secret")->isChecksumCorrect());
}

TEST(WinZipAESTest, UnsupportedKeyLengthIsRefused)
{
    auto data = memoryHandle(std::vector<uint8_t>(64));
    // A 20-byte key length is refused at construction, before any data is read.
    EXPECT_EQ(codeRaisedBy([&] { StoWinZipAESHandle(data, 64, StoData(std::string_view("x")), 20); }),
        StoNotSupportedError);
}

TEST(WinZipAESTest, TableAndHardwareKeystreamsAgree)
{
    if (!AESCTRHardwareAvailable()) GTEST_SKIP() << "no AES instructions on this CPU";
    // The same 32 random bytes feed every key length.
    std::vector<uint8_t> key = noise(32, 3), data = noise(16 * 41, 5);
    for (int keyLength : {16, 24, 32}) {
        AESContext aes;
        ASSERT_EQ(AESKeyExpansionEnc(key.data(), keyLength, &aes), 0);
        // Counters just below a carry through the low bytes, and at the 64-bit wrap.
        for (uint64_t start : {uint64_t {0}, uint64_t {0xFFFFFFFA}, ~uint64_t {0} - 3}) {
            for (size_t blocks : {size_t {0}, size_t {1}, size_t {7}, size_t {8}, size_t {41}}) {
                // The low 8 counter bytes hold `start` little-endian. 0xFFFFFFFA carries into byte
                // 4 after six blocks, and ~0 - 3 wraps all 8 bytes after four.
                uint8_t c1[16] = {}, c2[16] = {};
                for (int i = 0; i < 8; i++)
                    c1[i] = c2[i] = static_cast<uint8_t>(start >> (8 * i));
                // A nonzero byte above the 64-bit counter, so both paths must treat the upper half
                // alike.
                c1[9] = c2[9] = 0x5A;
                std::vector<uint8_t> soft = data, hard = data;
                AESCTRXorBlocksSoftware(soft.data(), blocks, c1, &aes);
                AESCTRXorBlocksHardware(hard.data(), blocks, c2, &aes);
                EXPECT_EQ(soft, hard) << keyLength << " " << start << " " << blocks;
                // The counters left behind must match too, so a following call on either path
                // resumes from the same block.
                EXPECT_EQ(std::vector<uint8_t>(c1, c1 + 16), std::vector<uint8_t>(c2, c2 + 16));
            }
        }
    }
}

TEST(WinZipAESTest, BothKeystreamPathsDecryptTheArchive)
{
    ZipEntry entry = firstEntry("aes192.zip");
    // The software path, then the function AESCTRXorBlocksFunction returns; each is set before any
    // read and must decrypt the whole entry.
    for (AESCTRXorFunction function : {AESCTRXorBlocksSoftware, AESCTRXorBlocksFunction()}) {
        auto handle = std::static_pointer_cast<StoWinZipAESHandle>(decrypter(entry, "secret"));
        handle->setKeystreamFunction(function);
        EXPECT_EQ(readAllOf(*handle, 1000), fixture("plain.txt"));
        EXPECT_TRUE(handle->isChecksumCorrect());
    }
}

TEST(WinZipAESTest, HardwareSHA1CompressionMatchesTheTableOne)
{
    if (!SHA1HardwareAvailable()) GTEST_SKIP() << "no SHA instructions on this CPU";
    std::vector<uint8_t> blocks = noise(64 * 9, 11);
    for (size_t count : {size_t {1}, size_t {2}, size_t {9}}) {
        // Both start from the standard SHA-1 initial state and compress the same 1, 2 or 9 blocks
        // of 64 bytes: one block per call for the table code, all in one call for the hardware
        // code.
        uint32_t soft[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}, hard[5];
        std::copy(soft, soft + 5, hard);
        for (size_t i = 0; i < count; i++)
            SHA1_CompressBlock(soft, blocks.data() + 64 * i);
        SHA1CompressBlocksHardware(hard, blocks.data(), count);
        EXPECT_EQ(std::vector<uint32_t>(soft, soft + 5), std::vector<uint32_t>(hard, hard + 5)) << count;
    }
}

} // namespace
