// Counter mode lets whole blocks of the caller's buffer be decrypted in place in one call;
// only a block cut by a read boundary goes through the saved keystream block.
#include "reader/codecs/StoWinZipAESHandle.h"

#include <algorithm>
#include <cstring>

#include "reader/codecs/StoSHA1Hardware.h"
#include "reader/core/StoException.h"

namespace {

// These are WinZip AES's fixed sizes: a 2-byte password verifier and a 10-byte truncated HMAC
// code.
constexpr int VerifierSize = 2;
constexpr int CodeSize = 10;
constexpr int PBKDF2Iterations = 1000;

bool validKeyLength(int32_t keyLength)
{
    return keyLength == 16 || keyLength == 24 || keyLength == 32;
}

int64_t overhead(int32_t keyLength)
{
    // The salt is half the key length. For example, a 32-byte key gives 16 + 2 + 10 = 28 bytes of
    // overhead.
    return keyLength / 2 + VerifierSize + CodeSize;
}

int64_t dataLength(int64_t stored, int32_t keyLength)
{
    if (stored == StoUnknownSize) return StoUnknownSize;
    // A stored size smaller than the overhead yields length 0; the constructor records that case
    // in headerCut_.
    return std::max<int64_t>(stored - overhead(keyLength), 0);
}

int32_t checkedKeyLength(int32_t keyLength)
{
    // This runs inside the base-class initializer, so a bad key length is refused before
    // dataLength uses it.
    if (!validKeyLength(keyLength)) StoException::raiseNotSupportedException();
    return keyLength;
}

// HMACSHA1AddData, but whole blocks go straight to the SHA instructions where the CPU has them:
// the table SHA-1 would otherwise be the slowest step of the whole extraction.
void addHMACData(HMAC_SHA1_CTX* hmac, const uint8_t* data, size_t length)
{
    auto& sha = hmac->shactx.s1;
    if (!SHA1HardwareAvailable()) return HMACSHA1AddData(hmac, data, length);
    // This is the count of bytes waiting in the SHA buffer. For example, a bitcount of 1000 bits
    // is 125 bytes, leaving 61 buffered.
    size_t buffered = (sha.bitcount >> 3) & 63;
    if (buffered) {
        // The pending block is topped up first, so the hardware only sees whole blocks on block
        // boundaries.
        size_t take = std::min(length, 64 - buffered);
        HMACSHA1AddData(hmac, data, take);
        data += take;
        length -= take;
    }
    size_t blocks = length / 64;
    if (blocks) {
        SHA1CompressBlocksHardware(sha.state, data, blocks);
        // The hardware routine updates only the state words. bitcount must be advanced here, or
        // the final padding would encode a wrong length.
        sha.bitcount += static_cast<uint64_t>(blocks) * 512;
    }
    // The tail goes into the buffer through the ordinary path.
    if (length % 64) HMACSHA1AddData(hmac, data + blocks * 64, length % 64);
}

} // namespace

// startoffs_ marks where the salt begins; resetStream seeks back there.
StoWinZipAESHandle::StoWinZipAESHandle(
    std::shared_ptr<StoHandle> handle, int64_t length, StoData password, int32_t keyLength)
    : StoStreamHandle(handle->name(), dataLength(length, checkedKeyLength(keyLength)))
    , parent_(std::move(handle))
    , password_(std::move(password))
    , keybytes_(keyLength)
    , startoffs_(parent_->offsetInFile())
    , headerCut_(length < overhead(keyLength))
    , ctrxor_(AESCTRXorBlocksFunction())
{
}

double StoWinZipAESHandle::estimatedProgress()
{
    if (streamlength_ != StoUnknownSize) return StoStreamHandle::estimatedProgress();
    return parent_->estimatedProgress();
}

void StoWinZipAESHandle::deriveKeys()
{
    uint8_t salt[16];
    int saltLength = keybytes_ / 2;
    // The stored layout is salt, then the 2-byte verifier, then data, then the code.
    parent_->readBytes(saltLength, salt);
    uint8_t derived[2 * 32 + VerifierSize];
    // The derived bytes are the AES key, the HMAC key and 2 verifier bytes. For example, 16 + 16 +
    // 2 = 34 bytes for AES-128.
    PBKDF2HMACSHA1(password_.data(), password_.size(), salt, saltLength, PBKDF2Iterations, derived,
        2 * keybytes_ + VerifierSize);

    uint16_t verifier = parent_->readUInt16LE();
    // The stored verifier is little-endian and is compared with the two derived bytes after both
    // keys.
    if (verifier != derived[2 * keybytes_] + 256 * derived[2 * keybytes_ + 1])
        StoException::raisePasswordException();

    AESKeyExpansionEnc(derived, keybytes_ * 8, &aes_);
    HMACSHA1Reset(&hmac_);
    HMACSHA1AddKey(&hmac_, derived + keybytes_, keybytes_);
    HMACSHA1EndKey(&hmac_);
    HMACSHA1StartData(&hmac_);
    std::memset(derived, 0, sizeof(derived));
}

void StoWinZipAESHandle::resetStream()
{
    // A header that cannot fit reads as an immediately ended stream.
    if (headerCut_) raiseEOF();
    parent_->seekToFileOffset(startoffs_);
    deriveKeys();
    // Every reset restarts the counter and the HMAC, because both depend on everything decrypted
    // since the salt.
    std::memset(counter_, 0, sizeof(counter_));
    hmac_done_ = false;
    hmac_correct_ = false;
}

// Decrypts n bytes that start at stream position pos.
void StoWinZipAESHandle::decrypt(uint8_t* bytes, int32_t n, int64_t pos)
{
    int32_t done = 0;
    // aesbuffer_ still holds the keystream of a block left partly used by the previous call. Trace
    // pos 21, n 40: 11 bytes come from aesbuffer_[5..15], then one whole block is decrypted in
    // place, then 13 bytes use a fresh keystream block that stays in aesbuffer_ for position 61.
    int inblock = static_cast<int>(pos % 16);
    if (inblock != 0) {
        int take = std::min<int32_t>(n, 16 - inblock);
        for (int i = 0; i < take; i++)
            bytes[i] ^= aesbuffer_[inblock + i];
        done = take;
    }
    int32_t whole = (n - done) / 16;
    ctrxor_(bytes + done, static_cast<size_t>(whole), counter_, &aes_);
    done += whole * 16;
    if (done < n) {
        AESCTRNextKeystreamBlock(aesbuffer_, counter_, &aes_);
        for (int i = 0; done + i < n; i++)
            bytes[done + i] ^= aesbuffer_[i];
    }
}

int32_t StoWinZipAESHandle::streamAtMost(int32_t n, uint8_t* buffer)
{
    int32_t got = parent_->readAtMost(n, buffer);
    if (got <= 0) return 0;
    // The code covers the ciphertext, so it is fed before decrypting in place.
    addHMACData(&hmac_, buffer, static_cast<size_t>(got));
    // streampos_ is still the position before this read, which is what decrypt needs.
    decrypt(buffer, got, streampos_);
    return got;
}

bool StoWinZipAESHandle::isChecksumCorrect()
{
    resetIfNeeded();
    // Before the last byte has been read, this returns the stored result, which starts false.
    if (hmac_done_ || streampos_ != streamlength_) return hmac_correct_;
    // The code follows the salt, the verifier and all the data.
    parent_->seekToFileOffset(startoffs_ + keybytes_ / 2 + VerifierSize + streamlength_);
    uint8_t stored[CodeSize];
    // A truncated code counts as incorrect.
    bool complete = parent_->readAtMost(CodeSize, stored) == CodeSize;
    uint8_t digest[SHA1_DIGEST_LENGTH];
    HMACSHA1Finish(digest, &hmac_);
    hmac_correct_ = complete && std::memcmp(digest, stored, CodeSize) == 0;
    hmac_done_ = true;
    return hmac_correct_;
}
