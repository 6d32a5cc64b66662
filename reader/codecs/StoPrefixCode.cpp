/*
 * Builds a binary decoding tree in tree_, with node 0 as the root, in one of three ways: from
 * canonical code lengths, from single codes added high or low bit first, or by a branch-by-branch
 * walk that keeps parents on stack_. It then decodes symbols from an input bit buffer in either
 * bit order. Any change to the tree drops both cached lookup tables, and the first read in a bit
 * order rebuilds that order's table. Codes longer than the table finish by walking the tree one
 * bit at a time. A static tree skips building and is read through a one-entry table, so every read
 * walks it.
 */
#include "reader/codecs/StoPrefixCode.h"

#include <new>

#include "reader/core/StoException.h"

namespace {

constexpr StoCodeTreeNode freshNode = {{-1, -2}};
constexpr int32_t largestTableSize = 10;

[[noreturn]] void raisePrefixFound()
{
    throw StoException(StoExceptionName::InvalidArgument, "Prefix found");
}

[[noreturn]] void raiseInvalidCode()
{
    throw StoException(StoInvalidPrefixCodeException, "Invalid prefix code in bitstream");
}

uint32_t reverseBits(uint32_t code, int32_t length)
{
    uint32_t reversed = 0;
    for (int32_t i = 0; i < length; i++)
        reversed |= ((code >> i) & 1) << (length - 1 - i);
    return reversed;
}

bool isFresh(const StoCodeTreeNode& node)
{
    return node.branches[0] == freshNode.branches[0] && node.branches[1] == freshNode.branches[1];
}

} // namespace

std::shared_ptr<StoPrefixCode> StoPrefixCode::prefixCode()
{
    return std::make_shared<StoPrefixCode>();
}

std::shared_ptr<StoPrefixCode> StoPrefixCode::prefixCodeWithLengths(
    const int32_t* lengths, int32_t numberOfSymbols, int32_t maximumLength, bool shortestCodeIsZeros)
{
    return std::make_shared<StoPrefixCode>(lengths, numberOfSymbols, maximumLength, shortestCodeIsZeros);
}

StoPrefixCode::StoPrefixCode()
{
    tree_.push_back(freshNode);
}

StoPrefixCode::StoPrefixCode(
    const int32_t* lengths, int32_t numberOfSymbols, int32_t maximumLength, bool shortestCodeIsZeros)
    : StoPrefixCode()
{
    if (maximumLength > 32) maximumLength = 32;
    int32_t remaining = 0;
    for (int32_t i = 0; i < numberOfSymbols; i++)
        if (lengths[i] > 0 && lengths[i] <= maximumLength) remaining++;
    // Codes are assigned canonically: within each length they go out in symbol order, and moving
    // to the next length shifts the counter left, while lengths of zero, below zero or above
    // maximumLength get no code. Lengths {2,1,3,3} give symbol 1 code 0, symbol 0 code 10, and
    // symbols 2 and 3 codes 110 and 111. With shortestCodeIsZeros false each code is inverted
    // within its length, so symbol 1 gets 1 and symbol 0 gets 01.
    uint32_t code = 0;
    for (int32_t length = 1; length <= maximumLength && remaining > 0; length++) {
        for (int32_t i = 0; i < numberOfSymbols; i++) {
            if (lengths[i] != length) continue;
            uint32_t bits = shortestCodeIsZeros ? code : ~code;
            uint32_t mask = length == 32 ? 0xFFFFFFFFu : (1u << length) - 1;
            // A code that no longer fits its length means the lengths are over-subscribed.
            if (code > mask) raisePrefixFound();
            addValueForCodeWithHighBitFirst(i, bits & mask, length);
            code++;
            remaining--;
        }
        code <<= 1;
    }
}

StoPrefixCode::StoPrefixCode(const StoCodeTreeNode* staticTable)
    : statictree_(staticTable)
    , isstatic_(true)
{
}

// Growing tree_ may reallocate it, so callers index tree_ again after this call instead of holding
// a reference into it; an allocation failure becomes a Malloc StoException.
int32_t StoPrefixCode::newNode()
{
    try {
        tree_.push_back(freshNode);
    } catch (const std::bad_alloc&) {
        throw StoException(StoExceptionName::Malloc, "Realloc() failed");
    }
    return static_cast<int32_t>(tree_.size() - 1);
}

// Walks from the root taking the code's highest bit first and creates missing nodes on the way. It
// raises if the path passes a leaf, meaning an existing code is a prefix of this one. It also
// raises if the path ends on a node that is not fresh, meaning the same code or a longer code with
// this prefix. A length of 0 turns a fresh root itself into a leaf.
void StoPrefixCode::addValueForCodeWithHighBitFirst(int32_t value, uint32_t code, int32_t length)
{
    if (isstatic_) throw StoException("NSGenericException", "Attempted to add codes to a static prefix tree");
    if (length < 0 || length > 32)
        throw StoException(StoExceptionName::InvalidArgument, "Invalid code length");
    table1_.reset();
    table2_.reset();
    if (length > maxlength_) maxlength_ = length;
    if (length < minlength_) minlength_ = length;

    int32_t node = 0;
    for (int32_t i = length - 1; i >= 0; i--) {
        if (isLeaf(node)) raisePrefixFound();
        int bit = (code >> i) & 1;
        int32_t next = tree_[node].branches[bit];
        if (next < 0) {
            next = newNode();
            tree_[node].branches[bit] = next;
        }
        node = next;
    }
    if (!isFresh(tree_[node])) raisePrefixFound();
    tree_[node].branches[0] = tree_[node].branches[1] = value;
}

void StoPrefixCode::addValueForCodeWithLowBitFirst(int32_t value, uint32_t code, int32_t length)
{
    if (length < 0 || length > 32)
        throw StoException(StoExceptionName::InvalidArgument, "Invalid code length");
    // Reversal puts the first-read bit on top: code 0b011 of length 3 becomes 0b110, the order the
    // tree walk expects.
    addValueForCodeWithHighBitFirst(value, reverseBits(code, length), length);
}

// ---- building by branches ----

void StoPrefixCode::startBuildingTree()
{
    // startZeroBranch and startOneBranch each descend into a new child and push the parent,
    // makeLeafWithValue closes the current node as a leaf and returns to its parent, and
    // finishBranches returns one level once both children are done; popping an empty stack leaves
    // currnode_ where it is.
    currnode_ = 0;
    stack_.clear();
}

void StoPrefixCode::startBranch(int bit)
{
    if (isstatic_) throw StoException("NSGenericException", "Attempted to add codes to a static prefix tree");
    int32_t node = newNode();
    tree_[currnode_].branches[bit] = node;
    pushNode();
    currnode_ = node;
}

void StoPrefixCode::startZeroBranch()
{
    startBranch(0);
}
void StoPrefixCode::startOneBranch()
{
    startBranch(1);
}

void StoPrefixCode::makeLeafWithValue(int32_t value)
{
    if (isstatic_) throw StoException("NSGenericException", "Attempted to add codes to a static prefix tree");
    tree_[currnode_].branches[0] = tree_[currnode_].branches[1] = value;
    table1_.reset();
    table2_.reset();
    popNode();
}

void StoPrefixCode::finishBranches()
{
    popNode();
}

void StoPrefixCode::pushNode()
{
    try {
        stack_.push_back(currnode_);
    } catch (const std::bad_alloc&) {
        throw StoException(StoExceptionName::Malloc, "Realloc() failed");
    }
}

void StoPrefixCode::popNode()
{
    if (stack_.empty()) return;
    currnode_ = stack_.back();
    stack_.pop_back();
}

// ---- lookup tables ----

int32_t StoPrefixCode::tableSizeForReading() const
{
    // A static tree reads through one entry of 0 bits. Otherwise the table is exactly maxlength_
    // bits when that is 0..9, and 10 bits in every other case. This includes maxlength_ still at
    // INT32_MIN, as after building only by branches, which never updates it.
    if (isstatic_) return 0;
    if (maxlength_ >= 0 && maxlength_ <= 9) return maxlength_;
    return largestTableSize;
}

void StoPrefixCode::fillTableMSB(StoCodeTableEntry* table, int32_t node, int depth, int32_t index)
{
    // index holds the bits taken so far, first bit highest. The unread bits are the low tablesize_
    // - depth bits of a slot, so each entry fills one run of consecutive slots. With tablesize_ 3,
    // a leaf reached by bit 1 at depth 1 fills slots 4 to 7 with length 1.
    int32_t count = 1 << (tablesize_ - depth);
    int32_t first = index << (tablesize_ - depth);
    if (node < 0 || isLeaf(node) || depth == tablesize_) {
        StoCodeTableEntry entry = {-1, 0};
        if (node >= 0 && isLeaf(node))
            entry = {depth, branch(node, 0)};
        else if (node >= 0)
            entry = {tablesize_ + 1, node};
        for (int32_t i = 0; i < count; i++)
            table[first + i] = entry;
        return;
    }
    fillTableMSB(table, branch(node, 0), depth + 1, index * 2);
    fillTableMSB(table, branch(node, 1), depth + 1, index * 2 + 1);
}

void StoPrefixCode::fillTableLSB(StoCodeTableEntry* table, int32_t node, int depth, int32_t path)
{
    // Here the first bit read is bit 0 of the slot, so path gains bit depth for each 1 taken and
    // the unread bits are the high ones: with tablesize_ 3, a leaf reached by bit 1 at depth 1
    // fills slots 1, 3, 5 and 7.
    if (node < 0 || isLeaf(node) || depth == tablesize_) {
        StoCodeTableEntry entry = {-1, 0};
        if (node >= 0 && isLeaf(node))
            entry = {depth, branch(node, 0)};
        else if (node >= 0)
            entry = {tablesize_ + 1, node};
        for (int32_t k = 0; k < (1 << (tablesize_ - depth)); k++)
            table[path + (k << depth)] = entry;
        return;
    }
    fillTableLSB(table, branch(node, 0), depth + 1, path);
    fillTableLSB(table, branch(node, 1), depth + 1, path | (1 << depth));
}

void StoPrefixCode::makeTable()
{
    if (table1_) return;
    tablesize_ = tableSizeForReading();
    table1_ = std::make_unique<StoCodeTableEntry[]>(size_t {1} << tablesize_);
    fillTableMSB(table1_.get(), 0, 0, 0);
}

void StoPrefixCode::makeTableLE()
{
    if (table2_) return;
    tablesize_ = tableSizeForReading();
    table2_ = std::make_unique<StoCodeTableEntry[]>(size_t {1} << tablesize_);
    fillTableLSB(table2_.get(), 0, 0, 0);
}

// ---- reading ----

template<bool MSB> int32_t StoPrefixCode::readSymbol(IoInputBuffer* input, StoPrefixCode* code)
{
    if constexpr (MSB)
        code->makeTable();
    else
        code->makeTableLE();
    int32_t tablesize = code->tablesize_;
    const StoCodeTableEntry* table = MSB ? code->table1_.get() : code->table2_.get();
    const StoCodeTableEntry& entry = table[MSB ? IoInputBufferPeekBitsMSB(input, tablesize)
                                               : IoInputBufferPeekBitsLSB(input, tablesize)];
    auto skip = [input](int32_t bits) {
        if constexpr (MSB)
            IoInputBufferSkipPeekedBitsMSB(input, bits);
        else
            IoInputBufferSkipPeekedBitsLSB(input, bits);
    };
    // A -1 entry raises at once. A complete code consumes only its own length, leaving the
    // remaining peeked bits for the next symbol. Longer codes consume the full table width, then
    // continue bit by bit from the stored node and raise on a missing branch.
    if (entry.length < 0) raiseInvalidCode();
    if (entry.length <= tablesize) {
        skip(entry.length);
        return entry.value;
    }
    skip(tablesize);
    int32_t node = entry.value;
    while (!code->isLeaf(node)) {
        int bit = static_cast<int>(MSB ? IoInputBufferReadBitMSB(input) : IoInputBufferReadBitLSB(input));
        node = code->branch(node, bit);
        if (node < 0) raiseInvalidCode();
    }
    return code->branch(node, 0);
}

int32_t PrefixCodeReadSymbolMSB(IoInputBuffer* input, StoPrefixCode* code)
{
    return StoPrefixCode::readSymbol<true>(input, code);
}

int32_t PrefixCodeReadSymbolLSB(IoInputBuffer* input, StoPrefixCode* code)
{
    return StoPrefixCode::readSymbol<false>(input, code);
}
