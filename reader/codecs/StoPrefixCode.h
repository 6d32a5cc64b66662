// A Huffman-style prefix-code decoder shared by the library's decoders. Codes are built from
// code lengths (canonical), added one by one, or described branch by branch; symbols are read
// through a lazily built lookup table of up to 10 bits, longer codes finishing in the tree.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "reader/core/IoInputBuffer.h"

// Branches for bit 0 and bit 1; equal branches make a leaf holding that symbol, a negative
// branch leads nowhere.
struct StoCodeTreeNode {
    int32_t branches[2];
};

// Length 0..tablesize: a complete code of that many bits for `value`; tablesize + 1: consume
// tablesize bits and continue in the tree at node `value`; -1: no code begins here.
struct StoCodeTableEntry {
    int32_t length;
    int32_t value;
};

inline constexpr const char* StoInvalidPrefixCodeException = "StoInvalidPrefixCodeException";

class StoPrefixCode {
public:
    static std::shared_ptr<StoPrefixCode> prefixCode();
    static std::shared_ptr<StoPrefixCode> prefixCodeWithLengths(
        const int32_t* lengths, int32_t numberOfSymbols, int32_t maximumLength, bool shortestCodeIsZeros);

    StoPrefixCode();
    StoPrefixCode(
        const int32_t* lengths, int32_t numberOfSymbols, int32_t maximumLength, bool shortestCodeIsZeros);
    // Uses the caller's constant tree as is; it must outlive the code and cannot be extended.
    explicit StoPrefixCode(const StoCodeTreeNode* staticTable);
    StoPrefixCode(const StoPrefixCode&) = delete;
    StoPrefixCode& operator=(const StoPrefixCode&) = delete;

    void addValueForCodeWithHighBitFirst(int32_t value, uint32_t code, int32_t length);
    void addValueForCodeWithLowBitFirst(int32_t value, uint32_t code, int32_t length);

    void startBuildingTree();
    void startZeroBranch();
    void startOneBranch();
    void makeLeafWithValue(int32_t value);
    void finishBranches();

    int32_t minLength() const { return minlength_; }
    int32_t maxLength() const { return maxlength_; }

private:
    friend int32_t PrefixCodeReadSymbolMSB(IoInputBuffer* input, StoPrefixCode* code);
    friend int32_t PrefixCodeReadSymbolLSB(IoInputBuffer* input, StoPrefixCode* code);
    // Both readers in one: the bit order picks the table and the bit reads.
    template<bool MSB> static int32_t readSymbol(IoInputBuffer* input, StoPrefixCode* code);

    const StoCodeTreeNode* nodes() const { return isstatic_ ? statictree_ : tree_.data(); }
    bool isLeaf(int32_t node) const { return nodes()[node].branches[0] == nodes()[node].branches[1]; }
    int32_t branch(int32_t node, int bit) const { return nodes()[node].branches[bit]; }
    int32_t newNode();
    void startBranch(int bit);
    void makeTable();
    void makeTableLE();
    void pushNode();
    void popNode();
    void fillTableMSB(StoCodeTableEntry* table, int32_t node, int depth, int32_t index);
    void fillTableLSB(StoCodeTableEntry* table, int32_t node, int depth, int32_t path);
    int32_t tableSizeForReading() const;

    std::vector<StoCodeTreeNode> tree_;
    const StoCodeTreeNode* statictree_ = nullptr;
    int32_t minlength_ = INT32_MAX;
    int32_t maxlength_ = INT32_MIN;
    bool isstatic_ = false;
    int32_t currnode_ = 0;
    std::vector<int32_t> stack_;
    int32_t tablesize_ = 0;
    std::unique_ptr<StoCodeTableEntry[]> table1_; // most significant bit first
    std::unique_ptr<StoCodeTableEntry[]> table2_; // least significant bit first
};

int32_t PrefixCodeReadSymbolMSB(IoInputBuffer* input, StoPrefixCode* code);
int32_t PrefixCodeReadSymbolLSB(IoInputBuffer* input, StoPrefixCode* code);
