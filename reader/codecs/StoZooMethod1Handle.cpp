/*
 * Decodes LZW codes read lowest bit first, at the table's current symbol width. Each data code is
 * added to the LZW table, and its string is written reversed into buffer_, so produceByteAtOffset
 * hands the string out in order by counting currbyte_ down.
 */
#include "reader/codecs/StoZooMethod1Handle.h"

#include "reader/core/StoException.h"

namespace {

constexpr int32_t ClearCode = 256;
constexpr int32_t EndCode = 257;

} // namespace

StoZooMethod1Handle::StoZooMethod1Handle(std::shared_ptr<StoHandle> handle, int64_t length)
    : StoByteStreamProducer(std::move(handle), length)
    , lzw_(LZWTableCreate(8192, 2))
{
    if (!lzw_) StoException::raiseOutOfMemoryException();
}

void StoZooMethod1Handle::resetByteStream()
{
    LZWTableReset(lzw_.get());
    currbyte_ = 0;
}

void StoZooMethod1Handle::nextString()
{
    for (;;) {
        int32_t code = static_cast<int32_t>(IoInputBufferReadBitsLSB(input_.get(), lzw_->symbolsize));
        if (code == EndCode) StoByteStreamEnd();
        if (code == ClearCode) {
            LZWTableReset(lzw_.get());
            continue;
        }
        // A code that the table cannot resolve means the data is corrupt.
        if (LZWTableAddCode(lzw_.get(), code) == LZWInvalidCodeError) StoException::raiseDecrunchException();
        break;
    }
    currbyte_ = LZWTableWriteReversed(lzw_.get(), buffer_);
}
