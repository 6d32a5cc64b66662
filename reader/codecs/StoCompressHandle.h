// Unix compress (.Z) LZW data: codes of growing width read lowest bit first, an optional clear
// code in block mode, and a table that keeps decoding with its entries once it is full.
#pragma once

#include <memory>

#include "reader/codecs/StoLZW.h"
#include "reader/core/StoStreamHandle.h"

class StoCompressHandle final : public StoByteStreamProducer<StoCompressHandle> {
public:
    // `flags` is the third byte of a .Z file: bits 0-4 the largest code width, 0x80 block mode.
    // Widths outside 9..16 raise the illegal-data error on the first read.
    StoCompressHandle(std::shared_ptr<StoHandle> handle, int flags);
    StoCompressHandle(std::shared_ptr<StoHandle> handle, int64_t length, int flags);

    uint8_t produceByteAtOffset(int64_t pos)
    {
        (void)pos;
        if (buffer_ == bufferend_) nextString();
        return *buffer_++;
    }

protected:
    void resetByteStream() override;

private:
    void nextString();
    int codeWidth() const;
    void skipToNextGroup(int width);

    bool blockmode_;
    int maxwidth_;
    LZWPtr lzw_;
    int symbolcounter_ = 0; // codes read since the last clear or width change, modulo eight
    const uint8_t* buffer_ = nullptr;
    const uint8_t* bufferend_ = nullptr;
};
