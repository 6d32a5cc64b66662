/*
 * Builds and runs the CRC checking handles: the factory functions turn a CRC variant and a
 * conditioned flag into an initial register and the raw value to compare against, and the
 * constructors store these with a shared table. As the stream base reads blocks from the parent,
 * accumulate folds each one into the register through StoCRCOfBytes, and a restart puts the
 * register back to its initial value. StoCRCHandle can be asked at any time. StoCRCSuffixHandle
 * reads its expected value once from a second handle, after the data handle reaches its end, and
 * keeps that verdict from then on.
 */
#include "reader/core/StoCRCHandle.h"

std::shared_ptr<StoCRCHandle> StoCRCHandle::IEEECRC32HandleWithHandle(
    std::shared_ptr<StoHandle> handle, uint32_t correctCRC, bool conditioned)
{
    // Without a length the size stays StoUnknownSize, so reading runs until the parent ends.
    return IEEECRC32HandleWithHandle(std::move(handle), StoUnknownSize, correctCRC, conditioned);
}

std::shared_ptr<StoCRCHandle> StoCRCHandle::IEEECRC32HandleWithHandle(
    std::shared_ptr<StoHandle> handle, int64_t length, uint32_t correctCRC, bool conditioned)
{
    // A conditioned CRC-32 starts the register at all ones. The final inversion is applied to the
    // expected value instead of the register, so an expected 0xCBF43926 is compared as 0x340BC6D9.
    if (conditioned)
        return std::make_shared<StoCRCHandle>(
            std::move(handle), length, 0xFFFFFFFF, ~correctCRC, StoIEEECRC32Table);
    return std::make_shared<StoCRCHandle>(std::move(handle), length, 0, correctCRC, StoIEEECRC32Table);
}

std::shared_ptr<StoCRCHandle> StoCRCHandle::IBMCRC16HandleWithHandle(
    std::shared_ptr<StoHandle> handle, int64_t length, uint32_t correctCRC, bool conditioned)
{
    // The register stays within 16 bits, so only expected values below 0x10000 can ever match.
    if (conditioned)
        return std::make_shared<StoCRCHandle>(
            std::move(handle), length, 0xFFFF, correctCRC ^ 0xFFFF, StoIBMCRC16Table);
    return std::make_shared<StoCRCHandle>(std::move(handle), length, 0, correctCRC, StoIBMCRC16Table);
}

std::shared_ptr<StoCRCHandle> StoCRCHandle::CCITTCRC16HandleWithHandle(
    std::shared_ptr<StoHandle> handle, int64_t length, uint32_t correctCRC, bool conditioned)
{
    // The table keeps this CRC byte-swapped in the register, so the expected value is swapped
    // first: 0x29B1 becomes 0xB129. Only its low 16 bits survive the swap.
    auto swapped = static_cast<uint32_t>(StoSwapBytes16(static_cast<int>(correctCRC)));
    if (conditioned)
        return std::make_shared<StoCRCHandle>(
            std::move(handle), length, 0xFFFF, swapped ^ 0xFFFF, StoCCITTCRC16Table);
    return std::make_shared<StoCRCHandle>(std::move(handle), length, 0, swapped, StoCCITTCRC16Table);
}

StoCRCHandle::StoCRCHandle(std::shared_ptr<StoHandle> handle, int64_t length, uint32_t initialCRC,
    uint32_t correctCRC, const StoCRCTable32& table)
    : StoCheckingHandle(std::move(handle), length)
    , crc_(initialCRC)
    , initcrc_(initialCRC)
    , compcrc_(correctCRC)
    , table_(&table)
{
}

bool StoCRCHandle::isChecksumCorrect()
{
    // A failing check in the parent overrides a matching CRC.
    return !parentFailed() && crc_ == compcrc_;
}

void StoCRCHandle::accumulate(const uint8_t* bytes, int32_t length)
{
    crc_ = StoCRCOfBytes(crc_, bytes, length, *table_);
}

std::shared_ptr<StoCRCSuffixHandle> StoCRCSuffixHandle::IEEECRC32SuffixHandleWithHandle(
    std::shared_ptr<StoHandle> handle, std::shared_ptr<StoHandle> crcHandle, bool bigEndianCRC,
    bool conditioned)
{
    // The conditioned initial value doubles as the final XOR, because isChecksumCorrect compares
    // initcrc_ ^ crc_.
    return std::make_shared<StoCRCSuffixHandle>(std::move(handle), std::move(crcHandle),
        conditioned ? 0xFFFFFFFF : 0, 4, bigEndianCRC, StoIEEECRC32Table);
}

// The register holds this CRC byte-swapped, so the stored value is read in the other order.
std::shared_ptr<StoCRCSuffixHandle> StoCRCSuffixHandle::CCITTCRC16SuffixHandleWithHandle(
    std::shared_ptr<StoHandle> handle, std::shared_ptr<StoHandle> crcHandle, bool bigEndianCRC,
    bool conditioned)
{
    return std::make_shared<StoCRCSuffixHandle>(std::move(handle), std::move(crcHandle),
        conditioned ? 0xFFFF : 0, 2, !bigEndianCRC, StoCCITTCRC16Table);
}

StoCRCSuffixHandle::StoCRCSuffixHandle(std::shared_ptr<StoHandle> handle,
    std::shared_ptr<StoHandle> crcHandle, uint32_t initialCRC, int32_t crcSize, bool bigEndianCRC,
    const StoCRCTable32& table)
    : StoCheckingHandle(std::move(handle), StoUnknownSize)
    , crcparent_(std::move(crcHandle))
    , crcsize_(crcSize)
    , bigend_(bigEndianCRC)
    , crc_(initialCRC)
    , initcrc_(initialCRC)
    , table_(&table)
{
    // readStoredCRC can read only 2- or 4-byte values, so any other size is refused at
    // construction.
    if (crcSize != 2 && crcSize != 4) raiseNotSupported("initWithHandle:CRCHandle:initialCRC:CRCSize:");
}

void StoCRCSuffixHandle::accumulate(const uint8_t* bytes, int32_t length)
{
    crc_ = StoCRCOfBytes(crc_, bytes, length, *table_);
}

std::optional<uint32_t> StoCRCSuffixHandle::readStoredCRC()
{
    // crcparent_ is null when no CRC handle was given, and also after a verdict has been reached.
    if (!crcparent_) return std::nullopt;
    // A read that throws, for example past the end of the CRC handle, becomes an absent value,
    // which isChecksumCorrect turns into a mismatch.
    try {
        if (crcsize_ == 2) return crcparent_->readUInt16InBigEndianOrder(bigend_);
        return crcparent_->readUInt32InBigEndianOrder(bigend_);
    } catch (...) {
        return std::nullopt;
    }
}

bool StoCRCSuffixHandle::isChecksumCorrect()
{
    if (didtest_) return wascorrect_;
    // Before the data's end, or while the parent check fails, the answer is false but is not
    // cached, so a later call can still pass.
    if (parentFailed() || !parent_->atEndOfFile()) return false;
    // A stored CRC that is missing or cannot be read is replaced by a value that cannot match.
    compcrc_ = readStoredCRC().value_or((crc_ + 1) ^ initcrc_);
    // The stored CRC is read only once; dropping the handle releases it.
    crcparent_.reset();
    didtest_ = true;
    // XOR with the initial value applies the final XOR, so a conditioned CRC-32 compares the
    // complement of the register.
    wascorrect_ = (initcrc_ ^ crc_) == compcrc_;
    return wascorrect_;
}
