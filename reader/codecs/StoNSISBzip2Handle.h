// The header-less bzip2 variant of NSIS installers: bzip2 blocks behind one-byte markers, with
// no stream header and no CRCs, decoded by a block decoder of our own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "reader/core/StoStreamHandle.h"

class StoNSISBzip2Handle : public StoBlockStreamHandle {
public:
    StoNSISBzip2Handle(std::shared_ptr<StoHandle> handle, int64_t length, bool hasRandomizationBit);

protected:
    void resetBlockStream() override;
    int32_t produceBlockAtOffset(int64_t pos) override;

private:
    // One Huffman table of a block, decoded canonically one bit at a time.
    struct GroupData {
        int32_t count[21]; // codes of each length
        int32_t symbols[258]; // symbols ordered by code length, then value
    };

    // Decoder state between calls. A negative writeCount marks the end of the data or a failure.
    struct BlockDecoder {
        int32_t writeCopies = 0; // repeats of writeCurrent still to write
        uint32_t writePos = 0; // next entry of the block chain
        int32_t writeRunCountdown = 0; // equal bytes still needed before a repeat count
        int32_t writeCount = 0; // entries of the block still to walk
        int32_t writeCurrent = 0;
        int32_t inbufCount = 0;
        int32_t inbufPos = 0;
        uint32_t inbufBitCount = 0;
        uint64_t inbufBits = 0;
        uint8_t inbuf[4096];
        uint8_t selectors[32768];
        GroupData groups[6];
    };

    uint32_t getBits(int n);
    [[noreturn]] void fail();
    bool readNextBlock();
    int readSymbolMap(uint8_t* symbolToByte);
    int readSelectors(int groupCount);
    void readGroup(GroupData* group, int symbolCount);
    int decodeSymbol(const GroupData* group);
    int32_t decodeBlockSymbols(
        int groupCount, int selectorCount, int symbolCount, const uint8_t* symbolToByte, int32_t* byteCount);

    std::shared_ptr<StoHandle> parent_;
    int64_t startoffs_;
    bool hasrand_;
    std::unique_ptr<BlockDecoder> bd_;
    std::vector<uint32_t> blocktable_; // byte | index of the next entry << 8
    uint8_t outblock_[65536];
};
