// Stream makers shared by the Deflate, zlib and bzip2 tests: varied inputs, zlib's deflate at a
// given level and strategy, and a least-significant-bit-first bit writer for hand-made streams.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestHandles.h"

inline std::vector<uint8_t> textInput(size_t n)
{
    static const char* words[]
        = {"archive ", "stream ", "window ", "the ", "of ", "match ", "literal ", "\n"};
    std::vector<uint8_t> out;
    uint32_t seed = 1;
    while (out.size() < n) {
        seed = seed * 1103515245 + 12345;
        const char* w = words[(seed >> 16) % 8];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    }
    out.resize(n);
    return out;
}

inline std::vector<uint8_t> randomInput(size_t n, uint32_t seed = 9)
{
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        seed = seed * 1664525 + 1013904223;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return out;
}

// Text, noise, a long run and a short-period pattern, so that every kind of block and match occurs.
inline std::vector<uint8_t> mixedInput(size_t n)
{
    std::vector<uint8_t> out = textInput(n / 4);
    std::vector<uint8_t> noise = randomInput(n / 4);
    out.insert(out.end(), noise.begin(), noise.end());
    out.insert(out.end(), n / 8, 0);
    for (size_t i = 0; i < n / 8; i++)
        out.push_back("xyz"[i % 3]);
    std::vector<uint8_t> again = textInput(n / 4);
    out.insert(out.end(), again.begin(), again.end());
    return out;
}

// windowBits -15 gives raw Deflate, 15 zlib-wrapped data.
inline std::vector<uint8_t> zlibCompress(
    const std::vector<uint8_t>& data, int level, int strategy = Z_DEFAULT_STRATEGY, int windowBits = -15)
{
    z_stream zs {};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, strategy), Z_OK);
    std::vector<uint8_t> out(deflateBound(&zs, data.size()) + 16);
    zs.next_in = const_cast<uint8_t*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// zlib's own inflate of a raw Deflate stream: the control for our inflater.
inline std::vector<uint8_t> zlibInflateRaw(const std::vector<uint8_t>& stream)
{
    z_stream zs {};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    std::vector<uint8_t> out;
    uint8_t buffer[65536];
    zs.next_in = const_cast<uint8_t*>(stream.data());
    zs.avail_in = static_cast<uInt>(stream.size());
    int result;
    do {
        zs.next_out = buffer;
        zs.avail_out = sizeof(buffer);
        result = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof(buffer) - zs.avail_out));
    } while (result == Z_OK);
    EXPECT_EQ(result, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

// Writes a Deflate bit stream: fields lowest bit first, Huffman codes highest bit first.
class DeflateBitWriter {
public:
    void bits(uint32_t value, int n)
    {
        for (int i = 0; i < n; i++)
            bit((value >> i) & 1);
    }
    void code(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            bit((value >> i) & 1);
    }
    // A symbol of the fixed literal/length code.
    void fixedSymbol(int s)
    {
        if (s < 144)
            code(0x30 + s, 8);
        else if (s < 256)
            code(0x190 + s - 144, 9);
        else if (s < 280)
            code(s - 256, 7);
        else
            code(0xC0 + s - 280, 8);
    }
    void alignedBytes(std::initializer_list<int> values)
    {
        count_ = 0;
        for (int v : values)
            bytes_.push_back(static_cast<uint8_t>(v));
    }
    std::vector<uint8_t> bytes() const { return bytes_; }

private:
    void bit(uint32_t b)
    {
        if (count_ == 0) bytes_.push_back(0);
        bytes_.back() |= static_cast<uint8_t>(b << count_);
        count_ = (count_ + 1) % 8;
    }
    std::vector<uint8_t> bytes_;
    int count_ = 0;
};
