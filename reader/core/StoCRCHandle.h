// Checking handles for CRCs: StoCRCHandle compares with a CRC known in advance,
// StoCRCSuffixHandle with one stored after the data and read from another handle.
// Both fail when the handle they read from has a check of its own that fails.
#pragma once

#include <memory>
#include <optional>

#include "reader/core/StoCRC.h"
#include "reader/core/StoChecksumHandle.h"

class StoCRCHandle : public StoCheckingHandle {
public:
    // "Conditioned" CRCs start from all ones and end with an XOR of all ones.
    static std::shared_ptr<StoCRCHandle> IEEECRC32HandleWithHandle(
        std::shared_ptr<StoHandle> handle, uint32_t correctCRC, bool conditioned);
    static std::shared_ptr<StoCRCHandle> IEEECRC32HandleWithHandle(
        std::shared_ptr<StoHandle> handle, int64_t length, uint32_t correctCRC, bool conditioned);
    static std::shared_ptr<StoCRCHandle> IBMCRC16HandleWithHandle(
        std::shared_ptr<StoHandle> handle, int64_t length, uint32_t correctCRC, bool conditioned);
    // The register of this CRC holds its two bytes swapped; the expected value is swapped to match.
    static std::shared_ptr<StoCRCHandle> CCITTCRC16HandleWithHandle(
        std::shared_ptr<StoHandle> handle, int64_t length, uint32_t correctCRC, bool conditioned);

    // `correctCRC` is compared with the raw register, so it must already carry any final XOR.
    StoCRCHandle(std::shared_ptr<StoHandle> handle, int64_t length, uint32_t initialCRC, uint32_t correctCRC,
        const StoCRCTable32& table);

    // Compares the CRC of what has been read so far.
    bool isChecksumCorrect() override;

protected:
    void accumulate(const uint8_t* bytes, int32_t length) override;
    void restartChecksum() override { crc_ = initcrc_; }

private:
    uint32_t crc_;
    uint32_t initcrc_;
    uint32_t compcrc_;
    const StoCRCTable32* table_;
};

class StoCRCSuffixHandle : public StoCheckingHandle {
public:
    static std::shared_ptr<StoCRCSuffixHandle> IEEECRC32SuffixHandleWithHandle(
        std::shared_ptr<StoHandle> handle, std::shared_ptr<StoHandle> crcHandle, bool bigEndianCRC,
        bool conditioned);
    static std::shared_ptr<StoCRCSuffixHandle> CCITTCRC16SuffixHandleWithHandle(
        std::shared_ptr<StoHandle> handle, std::shared_ptr<StoHandle> crcHandle, bool bigEndianCRC,
        bool conditioned);

    // `crcSize` is 2 or 4 bytes; the final XOR of a conditioned CRC equals its initial value.
    StoCRCSuffixHandle(std::shared_ptr<StoHandle> handle, std::shared_ptr<StoHandle> crcHandle,
        uint32_t initialCRC, int32_t crcSize, bool bigEndianCRC, const StoCRCTable32& table);

    // NO until the data has been read to its end; from then on the verdict is fixed.
    bool isChecksumCorrect() override;

protected:
    void accumulate(const uint8_t* bytes, int32_t length) override;
    void restartChecksum() override { crc_ = initcrc_; }

private:
    std::optional<uint32_t> readStoredCRC();

    std::shared_ptr<StoHandle> crcparent_;
    int32_t crcsize_;
    bool bigend_;
    uint32_t crc_;
    uint32_t initcrc_;
    uint32_t compcrc_ = 0;
    const StoCRCTable32* table_;
    bool didtest_ = false;
    bool wascorrect_ = false;
};
