// An immutable run of bytes that many holders can share without copying: a view
// (pointer, length) kept alive by a shared owner. Slicing is free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class StoData {
public:
    StoData() = default;
    StoData(std::vector<uint8_t> bytes)
    {
        auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        bytes_ = owner->data();
        length_ = owner->size();
        owner_ = std::move(owner);
    }
    StoData(const void* bytes, size_t length)
        : StoData(std::vector<uint8_t>(
            static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length))
    {
    }
    explicit StoData(std::string_view text)
        : StoData(text.data(), text.size())
    {
    }
    // A view of bytes kept alive by `owner` (which may be null for bytes the caller keeps alive).
    StoData(std::shared_ptr<const void> owner, const uint8_t* bytes, size_t length)
        : owner_(std::move(owner))
        , bytes_(bytes)
        , length_(length)
    {
    }

    const uint8_t* data() const { return bytes_; }
    size_t size() const { return length_; }
    size_t length() const { return length_; }
    bool empty() const { return length_ == 0; }
    const uint8_t* begin() const { return bytes_; }
    const uint8_t* end() const { return bytes_ + length_; }
    uint8_t operator[](size_t i) const { return bytes_[i]; }

    StoData subdata(size_t offset, size_t length) const { return StoData(owner_, bytes_ + offset, length); }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(begin(), end()); }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_), length_}; }
    std::string string() const { return std::string(view()); }

    friend bool operator==(const StoData& a, const StoData& b)
    {
        return a.length_ == b.length_ && (a.length_ == 0 || std::memcmp(a.bytes_, b.bytes_, a.length_) == 0);
    }

private:
    std::shared_ptr<const void> owner_;
    const uint8_t* bytes_ = nullptr;
    size_t length_ = 0;
};
