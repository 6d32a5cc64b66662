// Every node's parent chain ends at a literal: codes added in order always point at an older
// code, and a redefinition that would close a loop is refused, so every walk up the tree ends.
#include "reader/codecs/StoLZW.h"

#include <new>

namespace {

// The largest code count LZWTableCreate accepts.
constexpr int32_t MaxTableSymbols = 1 << 20;

bool isControlCode(const LZW* table, int32_t code)
{
    return code >= 256 && code < 256 + table->reservedsymbols;
}

uint8_t firstByteOf(const LZW* table, int32_t code)
{
    const LZWTreeNode* nodes = table->nodes.get();
    // A parent of -1 marks a literal root, whose chr is the first byte of every string built on
    // it.
    while (nodes[code].parent >= 0)
        code = nodes[code].parent;
    return nodes[code].chr;
}

bool isAncestorOrSelf(const LZW* table, int32_t ancestor, int32_t code)
{
    // Walks code's chain looking for ancestor. The chain is finite because the table has no
    // cycles.
    for (; code >= 0; code = table->nodes[code].parent)
        if (code == ancestor) return true;
    return false;
}

int32_t stringLength(const LZW* table)
{
    int32_t length = 0;
    for (int32_t code = table->prevsymbol; code >= 0; code = table->nodes[code].parent)
        length++;
    return length;
}

} // namespace

LZWPtr LZWTableCreate(int32_t maxsymbols, int32_t reservedsymbols)
{
    // There must be room for the 256 literals plus the control codes.
    if (reservedsymbols < 0 || maxsymbols < 256 + reservedsymbols || maxsymbols > MaxTableSymbols)
        return nullptr;
    LZWPtr table;
    try {
        table = std::make_unique<LZW>();
        table->nodes = std::make_unique_for_overwrite<LZWTreeNode[]>(maxsymbols);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    table->maxsymbols = maxsymbols;
    table->reservedsymbols = reservedsymbols;
    for (int32_t i = 0; i < 256 + reservedsymbols; i++)
        table->nodes[i] = {static_cast<uint8_t>(i), -1};
    LZWTableReset(table.get());
    return table;
}

void LZWTableReset(LZW* table)
{
    table->numsymbols = 256 + table->reservedsymbols;
    table->prevsymbol = -1;
    table->symbolsize = 9;
}

int LZWTableAddCode(LZW* table, int32_t code)
{
    if (code < 0 || isControlCode(table, code)) return LZWInvalidCodeError;
    // The first code after a reset defines nothing. It must already exist and simply becomes the
    // current string.
    if (table->prevsymbol < 0) {
        if (code >= table->numsymbols) return LZWInvalidCodeError;
        table->prevsymbol = code;
        return LZWNoError;
    }

    uint8_t first;
    if (code < table->numsymbols)
        first = firstByteOf(table, code);
    else if (code == table->numsymbols && code < table->maxsymbols)
        first = firstByteOf(table, table->prevsymbol);
    else
        return LZWInvalidCodeError;

    int32_t parent = table->prevsymbol;
    table->prevsymbol = code;
    // A full table still makes the code current, so its string can be written out, and then
    // reports the overflow.
    if (table->numsymbols == table->maxsymbols) return LZWTooManyCodesError;

    int32_t index = table->numsymbols++;
    table->nodes[index] = {first, parent};
    int32_t next = index + 1;
    // Width grows when the next code needs another bit. For example, defining code 511 makes
    // numsymbols 512, so the width goes from 9 to 10, unless 512 is maxsymbols.
    if ((next & (next - 1)) == 0 && next != table->maxsymbols) table->symbolsize++;
    return LZWNoError;
}

int LZWTableSetCode(LZW* table, int32_t index, int32_t code)
{
    if (code < 0 || code >= table->numsymbols || isControlCode(table, code)) return LZWInvalidCodeError;
    if (index < 256 + table->reservedsymbols || index >= table->maxsymbols) return LZWInvalidCodeError;
    if (table->prevsymbol < 0) {
        if (code == index) return LZWInvalidCodeError;
        table->prevsymbol = code;
        return LZWNoError;
    }
    if (isAncestorOrSelf(table, index, table->prevsymbol)) return LZWInvalidCodeError;

    // The parent is set before firstByteOf runs, so when code equals index the first byte comes
    // from the previous string.
    table->nodes[index].parent = table->prevsymbol;
    table->nodes[index].chr = firstByteOf(table, code);
    table->prevsymbol = code;
    return LZWNoError;
}

int32_t LZWTableWriteReversed(LZW* table, uint8_t* destination)
{
    int32_t length = 0;
    for (int32_t code = table->prevsymbol; code >= 0; code = table->nodes[code].parent)
        destination[length++] = table->nodes[code].chr;
    return length;
}

int32_t LZWTableWriteForward(LZW* table)
{
    int32_t length = stringLength(table);
    if (length > table->buffersize) {
        int32_t size = table->buffersize;
        // The buffer grows in 1024-byte steps; for example, size 0 and length 1500 give 2048. The
        // old contents are dropped, because the string is written again anyway.
        while (size < length)
            size += 1024;
        table->buffer = std::make_unique<uint8_t[]>(size);
        table->buffersize = size;
    }
    int32_t i = length;
    for (int32_t code = table->prevsymbol; code >= 0; code = table->nodes[code].parent)
        table->buffer[--i] = table->nodes[code].chr;
    return length;
}
