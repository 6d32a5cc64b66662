// The library's own inflater: raw Deflate, Deflate64 and the wide-distance-count and NSIS
// variants. Symbols are decoded through two-level lookup tables from a 64-bit bit buffer, and
// tokens expand straight into the window, so a request costs no call per byte or per token.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "reader/codecs/StoLZSSHandle.h"

enum StoDeflateVariant : int {
    StoDeflateVariantDeflate = 0,
    StoDeflateVariantDeflate64 = 1,
    StoDeflateVariantStuffItX = 2, // six-bit distance count
    StoDeflateVariantNSIS = 3, // stored blocks without a length complement; may end without a final block
};

class StoDeflateHandle : public StoFastLZSSHandle {
public:
    explicit StoDeflateHandle(std::shared_ptr<StoHandle> parent, int64_t length = StoUnknownSize,
        int variant = StoDeflateVariantDeflate);

    // The order in which a dynamic header stores the 19 code-length code lengths; from the next header on.
    void setMetaTableOrder(const int* order);

protected:
    void resetLZSSHandle() override;
    void expandFromPosition(int64_t position) override;

private:
    void readBlockHeader();
    void readDynamicCodes();
    void useFixedCodes();
    bool decodeCodedBlock();
    void copyStoredBlock();
    bool atEndOfInput();

    void refill();
    uint32_t readBits(int n);
    void checkOverrun();
    [[noreturn]] void raiseCorrupt();

    int variant_;
    int32_t dictsize_; // farthest distance a match may reach back
    int32_t maxmatch_; // longest match a length symbol can give

    // Bits ahead of input_->currbyte, lowest first. Zero bytes stand in for input past its end;
    // overrun_ counts them so that consuming one raises end-of-file.
    uint64_t bitbuf_ = 0;
    uint32_t bitcount_ = 0;
    uint32_t overrun_ = 0;

    bool storedblock_ = false;
    bool lastblock_ = false;
    bool blockended_ = false;
    uint32_t storedcount_ = 0;
    std::array<int, 19> order_;

    // Decoding tables: a 10-bit primary table followed by its subtables.
    std::vector<uint32_t> dynamicliteral_, dynamicdistance_, fixedliteral_, fixeddistance_, metatable_;
    const uint32_t* literaltable_ = nullptr;
    const uint32_t* distancetable_ = nullptr;
    std::array<uint32_t, 288> literalentries_;
    std::array<uint32_t, 64> distanceentries_;
};
