/*
 * Implements RC4: the constructor runs the key schedule over s_, and encryptBytes XORs bytes in
 * place with the keystream. i_ and j_ are kept between calls, so consecutive calls continue one
 * stream instead of restarting it. skipBytes advances the same state without producing output.
 */
#include "reader/codecs/StoRC4Engine.h"

#include <algorithm>
#include <utility>
#include <vector>

std::shared_ptr<StoRC4Engine> StoRC4Engine::engineWithKey(const StoData& key)
{
    return std::make_shared<StoRC4Engine>(key);
}

StoRC4Engine::StoRC4Engine(const StoData& key)
{
    for (int n = 0; n < 256; n++)
        s_[n] = static_cast<uint8_t>(n);
    size_t length = key.size();
    uint8_t j = 0;
    for (int n = 0; n < 256; n++) {
        j += s_[n] + (length ? key[n % length] : 0);
        std::swap(s_[n], s_[j]);
    }
}

void StoRC4Engine::encryptBytes(uint8_t* bytes, int32_t length)
{
    uint8_t i = static_cast<uint8_t>(i_), j = static_cast<uint8_t>(j_);
    for (int32_t n = 0; n < length; n++) {
        i++;
        j += s_[i];
        std::swap(s_[i], s_[j]);
        bytes[n] ^= s_[static_cast<uint8_t>(s_[i] + s_[j])];
    }
    i_ = i;
    j_ = j;
}

StoData StoRC4Engine::encryptedData(const StoData& data)
{
    std::vector<uint8_t> bytes = data.bytes();
    // encryptBytes takes an int32_t length, so larger data goes through in pieces of 2^30 bytes;
    // the state carries over, giving the same result as one pass.
    constexpr size_t chunk = 1 << 30;
    for (size_t offset = 0; offset < bytes.size(); offset += chunk) {
        encryptBytes(bytes.data() + offset, static_cast<int32_t>(std::min(chunk, bytes.size() - offset)));
    }
    return StoData(std::move(bytes));
}

void StoRC4Engine::skipBytes(int32_t count)
{
    uint8_t i = static_cast<uint8_t>(i_), j = static_cast<uint8_t>(j_);
    for (int32_t n = 0; n < count; n++) {
        i++;
        j += s_[i];
        std::swap(s_[i], s_[j]);
    }
    i_ = i;
    j_ = j;
}
