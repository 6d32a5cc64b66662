/*
 * Gives StoValue its numeric conversions and StoDict its storage. StoDict keeps a small vector of
 * key and value pairs, searched linearly in insertion order. StoDictKey stores each key either
 * inline or as a heap copy. Setting an existing key replaces its value in place, so keys stay
 * unique and keep their first position. The typed getters look a key up and then convert,
 * returning empty or null when the key is absent or holds another type.
 */
#include "reader/core/StoDict.h"

#include <cmath>
#include <cstring>
#include <limits>

std::optional<int64_t> StoValue::int64Value() const
{
    // The order is int64, then unsigned reinterpreted (so values above INT64_MAX turn negative),
    // then bool as 0 or 1, then double with saturation.
    if (auto v = getIf<int64_t>()) return *v;
    if (auto v = getIf<uint64_t>()) return static_cast<int64_t>(*v);
    if (auto v = getIf<bool>()) return *v ? 1 : 0;
    if (auto v = getIf<double>()) {
        // NaN maps to 0. Values at or beyond ±2^63 saturate, because casting them would be
        // undefined.
        if (std::isnan(*v)) return 0;
        if (*v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (*v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(*v);
    }
    return std::nullopt;
}

std::optional<uint64_t> StoValue::uint64Value() const
{
    // An unsigned value is returned as is; anything else goes through int64Value, so -1 becomes
    // 0xFFFFFFFFFFFFFFFF.
    if (auto v = getIf<uint64_t>()) return *v;
    auto signedValue = int64Value();
    if (!signedValue) return std::nullopt;
    return static_cast<uint64_t>(*signedValue);
}

std::optional<double> StoValue::doubleValue() const
{
    if (auto v = getIf<double>()) return *v;
    // Unsigned values convert directly, so large ones keep their magnitude instead of wrapping
    // through int64.
    if (auto v = getIf<uint64_t>()) return static_cast<double>(*v);
    auto signedValue = int64Value();
    if (!signedValue) return std::nullopt;
    return static_cast<double>(*signedValue);
}

void StoDictKey::assign(std::string_view key)
{
    // Keys up to tagOffset bytes live inline, with their length in the tag byte. Longer keys get a
    // heap copy whose pointer and size are packed into bytes_ and tagged heapTag.
    if (key.size() <= tagOffset) {
        std::memcpy(bytes_, key.data(), key.size());
        bytes_[tagOffset] = char(key.size());
        return;
    }
    char* copy = new char[key.size()];
    std::memcpy(copy, key.data(), key.size());
    size_t size = key.size();
    std::memcpy(bytes_, &copy, sizeof copy);
    std::memcpy(bytes_ + sizeof copy, &size, sizeof size);
    bytes_[tagOffset] = heapTag;
}

std::vector<std::string> StoDict::allKeys() const
{
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const auto& entry : entries_)
        keys.push_back(entry.first.string());
    return keys;
}

const StoValue* StoDict::find(std::string_view key) const
{
    for (const auto& entry : entries_) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

StoValue* StoDict::find(std::string_view key)
{
    for (auto& entry : entries_) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

void StoDict::set(std::string_view key, StoValue value)
{
    if (StoValue* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    // The first insertion reserves room for 8 entries, so small dictionaries avoid repeated
    // reallocation.
    if (entries_.empty() && entries_.capacity() == 0) entries_.reserve(8);
    entries_.emplace_back(StoDictKey(key), std::move(value));
}

bool StoDict::remove(std::string_view key)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            // Erasing keeps the order of the remaining entries but shifts the later ones, so
            // pointers from find past this point no longer refer to the same entry.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

std::optional<int64_t> StoDict::int64ForKey(std::string_view key) const
{
    const StoValue* value = find(key);
    return value ? value->int64Value() : std::nullopt;
}

std::optional<uint64_t> StoDict::uint64ForKey(std::string_view key) const
{
    const StoValue* value = find(key);
    return value ? value->uint64Value() : std::nullopt;
}

std::optional<double> StoDict::doubleForKey(std::string_view key) const
{
    const StoValue* value = find(key);
    return value ? value->doubleValue() : std::nullopt;
}

bool StoDict::boolForKey(std::string_view key) const
{
    const StoValue* value = find(key);
    // An absent key reads as false.
    return value && value->boolValue();
}

std::optional<StoDate> StoDict::dateForKey(std::string_view key) const
{
    // Only values stored as StoDate are returned; numbers are not converted to dates.
    const StoDate* date = get<StoDate>(key);
    return date ? std::optional<StoDate>(*date) : std::nullopt;
}

template<class T> static std::shared_ptr<T> pointerFor(const StoDict& dict, std::string_view key)
{
    // The value must hold exactly shared_ptr<T>; any other type gives null.
    const auto* pointer = dict.get<std::shared_ptr<T>>(key);
    return pointer ? *pointer : nullptr;
}

std::shared_ptr<const StoString> StoDict::StoStringForKey(std::string_view key) const
{
    return pointerFor<const StoString>(*this, key);
}

std::shared_ptr<const StoPath> StoDict::pathForKey(std::string_view key) const
{
    return pointerFor<const StoPath>(*this, key);
}

std::shared_ptr<const StoArray> StoDict::arrayForKey(std::string_view key) const
{
    return pointerFor<const StoArray>(*this, key);
}

std::shared_ptr<const StoDict> StoDict::dictForKey(std::string_view key) const
{
    return pointerFor<const StoDict>(*this, key);
}

StoObject StoDict::objectForKey(std::string_view key) const
{
    // Only values stored as shared_ptr<void> are found here.
    return pointerFor<void>(*this, key);
}
