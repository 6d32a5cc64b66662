// Decryption of WinZip AES zip entries: keys derived from the password and a per-entry salt,
// AES in counter mode, and an HMAC-SHA1 code over the encrypted data reported as the
// stream's checksum once the last byte has been read.
#pragma once

#include <memory>

#include "reader/codecs/StoAESCTR.h"
#include "reader/codecs/StoHMAC.h"
#include "reader/core/StoData.h"
#include "reader/core/StoStreamHandle.h"

class StoWinZipAESHandle final : public StoStreamHandle {
public:
    // `length` is the stored size: salt, verifier, data and authentication code.
    // `keyLength` is 16, 24 or 32 bytes; anything else is refused as not supported.
    StoWinZipAESHandle(
        std::shared_ptr<StoHandle> handle, int64_t length, StoData password, int32_t keyLength);

    bool hasChecksum() override { return true; }
    bool isChecksumCorrect() override;
    double estimatedProgress() override;

    // Overrides the keystream routine picked for this machine (tests and benchmarks).
    void setKeystreamFunction(AESCTRXorFunction function) { ctrxor_ = function; }

protected:
    void resetStream() override;
    int32_t streamAtMost(int32_t n, uint8_t* buffer) override;

private:
    void deriveKeys();
    void decrypt(uint8_t* bytes, int32_t n, int64_t pos);

    std::shared_ptr<StoHandle> parent_;
    StoData password_;
    int32_t keybytes_;
    int64_t startoffs_;
    bool headerCut_; // the stored size cannot hold salt, verifier and code
    AESContext aes_ {};
    uint8_t counter_[16] {};
    uint8_t aesbuffer_[16] {}; // keystream of the block that holds the current position
    HMAC_SHA1_CTX hmac_ {};
    bool hmac_done_ = false;
    bool hmac_correct_ = false;
    AESCTRXorFunction ctrxor_;
};
