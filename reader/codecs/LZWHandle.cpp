/*
 * Decodes PDF LZW data one string at a time. nextString reads one code at a time, highest bit
 * first, at the current width; a clear code resets the table and the width, and the end code ends
 * the stream. It adds each data code to the table, writes the string reversed into buffer_, and
 * then widens the code size. produceByteAtOffset hands the string's bytes out from the end of
 * buffer_, so they come out in order.
 */
#include "reader/codecs/LZWHandle.h"

#include <string>

#include "reader/core/StoException.h"

namespace {

constexpr int32_t ClearCode = 256;
constexpr int32_t EndCode = 257;

} // namespace

LZWHandle::LZWHandle(std::shared_ptr<StoHandle> handle, bool earlyChange)
    : StoByteStreamProducer(std::move(handle))
    , early_(earlyChange)
    , lzw_(LZWTableCreate(4097, 2))
{
    if (!lzw_) StoException::raiseOutOfMemoryException();
}

void LZWHandle::clearTable()
{
    LZWTableReset(lzw_.get());
    symbolsize_ = 9;
    currbyte_ = 0;
}

void LZWHandle::nextString()
{
    for (;;) {
        int32_t code = static_cast<int32_t>(IoInputBufferReadBitsMSB(input_.get(), symbolsize_));
        if (code == EndCode) StoByteStreamEnd();
        if (code == ClearCode) {
            clearTable();
            continue;
        }
        int result = LZWTableAddCode(lzw_.get(), code);
        if (result != LZWNoError) {
            throw StoException(LZWInvalidCodeException,
                "Invalid code in LZW stream (error code " + std::to_string(result) + ")");
        }
        break;
    }
    currbyte_ = LZWTableWriteReversed(lzw_.get(), buffer_);
    updateSymbolSize();
}

void LZWHandle::updateSymbolSize()
{
    // With early change, 511 symbols already switch to 10 bits because 511 + 1 = 512.
    int32_t next = lzw_->numsymbols + (early_ ? 1 : 0);
    if (next >= 2048)
        symbolsize_ = 12;
    else if (next >= 1024)
        symbolsize_ = 11;
    else if (next >= 512)
        symbolsize_ = 10;
}
