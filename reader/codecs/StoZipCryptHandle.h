// Decryption of zip entries under the traditional password encryption: a 12-byte header
// whose last byte checks the password, then a byte-wise stream cipher over the data.
#pragma once

#include <memory>

#include "reader/core/StoData.h"
#include "reader/core/StoStreamHandle.h"

class StoZipCryptHandle final : public StoStreamHandle {
public:
    // `length` is the stored size, header included; `testByte` is what the last decrypted
    // header byte must be (the CRC's high byte, or the time's when sizes follow the data).
    StoZipCryptHandle(std::shared_ptr<StoHandle> handle, int64_t length, StoData password, uint8_t testByte);

    bool hasChecksum() override { return parent_->hasChecksum(); }
    bool isChecksumCorrect() override { return parent_->isChecksumCorrect(); }
    double estimatedProgress() override;

protected:
    void resetStream() override;
    int32_t streamAtMost(int32_t n, uint8_t* buffer) override;

private:
    void updateKeys(uint8_t plain);
    void decrypt(uint8_t* bytes, int32_t n);

    std::shared_ptr<StoHandle> parent_;
    StoData password_;
    int64_t startoffs_;
    bool headerCut_; // the stored size cannot even hold the header
    uint8_t test_;
    uint32_t key0_ = 0, key1_ = 0, key2_ = 0;
};
