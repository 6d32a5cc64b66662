// The string table shared by the LZW-family decoders: a tree of (last byte, parent code) nodes
// that decides the code width, rejects invalid codes, notices a full table and spells out the
// string of the current code. Each decoder handles its own control codes around it.
#pragma once

#include <cstdint>
#include <memory>

// The code's string is the parent's string followed by chr; parent -1 ends the chain.
struct LZWTreeNode {
    uint8_t chr;
    int32_t parent;
};

struct LZW {
    int32_t numsymbols; // the next code to be defined
    int32_t maxsymbols;
    int32_t reservedsymbols; // control codes 256 .. 255 + reservedsymbols carry no string
    int32_t prevsymbol; // the current code; -1 right after a reset
    int32_t symbolsize; // width of the next code
    std::unique_ptr<uint8_t[]> buffer; // output of LZWTableWriteForward
    int32_t buffersize;
    std::unique_ptr<LZWTreeNode[]> nodes;
};

using LZWPtr = std::unique_ptr<LZW>;

enum : int {
    LZWNoError = 0,
    LZWInvalidCodeError = 1,
    LZWTooManyCodesError = 2,
};

// Null when memory runs out or the sizes make no table (at most 2^20 codes).
LZWPtr LZWTableCreate(int32_t maxsymbols, int32_t reservedsymbols);
void LZWTableReset(LZW* table);
int LZWTableAddCode(LZW* table, int32_t code);
// Redefines node `index` as the previous string plus the first byte of `code`, for decoders that
// reuse freed codes. A definition that would make the node its own ancestor is an invalid code.
int LZWTableSetCode(LZW* table, int32_t index, int32_t code);
// The current string, last byte first; a destination of maxsymbols bytes always suffices.
int32_t LZWTableWriteReversed(LZW* table, uint8_t* destination);
// The current string in order into table->buffer.
int32_t LZWTableWriteForward(LZW* table);
