/*
 * Decodes the Implode format into the window of a fast LZSS base class. Each reset reads up to
 * three run-length-stored prefix codes; each expansion then decodes one flag bit per item. A
 * literal is either a prefix-coded symbol or 8 raw bits. A match is a raw low offset part, a coded
 * high part and a coded length, emitted through the base class until the requested position is
 * reached.
 */
#include "reader/codecs/StoZipImplodeHandle.h"

#include "reader/core/StoException.h"

namespace {

constexpr int32_t MaxCodeLength = 16;

} // namespace

// The large dictionary means an 8 KiB window and 7 raw offset bits; otherwise a 4 KiB window and 6
// bits.
StoZipImplodeHandle::StoZipImplodeHandle(
    std::shared_ptr<StoHandle> handle, int64_t length, bool largeDictionary, bool hasLiterals)
    : StoFastLZSSHandle(std::move(handle), length, largeDictionary ? 8192 : 4096)
    , offsetbits_(largeDictionary ? 7 : 6)
    , literals_(hasLiterals)
{
}

void StoZipImplodeHandle::resetLZSSHandle()
{
    // The codes are stored in this order: the literal code only when present, then length, then
    // offset.
    literalcode_ = literals_ ? readCode(256) : nullptr;
    lengthcode_ = readCode(64);
    offsetcode_ = readCode(64);
}

// A code stored as runs: a count byte, then bytes each giving (b >> 4) + 1 symbols of length
// (b & 15) + 1.
std::shared_ptr<StoPrefixCode> StoZipImplodeHandle::readCode(int32_t numSymbols)
{
    int32_t lengths[256];
    int32_t count = 0;
    // The first byte gives the number of runs minus one. For example, a run byte of 0x23 adds 3
    // symbols of length 4.
    int runs = IoInputBufferNextByte(input_.get()) + 1;
    for (int i = 0; i < runs; i++) {
        uint8_t b = IoInputBufferNextByte(input_.get());
        int32_t n = (b >> 4) + 1;
        // This check keeps writes inside the numSymbols entries of lengths.
        if (count + n > numSymbols) StoException::raiseDecrunchException();
        for (int32_t k = 0; k < n; k++)
            lengths[count++] = (b & 0x0F) + 1;
    }
    // The runs must describe every symbol exactly once.
    if (count != numSymbols) StoException::raiseDecrunchException();
    try {
        return StoPrefixCode::prefixCodeWithLengths(lengths, numSymbols, MaxCodeLength, false);
    } catch (const StoException&) {
        // Lengths that describe no prefix code.
        StoException::raiseDecrunchException();
    }
}

void StoZipImplodeHandle::expandFromPosition(int64_t position)
{
    IoInputBuffer* input = input_.get();
    while (position < bufferend) {
        // A set bit means a literal; a clear bit means a match.
        if (IoInputBufferReadBitLSB(input)) {
            int32_t literal = literals_ ? PrefixCodeReadSymbolLSB(input, literalcode_.get())
                                        : static_cast<int32_t>(IoInputBufferReadBitsLSB(input, 8));
            FastLZSSEmitLiteral(static_cast<uint8_t>(literal));
            position++;
            continue;
        }
        int32_t low = static_cast<int32_t>(IoInputBufferReadBitsLSB(input, offsetbits_));
        int32_t high = PrefixCodeReadSymbolLSB(input, offsetcode_.get());
        // For example, 6 offset bits, a high part of 3 and a low part of 5 give ((3 << 6) | 5) + 1
        // = 198.
        int32_t offset = ((high << offsetbits_) | low) + 1;
        int32_t symbol = PrefixCodeReadSymbolLSB(input, lengthcode_.get());
        int32_t length
            = symbol == 63 ? static_cast<int32_t>(IoInputBufferReadBitsLSB(input, 8)) + 65 : symbol + 2;
        // With a literal code present, every match is one byte longer, so the minimum length is 3.
        if (literals_) length++;
        if (length > windowSize()) StoException::raiseDecrunchException();
        FastLZSSEmitMatch(offset, length);
        // A match may run past bufferend, which ends the loop.
        position += length;
    }
}
