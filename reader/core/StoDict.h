// The entry dictionary: a small map from key strings to values, made for every entry of every
// archive and for archive properties. A flat vector with linear lookup, as entries hold few keys.
#pragma once

#include "reader/core/StoData.h"
#include "reader/core/StoDate.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class StoString;
class StoPath;
class StoDict;
struct StoValue;

using StoArray = std::vector<StoValue>;
// Anything a parser keeps in an entry for itself, compared by identity.
using StoObject = std::shared_ptr<void>;

struct StoValue {
    using Variant = std::variant<int64_t, uint64_t, double, bool, std::string, StoData, StoDate,
        std::shared_ptr<const StoString>, std::shared_ptr<const StoPath>, std::shared_ptr<const StoArray>,
        std::shared_ptr<const StoDict>, StoObject>;
    Variant value;

    StoValue()
        : value(int64_t(0))
    {
    }
    StoValue(int v)
        : value(int64_t(v))
    {
    }
    StoValue(unsigned v)
        : value(uint64_t(v))
    {
    }
    StoValue(long v)
        : value(int64_t(v))
    {
    }
    StoValue(unsigned long v)
        : value(uint64_t(v))
    {
    }
    StoValue(long long v)
        : value(int64_t(v))
    {
    }
    StoValue(unsigned long long v)
        : value(uint64_t(v))
    {
    }
    StoValue(double v)
        : value(v)
    {
    }
    StoValue(bool v)
        : value(v)
    {
    }
    StoValue(std::string v)
        : value(std::move(v))
    {
    }
    StoValue(const char* v)
        : value(std::string(v))
    {
    }
    StoValue(StoData v)
        : value(std::move(v))
    {
    }
    StoValue(StoDate v)
        : value(v)
    {
    }
    StoValue(std::shared_ptr<const StoString> v)
        : value(std::move(v))
    {
    }
    StoValue(std::shared_ptr<const StoPath> v)
        : value(std::move(v))
    {
    }
    StoValue(StoArray v)
        : value(std::make_shared<const StoArray>(std::move(v)))
    {
    }
    StoValue(std::shared_ptr<const StoArray> v)
        : value(std::move(v))
    {
    }
    StoValue(StoDict v);
    StoValue(std::shared_ptr<const StoDict> v)
        : value(std::move(v))
    {
    }
    static StoValue object(StoObject v)
    {
        StoValue result;
        result.value = std::move(v);
        return result;
    }

    template<class T> const T* getIf() const { return std::get_if<T>(&value); }
    // Integers, booleans and doubles are all numbers.
    bool isNumber() const { return value.index() <= 3; }
    // Any number as a signed 64-bit integer (doubles truncated and clamped).
    std::optional<int64_t> int64Value() const;
    std::optional<uint64_t> uint64Value() const;
    std::optional<double> doubleValue() const;
    bool boolValue() const { return int64Value().value_or(0) != 0; }
};

// A dictionary key. Nearly every key is a short constant, so keys of up to 23 bytes are kept
// inline, in 24 bytes, and a dictionary's keys cost no allocation of their own.
class StoDictKey {
public:
    explicit StoDictKey(std::string_view key) { assign(key); }
    StoDictKey(const StoDictKey& other) { assign(other.view()); }
    StoDictKey& operator=(const StoDictKey& other)
    {
        if (this != &other) {
            release();
            assign(other.view());
        }
        return *this;
    }
    StoDictKey(StoDictKey&& other) noexcept
    {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.bytes_[tagOffset] = 0;
    }
    StoDictKey& operator=(StoDictKey&& other) noexcept
    {
        if (this != &other) {
            release();
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.bytes_[tagOffset] = 0;
        }
        return *this;
    }
    ~StoDictKey() { release(); }

    std::string_view view() const
    {
        if (!onHeap()) return {bytes_, size_t(uint8_t(bytes_[tagOffset]))};
        return {heapPointer(), heapSize()};
    }
    operator std::string_view() const { return view(); }
    std::string string() const { return std::string(view()); }
    bool operator==(std::string_view other) const
    {
        std::string_view mine = view();
        return mine.size() == other.size() && std::memcmp(mine.data(), other.data(), mine.size()) == 0;
    }

private:
    // Inline: the bytes, then their count in the last byte. On the heap: a pointer and a size,
    // and heapTag in the last byte.
    static constexpr size_t tagOffset = 23;
    static constexpr char heapTag = char(0xFF);
    bool onHeap() const { return bytes_[tagOffset] == heapTag; }
    char* heapPointer() const
    {
        char* pointer;
        std::memcpy(&pointer, bytes_, sizeof pointer);
        return pointer;
    }
    size_t heapSize() const
    {
        size_t size;
        std::memcpy(&size, bytes_ + sizeof(char*), sizeof size);
        return size;
    }
    void assign(std::string_view key);
    void release()
    {
        if (onHeap()) delete[] heapPointer();
        bytes_[tagOffset] = 0;
    }

    alignas(8) char bytes_[24];
};

class StoDict {
public:
    using Entry = std::pair<StoDictKey, StoValue>;

    StoDict() = default;
    // Room for `count` keys; otherwise the first key makes room for eight.
    void reserve(size_t count) { entries_.reserve(count); }

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::vector<std::string> allKeys() const;

    bool contains(std::string_view key) const { return find(key) != nullptr; }
    const StoValue* find(std::string_view key) const;
    StoValue* find(std::string_view key);
    // Adds the key, or replaces its value.
    void set(std::string_view key, StoValue value);
    bool remove(std::string_view key);

    std::optional<int64_t> int64ForKey(std::string_view key) const;
    std::optional<uint64_t> uint64ForKey(std::string_view key) const;
    std::optional<double> doubleForKey(std::string_view key) const;
    // An absent bool counts as false.
    bool boolForKey(std::string_view key) const;
    const std::string* stringForKey(std::string_view key) const { return get<std::string>(key); }
    const StoData* dataForKey(std::string_view key) const { return get<StoData>(key); }
    std::optional<StoDate> dateForKey(std::string_view key) const;
    std::shared_ptr<const StoString> StoStringForKey(std::string_view key) const;
    std::shared_ptr<const StoPath> pathForKey(std::string_view key) const;
    std::shared_ptr<const StoArray> arrayForKey(std::string_view key) const;
    std::shared_ptr<const StoDict> dictForKey(std::string_view key) const;
    StoObject objectForKey(std::string_view key) const;

    template<class T> const T* get(std::string_view key) const
    {
        const StoValue* value = find(key);
        return value ? value->getIf<T>() : nullptr;
    }

private:
    std::vector<Entry> entries_;
};

inline StoValue::StoValue(StoDict v)
    : value(std::make_shared<const StoDict>(std::move(v)))
{
}
