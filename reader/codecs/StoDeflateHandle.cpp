// Decoding tables. Every entry is one 32-bit word:
//   bits 0-7   bits to consume (the code length, or the primary bits for a subtable link)
//   bits 8-12  extra bits that follow the code (for a link: the subtable's index bits)
//   bits 13-15 kind: literal, length or distance base, end of block, subtable link, invalid
//   bits 16-31 literal byte, base value, or subtable offset
// Symbols of up to 10 bits resolve with one lookup; longer ones with one more in a subtable.
// Incomplete codes leave invalid entries, which raise the decrunch error when met.
#include "reader/codecs/StoDeflateHandle.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "reader/core/StoException.h"

namespace {

// The kind sits in bits 13 to 15 of an entry, so at most eight kinds fit.
enum EntryKind : uint32_t { KindLiteral, KindBase, KindEnd, KindLink, KindInvalid };

constexpr int PrimaryBits = 10;
// Code-length codes have 3-bit lengths, so none exceeds 7 bits. A 7-bit meta table therefore never
// needs subtables.
constexpr int MetaBits = 7;
constexpr int MaxCodeLength = 15;
// The kind is invalid and the length is 0, so decoding one consumes nothing before the error is
// raised.
constexpr uint32_t InvalidEntry = KindInvalid << 13;

constexpr uint32_t makeEntry(uint32_t kind, uint32_t extra, uint32_t value)
{
    return (value << 16) | (kind << 13) | (extra << 8);
}
inline uint32_t entryLength(uint32_t e)
{
    return e & 0xFF;
}
inline uint32_t entryExtra(uint32_t e)
{
    return (e >> 8) & 0x1F;
}
inline uint32_t entryKind(uint32_t e)
{
    return (e >> 13) & 7;
}
inline uint32_t entryValue(uint32_t e)
{
    return e >> 16;
}
inline uint64_t lowBits(uint64_t bits, uint32_t n)
{
    // n of 0 gives 0, so symbols with no extra bits add nothing to their base.
    return bits & ((uint64_t {1} << n) - 1);
}

// The order in which a dynamic header stores the 19 code-length code lengths, unless
// setMetaTableOrder replaces it.
constexpr int defaultOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Symbol 265 + k uses lengthBases[k] with (265 + k - 261) >> 2 extra bits, as the constructor sets
// it up.
constexpr uint32_t lengthBases[20]
    = {11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
// Distance code d from 4 up uses distanceBases[d - 4] with (d - 2) >> 1 extra bits.
constexpr uint32_t distanceBases[28] = {5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769,
    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};

uint32_t reverseBits(uint32_t code, int length)
{
    uint32_t reversed = 0;
    for (int i = 0; i < length; i++)
        reversed |= ((code >> i) & 1) << (length - 1 - i);
    return reversed;
}

// Builds the table for canonical code lengths (each 0..15) read lowest bit first; entries[s] is
// symbol s's entry without its length. Fails for over-subscribed lengths.
bool buildTable(
    std::vector<uint32_t>& table, const uint8_t* lengths, int count, int primaryBits, const uint32_t* entries)
{
    int counts[MaxCodeLength + 1] = {};
    for (int s = 0; s < count; s++)
        counts[lengths[s]]++;
    // Kraft check: left is the number of unused codes of the current length. Three codes of length
    // 1 give left = 2 - 3 = -1, so the table is rejected. A positive remainder is allowed and
    // leaves invalid entries.
    int left = 1;
    for (int len = 1; len <= MaxCodeLength; len++) {
        left = 2 * left - counts[len];
        if (left < 0) return false;
    }

    const uint32_t primarySize = 1u << primaryBits;
    // The subtable size of each long-code prefix (first primaryBits bits, highest first).
    uint8_t subBits[1 << PrimaryBits] = {};
    uint32_t next[MaxCodeLength + 2] = {};
    uint32_t code = 0;
    // Zero-length symbols were counted above but take no codes, so they must not shift the
    // canonical starting codes.
    counts[0] = 0;
    for (int len = 1; len <= MaxCodeLength; len++) {
        // Each length's first canonical code follows all shorter codes, doubled. Lengths {2, 2, 3,
        // 3} give next[2] = 0 and next[3] = (0 + 2) << 1 = 4.
        code = (code + counts[len - 1]) << 1;
        next[len] = code;
    }
    uint32_t firstcode[MaxCodeLength + 2];
    // The first pass advances next, so the starting codes are saved for the second pass.
    std::copy(next, next + MaxCodeLength + 2, firstcode);
    for (int s = 0; s < count; s++) {
        int len = lengths[s];
        if (len <= primaryBits) continue;
        // The top primaryBits bits of a long code are the first ones read, and they choose its
        // subtable. The widest code sharing a prefix sets the subtable width.
        uint32_t prefix = next[len]++ >> (len - primaryBits);
        subBits[prefix] = static_cast<uint8_t>(std::max<int>(subBits[prefix], len - primaryBits));
    }

    uint32_t subOffset[1 << PrimaryBits] = {};
    uint32_t size = primarySize;
    // Subtables are laid out after the primary table in prefix order, each 1 << subBits entries
    // long.
    for (uint32_t prefix = 0; prefix < primarySize; prefix++) {
        if (!subBits[prefix]) continue;
        subOffset[prefix] = size;
        size += 1u << subBits[prefix];
    }
    table.assign(size, InvalidEntry);
    for (uint32_t prefix = 0; prefix < primarySize; prefix++) {
        if (!subBits[prefix]) continue;
        // Bits are read lowest first, so the link is stored at the prefix reversed. Its length
        // field makes decode drop the primary bits before indexing the subtable.
        table[reverseBits(prefix, primaryBits)]
            = makeEntry(KindLink, subBits[prefix], subOffset[prefix]) | primaryBits;
    }

    std::copy(firstcode, firstcode + MaxCodeLength + 2, next);
    for (int s = 0; s < count; s++) {
        int len = lengths[s];
        if (len == 0) continue;
        uint32_t c = next[len]++;
        uint32_t reversed = reverseBits(c, len);
        if (len <= primaryBits) {
            // A short code owns every index whose low len bits equal its reversed code. With len 3
            // and reversed 5, that is indices 5, 13, 21 and so on up to 1021.
            for (uint32_t i = reversed; i < primarySize; i += 1u << len)
                table[i] = entries[s] | len;
            continue;
        }
        // Within the subtable the code is indexed by the bits after the prefix. The entry's length
        // is only those remaining bits, since the link has already consumed primaryBits.
        uint32_t prefix = c >> (len - primaryBits);
        uint32_t sub = len - primaryBits;
        uint32_t base = subOffset[prefix];
        for (uint32_t i = reversed >> primaryBits; i < (1u << subBits[prefix]); i += 1u << sub)
            table[base + i] = entries[s] | sub;
    }
    return true;
}

inline uint64_t loadLittleEndian64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    // Bit order is lowest first across bytes, so the word must be read little-endian on any host.
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

} // namespace

// The window holds four times the dictionary size. Deflate64 matches reach back 65536 bytes and
// may be up to 65538 long.
StoDeflateHandle::StoDeflateHandle(std::shared_ptr<StoHandle> parent, int64_t length, int variant)
    : StoFastLZSSHandle(
        std::move(parent), length, (variant == StoDeflateVariantDeflate64 ? 65536 : 32768) * 4, 16384)
    , variant_(variant)
    , dictsize_(variant == StoDeflateVariantDeflate64 ? 65536 : 32768)
    , maxmatch_(variant == StoDeflateVariantDeflate64 ? 65538 : 258)
{
    std::copy(defaultOrder, defaultOrder + 19, order_.begin());
    for (uint32_t s = 0; s < 288; s++) {
        if (s < 256)
            literalentries_[s] = makeEntry(KindLiteral, 0, s);
        else if (s == 256)
            literalentries_[s] = makeEntry(KindEnd, 0, 0);
        else if (s <= 264)
            literalentries_[s] = makeEntry(KindBase, 0, s - 254);
        else if (s <= 284)
            literalentries_[s] = makeEntry(KindBase, (s - 261) >> 2, lengthBases[s - 265]);
        else if (variant_ == StoDeflateVariantDeflate64)
            literalentries_[s] = makeEntry(KindBase, 16, 3);
        else
            literalentries_[s] = makeEntry(KindBase, 0, 258);
    }
    // Codes 32 to 63 are reachable only through the six-bit distance count. They are invalid, so
    // decoding one raises the decrunch error.
    for (uint32_t d = 0; d < 64; d++) {
        if (d <= 3)
            distanceentries_[d] = makeEntry(KindBase, 0, d + 1);
        else if (d < 32)
            distanceentries_[d] = makeEntry(KindBase, (d - 2) >> 1, distanceBases[d - 4]);
        else
            distanceentries_[d] = InvalidEntry;
    }
}

void StoDeflateHandle::setMetaTableOrder(const int* order)
{
    // Each value indexes metalengths in readDynamicCodes, so anything outside 0..18 is rejected
    // before order_ changes.
    for (int i = 0; i < 19; i++)
        if (order[i] < 0 || order[i] > 18)
            throw StoException(StoExceptionName::InvalidArgument, "Invalid meta table order");
    std::copy(order, order + 19, order_.begin());
}

// ---- bit input ----

void StoDeflateHandle::refill()
{
    IoInputBuffer* in = input_.get();
    // Tops the buffer up a byte at a time to at least 56 bits. Once input is exhausted, zero bytes
    // are counted as overrun instead of failing at once, because lookahead may reach past the real
    // end.
    while (bitcount_ < 56) {
        if (in->currbyte < in->bufbytes) {
            bitbuf_ |= static_cast<uint64_t>(in->buffer[in->currbyte++]) << bitcount_;
        } else if (!in->eof) {
            IoInputBufferRefill(in);
            continue;
        } else {
            overrun_++;
        }
        bitcount_ += 8;
    }
    checkOverrun();
}

void StoDeflateHandle::checkOverrun()
{
    // Filler bytes sit at the top of the buffer. With 2 filler bytes, 16 bits or fewer left means
    // a consumed bit was filler. For example, 20 bits left is fine and 15 raises end-of-file.
    if (overrun_ * 8 > bitcount_) IoInputBufferRaiseEOF(input_.get());
}

uint32_t StoDeflateHandle::readBits(int n)
{
    if (bitcount_ < static_cast<uint32_t>(n)) refill();
    uint32_t value = static_cast<uint32_t>(lowBits(bitbuf_, n));
    bitbuf_ >>= n;
    bitcount_ -= n;
    checkOverrun();
    return value;
}

// Bits read past the end of the input explain any nonsense decoded from them.
void StoDeflateHandle::raiseCorrupt()
{
    checkOverrun();
    StoException::raiseDecrunchException();
}

bool StoDeflateHandle::atEndOfInput()
{
    IoInputBuffer* in = input_.get();
    if (in->currbyte >= in->bufbytes && !in->eof) IoInputBufferRefill(in);
    // The input is at its end when it is drained and the buffer holds less than one real byte
    // beyond its filler.
    return in->eof && in->currbyte >= in->bufbytes && bitcount_ < overrun_ * 8 + 8;
}

// ---- block headers ----

void StoDeflateHandle::resetLZSSHandle()
{
    // A restart discards all bit state and reads the first block header afresh.
    bitbuf_ = 0;
    bitcount_ = 0;
    overrun_ = 0;
    lastblock_ = false;
    readBlockHeader();
}

void StoDeflateHandle::readBlockHeader()
{
    lastblock_ = readBits(1) != 0;
    uint32_t type = readBits(2);
    storedblock_ = false;
    blockended_ = false;
    switch (type) {
    case 0: {
        // A stored block starts on a byte boundary. Since only whole bytes enter the buffer,
        // bitcount_ & 7 is the unread remainder of the current byte.
        uint32_t partial = bitcount_ & 7;
        bitbuf_ >>= partial;
        bitcount_ -= partial;
        storedcount_ = readBits(16);
        // NSIS stored blocks carry no length complement, so the second 16-bit field is not read
        // for them.
        if (variant_ != StoDeflateVariantNSIS && (storedcount_ ^ readBits(16)) != 0xFFFF) raiseCorrupt();
        storedblock_ = true;
        break;
    }
    case 1:
        useFixedCodes();
        break;
    case 2:
        readDynamicCodes();
        break;
    default:
        raiseCorrupt();
    }
}

void StoDeflateHandle::useFixedCodes()
{
    // The fixed tables are built on first use and kept for every later fixed block.
    if (fixedliteral_.empty()) {
        uint8_t lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        buildTable(fixedliteral_, lengths, 288, PrimaryBits, literalentries_.data());
        std::fill(lengths, lengths + 32, 5);
        buildTable(fixeddistance_, lengths, 32, PrimaryBits, distanceentries_.data());
    }
    literaltable_ = fixedliteral_.data();
    distancetable_ = fixeddistance_.data();
}

void StoDeflateHandle::readDynamicCodes()
{
    // hlit is 257..288 and hdist is 1..32, or 1..64 with the six-bit count. Both fit the lengths
    // array below.
    uint32_t hlit = readBits(5) + 257;
    uint32_t hdist = readBits(variant_ == StoDeflateVariantStuffItX ? 6 : 5) + 1;
    uint32_t hclen = readBits(4) + 4;

    uint8_t metalengths[19] = {};
    for (uint32_t i = 0; i < hclen; i++)
        metalengths[order_[i]] = static_cast<uint8_t>(readBits(3));
    static const uint32_t metaentries[19] = {makeEntry(KindLiteral, 0, 0), makeEntry(KindLiteral, 0, 1),
        makeEntry(KindLiteral, 0, 2), makeEntry(KindLiteral, 0, 3), makeEntry(KindLiteral, 0, 4),
        makeEntry(KindLiteral, 0, 5), makeEntry(KindLiteral, 0, 6), makeEntry(KindLiteral, 0, 7),
        makeEntry(KindLiteral, 0, 8), makeEntry(KindLiteral, 0, 9), makeEntry(KindLiteral, 0, 10),
        makeEntry(KindLiteral, 0, 11), makeEntry(KindLiteral, 0, 12), makeEntry(KindLiteral, 0, 13),
        makeEntry(KindLiteral, 0, 14), makeEntry(KindLiteral, 0, 15), makeEntry(KindLiteral, 0, 16),
        makeEntry(KindLiteral, 0, 17), makeEntry(KindLiteral, 0, 18)};
    if (!buildTable(metatable_, metalengths, 19, MetaBits, metaentries)) raiseCorrupt();

    // Literal and distance lengths are read as one sequence, so a repeat may run across the
    // boundary between them.
    uint8_t lengths[288 + 64] = {};
    uint32_t total = hlit + hdist;
    uint32_t i = 0;
    while (i < total) {
        // Seven bits are enough to index the meta table, since no code-length code is longer.
        if (bitcount_ < MetaBits) refill();
        uint32_t e = metatable_[lowBits(bitbuf_, MetaBits)];
        if (entryKind(e) != KindLiteral) raiseCorrupt();
        bitbuf_ >>= entryLength(e);
        bitcount_ -= entryLength(e);
        uint32_t symbol = entryValue(e);
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint32_t repeat;
        uint8_t value = 0;
        if (symbol == 16) {
            // Symbol 16 repeats the previous length, so it cannot come first. Symbols 17 and 18
            // repeat zero.
            if (i == 0) raiseCorrupt();
            value = lengths[i - 1];
            repeat = 3 + readBits(2);
        } else if (symbol == 17) {
            repeat = 3 + readBits(3);
        } else {
            repeat = 11 + readBits(7);
        }
        // A repeat may not run past hlit + hdist lengths.
        if (i + repeat > total) raiseCorrupt();
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
    }
    // Both tables are built only after every length is read, because the distance lengths start at
    // lengths + hlit.
    if (!buildTable(dynamicliteral_, lengths, static_cast<int>(hlit), PrimaryBits, literalentries_.data()))
        raiseCorrupt();
    if (!buildTable(
            dynamicdistance_, lengths + hlit, static_cast<int>(hdist), PrimaryBits, distanceentries_.data()))
        raiseCorrupt();
    literaltable_ = dynamicliteral_.data();
    distancetable_ = dynamicdistance_.data();
}

// ---- expansion ----

void StoDeflateHandle::expandFromPosition(int64_t)
{
    while (lzss.position < bufferend) {
        if (blockended_) {
            checkOverrun();
            // An NSIS stream may stop without a final block, so running out of input after a
            // complete block also ends it.
            if (lastblock_ || (variant_ == StoDeflateVariantNSIS && atEndOfInput())) {
                endLZSSHandle();
                return;
            }
            readBlockHeader();
        } else if (storedblock_) {
            copyStoredBlock();
        } else {
            blockended_ = decodeCodedBlock();
        }
    }
}

void StoDeflateHandle::copyStoredBlock()
{
    IoInputBuffer* in = input_.get();
    while (storedcount_ > 0 && lzss.position < bufferend) {
        // Bytes already in the bit buffer precede the input bytes, and they are emitted one at a
        // time.
        if (bitcount_ >= 8) {
            // Whole bytes already taken into the bit buffer come first.
            if (bitcount_ <= overrun_ * 8) IoInputBufferRaiseEOF(in);
            FastLZSSEmitLiteral(static_cast<uint8_t>(bitbuf_));
            bitbuf_ >>= 8;
            bitcount_ -= 8;
            storedcount_--;
            continue;
        }
        // Once the buffer is empty, any stray bits left above the count are cleared, so a later
        // refill's OR starts from zero.
        bitbuf_ = 0;
        if (in->currbyte >= in->bufbytes) {
            if (in->eof) IoInputBufferRaiseEOF(in);
            IoInputBufferRefill(in);
            continue;
        }
        if (lzss.position >= flushbarrier) FastLZSSFlushOutput();
        // A chunk may not pass the flush barrier, the requested end, the window's wrap point, the
        // stored count or the buffered input. The memcpy then lands in one contiguous piece.
        int64_t room = std::min(flushbarrier, bufferend) - lzss.position;
        int32_t index = static_cast<int32_t>(lzss.position & lzss.mask);
        uint32_t chunk = std::min<uint32_t>({storedcount_, in->bufbytes - in->currbyte,
            static_cast<uint32_t>(std::min<int64_t>(room, windowSize() - index))});
        std::memcpy(lzss.window.get() + index, in->buffer + in->currbyte, chunk);
        in->currbyte += chunk;
        lzss.position += chunk;
        storedcount_ -= chunk;
    }
    // The block is complete only when its count reaches 0. Otherwise the request was met first,
    // and copying resumes on the next call.
    if (storedcount_ == 0) blockended_ = true;
}

// The hot loop: decodes symbols of the current coded block into the window until the block
// ends (returns true) or the caller's request is met. State lives in locals while it runs.
bool StoDeflateHandle::decodeCodedBlock()
{
    IoInputBuffer* in = input_.get();
    // Working copies of the bit and output state stay in locals and are written back by save()
    // before anything that may flush, refill or throw.
    uint32_t cur = in->currbyte, end = in->bufbytes;
    uint64_t bitbuf = bitbuf_;
    uint32_t bitcount = bitcount_;
    int64_t pos = lzss.position;
    uint8_t* window = lzss.window.get();
    const int32_t mask = lzss.mask;
    const int32_t size = mask + 1;
    const uint32_t* littable = literaltable_;
    const uint32_t* disttable = distancetable_;
    const int64_t margin = maxmatch_ + 8; // a token's bytes plus the word copy's overrun
    // Starting at 0 forces the first iteration through the flush and limit setup.
    int64_t limit = 0;

    auto save = [&] {
        in->currbyte = cur;
        bitbuf_ = bitbuf;
        bitcount_ = bitcount;
        lzss.position = pos;
    };
    auto load = [&] {
        cur = in->currbyte;
        end = in->bufbytes;
        bitbuf = bitbuf_;
        bitcount = bitcount_;
    };
    auto refillBits = [&] {
        if (end - cur >= 8) {
            bitbuf |= loadLittleEndian64(in->buffer + cur) << bitcount;
            // Only whole bytes are advanced, so bitcount becomes bitcount | 56. From 10, cur moves
            // 6 bytes and 10 + 48 = 58 = 10 | 56. Bits loaded above the new count repeat the next
            // byte at the place where it will be ORed in again.
            cur += (63 - bitcount) >> 3;
            bitcount |= 56;
        } else {
            save();
            refill();
            load();
        }
    };
    auto decode = [&](const uint32_t* table) {
        uint32_t e = table[lowBits(bitbuf, PrimaryBits)];
        // Only codes longer than 10 bits reach a link, and the second lookup uses the subtable's
        // own index width.
        if (entryKind(e) == KindLink) {
            bitbuf >>= PrimaryBits;
            bitcount -= PrimaryBits;
            e = table[entryValue(e) + lowBits(bitbuf, entryExtra(e))];
        }
        bitbuf >>= entryLength(e);
        bitcount -= entryLength(e);
        return e;
    };

    for (;;) {
        if (pos >= limit) {
            save();
            if (pos >= bufferend) {
                checkOverrun();
                return false;
            }
            FastLZSSFlushOutput();
            // Keeping pos below flushbarrier - margin lets a whole match plus its word overrun be
            // written without checking the barrier per token.
            limit = std::min(bufferend, flushbarrier - margin);
        }
        refillBits();
        uint32_t e = decode(littable);
        if (entryKind(e) == KindLiteral) {
            window[pos & mask] = static_cast<uint8_t>(entryValue(e));
            pos++;
            continue;
        }
        if (entryKind(e) != KindBase) {
            save();
            if (entryKind(e) == KindEnd) return true;
            raiseCorrupt();
        }
        uint32_t length = entryValue(e) + static_cast<uint32_t>(lowBits(bitbuf, entryExtra(e)));
        bitbuf >>= entryExtra(e);
        bitcount -= entryExtra(e);
        // 29 bits cover the longest distance code of 15 bits plus at most 14 extra bits.
        if (bitcount < 29) refillBits();
        e = decode(disttable);
        if (entryKind(e) != KindBase) {
            save();
            raiseCorrupt();
        }
        uint32_t distance = entryValue(e) + static_cast<uint32_t>(lowBits(bitbuf, entryExtra(e)));
        bitbuf >>= entryExtra(e);
        bitcount -= entryExtra(e);
        // A match may not reach before the first output byte or farther back than the dictionary.
        if (distance > pos || distance > static_cast<uint32_t>(dictsize_)) {
            save();
            raiseCorrupt();
        }

        int32_t to = static_cast<int32_t>(pos & mask);
        // The fast copy needs neither source nor destination to wrap around the window.
        if (to >= static_cast<int32_t>(distance) && to + static_cast<int64_t>(length) <= size) {
            uint8_t* dst = window + to;
            const uint8_t* src = dst - distance;
            // At a distance of 8 or more, each 8-byte read lies wholly in bytes already written.
            // With distance 8 and length 20, three words repeat the previous 8 bytes.
            if (distance >= 8) {
                // Whole words; the last may run up to 7 bytes past the match into unused window.
                uint8_t* stop = dst + length;
                do {
                    std::memcpy(dst, src, 8);
                    dst += 8;
                    src += 8;
                } while (dst < stop);
            } else {
                LZSSCopyForward(dst, distance, static_cast<int32_t>(length));
            }
        } else {
            // Matches that wrap around the window are handled by the general copy.
            LZSSWindowCopyMatch(&lzss, pos, distance, static_cast<int32_t>(length));
        }
        pos += length;
    }
}
