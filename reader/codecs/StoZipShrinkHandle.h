// Zip method 1 (Shrink): LZW codes read lowest bit first, whose width and clearing are driven
// by escape sequences (code 256 followed by a sub-code) rather than by the table.
#pragma once

#include <memory>
#include <vector>

#include "reader/codecs/StoLZW.h"
#include "reader/core/StoStreamHandle.h"

class StoZipShrinkHandle final : public StoByteStreamProducer<StoZipShrinkHandle> {
public:
    StoZipShrinkHandle(std::shared_ptr<StoHandle> handle, int64_t length);

    uint8_t produceByteAtOffset(int64_t pos)
    {
        (void)pos;
        if (currbyte_ == 0) nextString();
        return buffer_[--currbyte_];
    }

protected:
    void resetByteStream() override;

private:
    void nextString();
    int32_t readCode();
    void partialClear();
    int addCode(int32_t code);
    void advanceFreeSlot();

    LZWPtr lzw_;
    int symbolsize_ = 9;
    // After a partial clear, new entries reuse the freed codes, lowest first.
    bool reusing_ = false;
    std::vector<bool> isfree_;
    int32_t freeslot_ = 0; // the lowest free code, or the table size when none is left
    int32_t currbyte_ = 0; // bytes of the current string still to deliver, from the end of buffer_
    uint8_t buffer_[8192];
};
