// A partial clear frees the codes that no other code extends (the leaves of the string tree);
// the encoder then defines its new strings in those codes, lowest first.
#include "reader/codecs/StoZipShrinkHandle.h"

#include "reader/core/StoException.h"

namespace {

constexpr int32_t ControlCode = 256;
constexpr int MaxSymbolSize = 13;
constexpr int32_t FirstCode = 257;
constexpr int32_t TableSize = 8192;

} // namespace

StoZipShrinkHandle::StoZipShrinkHandle(std::shared_ptr<StoHandle> handle, int64_t length)
    : StoByteStreamProducer(std::move(handle), length)
    , lzw_(LZWTableCreate(TableSize, 1))
    , isfree_(TableSize)
{
    if (!lzw_) StoException::raiseOutOfMemoryException();
}

void StoZipShrinkHandle::resetByteStream()
{
    LZWTableReset(lzw_.get());
    symbolsize_ = 9;
    currbyte_ = 0;
    reusing_ = false;
}

void StoZipShrinkHandle::partialClear()
{
    LZW* lzw = lzw_.get();
    std::vector<bool> haschild(TableSize);
    for (int32_t code = FirstCode; code < TableSize; code++) {
        if (code >= lzw->numsymbols || (reusing_ && isfree_[code])) continue;
        haschild[lzw->nodes[code].parent < 0 ? 0 : lzw->nodes[code].parent] = true;
    }
    for (int32_t code = FirstCode; code < TableSize; code++) {
        if (code >= lzw->numsymbols) {
            lzw->nodes[code] = {0, -1};
            isfree_[code] = true;
        } else {
            isfree_[code] = (reusing_ && isfree_[code]) || !haschild[code];
        }
    }
    lzw->numsymbols = TableSize;
    reusing_ = true;
    freeslot_ = FirstCode - 1;
    advanceFreeSlot();
}

void StoZipShrinkHandle::advanceFreeSlot()
{
    do
        freeslot_++;
    while (freeslot_ < TableSize && !isfree_[freeslot_]);
}

int StoZipShrinkHandle::addCode(int32_t code)
{
    if (!reusing_) return LZWTableAddCode(lzw_.get(), code);
    // A freed code has no string, unless it is the one being defined right now.
    if (isfree_[code] && (code != freeslot_ || lzw_->prevsymbol < 0)) return LZWInvalidCodeError;
    if (lzw_->prevsymbol < 0 || freeslot_ == TableSize) return LZWTableAddCode(lzw_.get(), code);
    int result = LZWTableSetCode(lzw_.get(), freeslot_, code);
    if (result != LZWNoError) return result;
    isfree_[freeslot_] = false;
    advanceFreeSlot();
    return LZWNoError;
}

// The next code that is not an escape; escapes change the width or clear the table.
int32_t StoZipShrinkHandle::readCode()
{
    for (;;) {
        int32_t code = static_cast<int32_t>(IoInputBufferReadBitsLSB(input_.get(), symbolsize_));
        if (code != ControlCode) return code;
        int32_t subcode = static_cast<int32_t>(IoInputBufferReadBitsLSB(input_.get(), symbolsize_));
        if (subcode == 1) {
            if (symbolsize_ == MaxSymbolSize) StoException::raiseDecrunchException();
            symbolsize_++;
        } else if (subcode == 2) {
            partialClear();
        }
    }
}

void StoZipShrinkHandle::nextString()
{
    if (addCode(readCode()) != LZWNoError) StoException::raiseDecrunchException();
    currbyte_ = LZWTableWriteReversed(lzw_.get(), buffer_);
}
