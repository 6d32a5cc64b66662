// Zip method 6 (Implode): literals and matches coded with run-length-stored prefix codes, over a
// 4 KiB or 8 KiB window, with or without a literal code.
#pragma once

#include <memory>

#include "reader/codecs/StoLZSSHandle.h"
#include "reader/codecs/StoPrefixCode.h"

class StoZipImplodeHandle final : public StoFastLZSSHandle {
public:
    StoZipImplodeHandle(
        std::shared_ptr<StoHandle> handle, int64_t length, bool largeDictionary, bool hasLiterals);

protected:
    void resetLZSSHandle() override;
    void expandFromPosition(int64_t position) override;

private:
    std::shared_ptr<StoPrefixCode> readCode(int32_t numSymbols);

    std::shared_ptr<StoPrefixCode> literalcode_;
    std::shared_ptr<StoPrefixCode> lengthcode_;
    std::shared_ptr<StoPrefixCode> offsetcode_;
    int offsetbits_;
    bool literals_;
};
