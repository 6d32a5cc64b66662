// The PDF LZW filter: codes of 9 to 12 bits, highest bit first, with clear (256) and end (257)
// codes; with early change each width takes over one code sooner.
#pragma once

#include <memory>

#include "reader/codecs/StoLZW.h"
#include "reader/core/StoStreamHandle.h"

inline constexpr const char* LZWInvalidCodeException = "LZWInvalidCodeException";

class LZWHandle final : public StoByteStreamProducer<LZWHandle> {
public:
    LZWHandle(std::shared_ptr<StoHandle> handle, bool earlyChange);

    uint8_t produceByteAtOffset(int64_t pos)
    {
        (void)pos;
        if (currbyte_ == 0) nextString();
        return buffer_[--currbyte_];
    }

protected:
    void resetByteStream() override { clearTable(); }

private:
    void clearTable();
    void nextString();
    void updateSymbolSize();

    bool early_;
    LZWPtr lzw_;
    int symbolsize_ = 9;
    int32_t currbyte_ = 0; // bytes of the current string still to deliver, from the end of buffer_
    uint8_t buffer_[4096];
};
