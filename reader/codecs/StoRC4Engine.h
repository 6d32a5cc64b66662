// RC4 keystream generator for the RC4 decryption stream, StuffIt 5 / StuffIt X and the
// document reader. Encryption and decryption are the same XOR.
#pragma once

#include <cstdint>
#include <memory>

#include "reader/core/StoData.h"

class StoRC4Engine {
public:
    static std::shared_ptr<StoRC4Engine> engineWithKey(const StoData& key);
    // An empty key leaves the permutation as the key schedule makes it from key bytes of zero.
    explicit StoRC4Engine(const StoData& key);

    void encryptBytes(uint8_t* bytes, int32_t length);
    StoData encryptedData(const StoData& data);
    // Advances the keystream without output; a count of 0 or less does nothing.
    void skipBytes(int32_t count);

private:
    uint8_t s_[256];
    int32_t i_ = 0;
    int32_t j_ = 0;
};
