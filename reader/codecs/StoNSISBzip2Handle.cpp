/*
 * Decodes a bzip2-style block format from the parent handle, bit by bit. Each block goes through
 * symbol map, selectors and Huffman tables, then the run-length and move-to-front symbols are
 * decoded into the block table. An inverse Burrows-Wheeler pass links the entries.
 * produceBlockAtOffset follows these links to fill outblock_, expanding the final run-length
 * stage, and reads the next block when one is used up. All decoding state lives in BlockDecoder;
 * its writeCount also serves as the ended or failed flag, so after a failure every request raises
 * again.
 */
#include "reader/codecs/StoNSISBzip2Handle.h"

#include <algorithm>
#include <cstring>

#include "reader/core/StoException.h"

namespace {
// Links are kept in bits 8..31 of each entry, and 900000 is below 2^24, so any entry index fits.
constexpr int32_t blockTableSize = 900000;
constexpr int maxCodeLength = 20;
constexpr uint32_t blockMarker = 0x31;
constexpr uint32_t endMarker = 0x17;
constexpr int32_t endedCount = -1; // the end marker was met
constexpr int32_t failedCount = -2; // the data is broken; every later request fails too
} // namespace

// startoffs_ records where the compressed data begins in the parent, so a reset can return to it.
StoNSISBzip2Handle::StoNSISBzip2Handle(
    std::shared_ptr<StoHandle> handle, int64_t length, bool hasRandomizationBit)
    : StoBlockStreamHandle(handle->name(), length)
    , parent_(std::move(handle))
    , startoffs_(parent_->offsetInFile())
    , hasrand_(hasRandomizationBit)
    , bd_(std::make_unique<BlockDecoder>())
    , blocktable_(blockTableSize)
{
}

// Seeks the parent back to the start and replaces every decoder field with a fresh BlockDecoder.
void StoNSISBzip2Handle::resetBlockStream()
{
    parent_->seekToFileOffset(startoffs_);
    *bd_ = BlockDecoder();
}

// Every decoder error, input running out included, leaves through here: nothing half-decoded survives.
void StoNSISBzip2Handle::fail()
{
    bd_->writeCount = failedCount;
    StoException::raiseDecrunchException();
}

uint32_t StoNSISBzip2Handle::getBits(int n)
{
    BlockDecoder& bd = *bd_;
    // Bits are taken MSB first, with one input byte added per pass. Running out of input fails.
    while (bd.inbufBitCount < static_cast<uint32_t>(n)) {
        if (bd.inbufPos == bd.inbufCount) {
            bd.inbufCount = parent_->readAtMost(sizeof(bd.inbuf), bd.inbuf);
            bd.inbufPos = 0;
            if (bd.inbufCount <= 0) {
                bd.inbufCount = 0;
                fail();
            }
        }
        bd.inbufBits = (bd.inbufBits << 8) | bd.inbuf[bd.inbufPos++];
        bd.inbufBitCount += 8;
    }
    bd.inbufBitCount -= n;
    return static_cast<uint32_t>((bd.inbufBits >> bd.inbufBitCount) & ((uint64_t {1} << n) - 1));
}

int StoNSISBzip2Handle::readSymbolMap(uint8_t* symbolToByte)
{
    // The map has two levels. For example, used 0x8000 selects bytes 0..15, and a following 0x0001
    // marks byte 15. Bytes are numbered in ascending order.
    uint32_t used = getBits(16);
    int count = 0;
    for (int i = 0; i < 16; i++) {
        if (!(used & (0x8000u >> i))) continue;
        uint32_t bits = getBits(16);
        for (int j = 0; j < 16; j++)
            if (bits & (0x8000u >> j)) symbolToByte[count++] = static_cast<uint8_t>(i * 16 + j);
    }
    if (count == 0) fail();
    return count;
}

int StoNSISBzip2Handle::readSelectors(int groupCount)
{
    // Each selector is a unary-coded move-to-front index over the groups. An index reaching
    // groupCount is refused.
    int selectorCount = static_cast<int>(getBits(15));
    if (selectorCount == 0) fail();
    uint8_t order[6] = {0, 1, 2, 3, 4, 5};
    for (int i = 0; i < selectorCount; i++) {
        int j = 0;
        while (getBits(1)) {
            if (++j >= groupCount) fail();
        }
        uint8_t group = order[j];
        std::memmove(order + 1, order, j);
        order[0] = group;
        bd_->selectors[i] = group;
    }
    return selectorCount;
}

void StoNSISBzip2Handle::readGroup(GroupData* group, int symbolCount)
{
    uint8_t lengths[258];
    // Lengths are delta-coded from a 5-bit start: bit 0 ends the symbol; bits 1 then 1 subtract
    // one, bits 1 then 0 add one. A length outside 1..20 fails before the next bit is read.
    int length = static_cast<int>(getBits(5));
    for (int s = 0; s < symbolCount; s++) {
        for (;;) {
            if (length < 1 || length > maxCodeLength) fail();
            if (!getBits(1)) break;
            length += getBits(1) ? -1 : 1;
        }
        lengths[s] = static_cast<uint8_t>(length);
    }
    std::fill(group->count, group->count + maxCodeLength + 1, 0);
    for (int s = 0; s < symbolCount; s++)
        group->count[lengths[s]]++;
    int offsets[maxCodeLength + 2] = {};
    // offsets[len] is where symbols of that length start in symbols, which is sorted by length and
    // then by symbol.
    for (int len = 1; len <= maxCodeLength; len++)
        offsets[len + 1] = offsets[len] + group->count[len];
    for (int s = 0; s < symbolCount; s++)
        group->symbols[offsets[lengths[s]]++] = s;
}

// Canonical decoding: codes of one length are consecutive values following those of the shorter lengths.
int StoNSISBzip2Handle::decodeSymbol(const GroupData* group)
{
    // For example, with three length-2 and two length-3 codes: 00, 01 and 10 give symbols 0..2.
    // Otherwise first becomes 6, so 110 and 111 give symbols 3 and 4.
    int32_t code = 0, first = 0, index = 0;
    for (int len = 1; len <= maxCodeLength; len++) {
        code |= static_cast<int32_t>(getBits(1));
        int32_t count = group->count[len];
        if (code - first < count) return group->symbols[index + code - first];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    fail();
}

// Huffman and move-to-front decoding into the block table; returns the number of entries.
int32_t StoNSISBzip2Handle::decodeBlockSymbols(
    int groupCount, int selectorCount, int symbolCount, const uint8_t* symbolToByte, int32_t* byteCount)
{
    (void)groupCount;
    uint8_t mtf[256];
    for (int i = 0; i < 256; i++)
        mtf[i] = static_cast<uint8_t>(i);
    uint32_t* table = blocktable_.data();
    int32_t count = 0, run = 0, runWeight = 0;
    int selector = 0, left = 0;
    const GroupData* group = nullptr;
    for (;;) {
        // Each selector covers 50 symbols.
        if (left-- == 0) {
            if (selector >= selectorCount) fail();
            group = &bd_->groups[bd_->selectors[selector++]];
            left = 49;
        }
        int symbol = decodeSymbol(group);
        if (symbol > 257) fail();
        // RUNA adds weight and RUNB adds twice the weight, and the weight doubles each time. For
        // example, RUNB then RUNA gives 2 + 2 = 4.
        if (symbol <= 1) { // RUNA, RUNB: a bijective base-2 run length
            if (runWeight == 0) runWeight = 1;
            run += runWeight << symbol;
            runWeight <<= 1;
            if (run > blockTableSize) fail();
            continue;
        }
        // A pending run repeats the byte at the front of the move-to-front list, and the list
        // itself stays as it is.
        if (run > 0) {
            if (count + run > blockTableSize) fail();
            uint8_t byte = symbolToByte[mtf[0]];
            byteCount[byte] += run;
            std::fill(table + count, table + count + run, byte);
            count += run;
            run = runWeight = 0;
        }
        // The last symbol ends the block after any pending run has been written.
        if (symbol == symbolCount - 1) return count;
        if (count >= blockTableSize) fail();
        // Symbol s stands for move-to-front position s - 1.
        uint8_t index = mtf[symbol - 1];
        std::memmove(mtf + 1, mtf, symbol - 1);
        mtf[0] = index;
        uint8_t byte = symbolToByte[index];
        byteCount[byte]++;
        table[count++] = byte;
    }
}

// Decodes the next block into the block table and points the walk at its start; false at the end marker.
bool StoNSISBzip2Handle::readNextBlock()
{
    uint32_t marker = getBits(8);
    if (marker == endMarker) return false;
    if (marker != blockMarker) fail();
    // The randomization bit is read and ignored.
    if (hasrand_) getBits(1);
    uint32_t origin = getBits(24);
    if (origin > blockTableSize) fail();

    uint8_t symbolToByte[256] = {};
    int symbolCount = readSymbolMap(symbolToByte) + 2;
    int groupCount = static_cast<int>(getBits(3));
    if (groupCount < 2 || groupCount > 6) fail();
    int selectorCount = readSelectors(groupCount);
    for (int g = 0; g < groupCount; g++)
        readGroup(&bd_->groups[g], symbolCount);

    int32_t byteCount[256] = {};
    int32_t count = decodeBlockSymbols(groupCount, selectorCount, symbolCount, symbolToByte, byteCount);
    // origin must name one of the decoded entries.
    if (static_cast<int32_t>(origin) >= count) fail();

    // Inverse Burrows-Wheeler transform: link every entry to the next byte of the output.
    uint32_t* table = blocktable_.data();
    int32_t start[256];
    for (int i = 0, sum = 0; i < 256; i++) {
        start[i] = sum;
        sum += byteCount[i];
    }
    // The low 8 bits of each entry keep its byte. Each byte's entries, in sorted order, get the
    // index of the next entry in bits 8 and up.
    for (int32_t i = 0; i < count; i++)
        table[start[table[i] & 0xFF]++] |= static_cast<uint32_t>(i) << 8;

    BlockDecoder& bd = *bd_;
    bd.writePos = table[origin] >> 8;
    bd.writeCurrent = static_cast<int32_t>(table[origin] & 0xFF);
    // A countdown of 5 makes the first output byte start a fresh run, whatever value writeCurrent
    // holds.
    bd.writeRunCountdown = 5;
    bd.writeCount = count;
    return true;
}

int32_t StoNSISBzip2Handle::produceBlockAtOffset(int64_t)
{
    BlockDecoder& bd = *bd_;
    const uint32_t* table = blocktable_.data();
    int32_t produced = 0;
    setBlockPointer(outblock_);
    while (produced < static_cast<int32_t>(sizeof(outblock_))) {
        // An earlier failure raises again, so no partial data follows it.
        if (bd.writeCount == failedCount) StoException::raiseDecrunchException();
        if (bd.writeCount == endedCount) break;
        if (bd.writeCopies > 0) {
            int32_t n = std::min<int32_t>(bd.writeCopies, static_cast<int32_t>(sizeof(outblock_)) - produced);
            std::memset(outblock_ + produced, bd.writeCurrent, n);
            produced += n;
            bd.writeCopies -= n;
            continue;
        }
        if (bd.writeCount == 0) {
            if (!readNextBlock()) bd.writeCount = endedCount;
            continue;
        }
        bd.writeCount--;
        int32_t previous = bd.writeCurrent;
        uint32_t entry = table[bd.writePos];
        bd.writeCurrent = static_cast<int32_t>(entry & 0xFF);
        bd.writePos = entry >> 8;
        // After a change the countdown restarts at 4, and each byte lowers it. When four equal
        // bytes have been written it reaches 0, and the next entry is a repeat count for that
        // byte, not output.
        if (--bd.writeRunCountdown) {
            if (bd.writeCurrent != previous) bd.writeRunCountdown = 4;
            outblock_[produced++] = static_cast<uint8_t>(bd.writeCurrent);
        } else {
            // After four equal bytes the next entry counts further repeats of that byte.
            bd.writeCopies = bd.writeCurrent;
            bd.writeCurrent = previous;
            bd.writeRunCountdown = 5;
        }
    }
    // An empty block means the end marker was met and all output has been written.
    if (produced == 0) endBlockStream();
    return produced;
}
