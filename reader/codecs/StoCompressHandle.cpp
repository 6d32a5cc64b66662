// Codes are written in groups of eight of one width: a clear code or a change of width ends the
// group, and the rest of it is padding. Counted from the last clear, block-mode groups always
// end at a width change anyway, but streams without block mode start with a code that defines
// nothing, so there the padding at width changes is real.
//
// Nine-bit streams widen to ten bits once their table is full; the compress tool reads them
// that way, so files made for it do too.
#include "reader/codecs/StoCompressHandle.h"

#include "reader/core/StoException.h"

namespace {

constexpr int MinCodeWidth = 9;
constexpr int MaxCodeWidth = 16;
constexpr int32_t ClearCode = 256;

bool atInputEnd(IoInputBuffer* input)
{
    if (IoInputBufferFewBytesLeft(input)) IoInputBufferRefill(input);
    return input->currbyte >= input->bufbytes;
}

} // namespace

StoCompressHandle::StoCompressHandle(std::shared_ptr<StoHandle> handle, int flags)
    : StoCompressHandle(std::move(handle), StoUnknownSize, flags)
{
}

StoCompressHandle::StoCompressHandle(std::shared_ptr<StoHandle> handle, int64_t length, int flags)
    : StoByteStreamProducer(std::move(handle), length)
    , blockmode_((flags & 0x80) != 0)
    , maxwidth_(flags & 0x1F)
{
}

void StoCompressHandle::resetByteStream()
{
    // A narrower table could not hold the codes of the first width; a wider one is no .Z stream.
    if (maxwidth_ < MinCodeWidth || maxwidth_ > MaxCodeWidth) StoException::raiseIllegalDataException();
    if (!lzw_) {
        lzw_ = LZWTableCreate(1 << maxwidth_, blockmode_ ? 1 : 0);
        if (!lzw_) StoException::raiseOutOfMemoryException();
    }
    LZWTableReset(lzw_.get());
    symbolcounter_ = 0;
    buffer_ = bufferend_ = nullptr;
}

int StoCompressHandle::codeWidth() const
{
    if (maxwidth_ == MinCodeWidth && lzw_->numsymbols == lzw_->maxsymbols) return MinCodeWidth + 1;
    return lzw_->symbolsize;
}

// Skips the rest of the current group; padding cut off by the end of the data ends the stream.
void StoCompressHandle::skipToNextGroup(int width)
{
    IoInputBuffer* input = input_.get();
    int bits = symbolcounter_ == 0 ? 0 : (8 - symbolcounter_) * width;
    symbolcounter_ = 0;
    while (bits > 0) {
        int n = bits < 8 ? bits : 8;
        if (static_cast<uint32_t>(n) > input->numbits % 8 && atInputEnd(input)) return;
        IoInputBufferReadBitsLSB(input, n);
        bits -= n;
    }
}

void StoCompressHandle::nextString()
{
    for (;;) {
        if (atInputEnd(input_.get())) StoByteStreamEnd();
        int width = codeWidth();
        int32_t code = static_cast<int32_t>(IoInputBufferReadBitsLSB(input_.get(), width));
        symbolcounter_ = (symbolcounter_ + 1) % 8;
        if (blockmode_ && code == ClearCode) {
            skipToNextGroup(width);
            LZWTableReset(lzw_.get());
            continue;
        }
        if (LZWTableAddCode(lzw_.get(), code) == LZWInvalidCodeError) StoException::raiseDecrunchException();
        if (codeWidth() != width) skipToNextGroup(width);
        break;
    }
    int32_t length = LZWTableWriteForward(lzw_.get());
    buffer_ = lzw_->buffer.get();
    bufferend_ = buffer_ + length;
}
