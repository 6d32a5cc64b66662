// Zoo method 1: LZW codes of 9 to 13 bits, lowest bit first, with clear (256) and end (257) codes.
#pragma once

#include <memory>

#include "reader/codecs/StoLZW.h"
#include "reader/core/StoStreamHandle.h"

class StoZooMethod1Handle final : public StoByteStreamProducer<StoZooMethod1Handle> {
public:
    StoZooMethod1Handle(std::shared_ptr<StoHandle> handle, int64_t length);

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

    LZWPtr lzw_;
    int32_t currbyte_ = 0; // bytes of the current string still to deliver, from the end of buffer_
    uint8_t buffer_[8192];
};
