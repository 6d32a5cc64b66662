// The string encodings the library knows: their numbers, IANA names and display names, and
// conversions between bytes and UTF-8 text that fail on bytes the encoding does not allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An encoding number. Numbers are stable (the settings store them); 0 is no encoding.
using StoStringEncoding = uint64_t;

inline constexpr StoStringEncoding StoInvalidStringEncoding = 0;
inline constexpr StoStringEncoding StoASCIIStringEncoding = 1;
inline constexpr StoStringEncoding StoUTF8StringEncoding = 4;

struct StoEncodingDescription {
    StoStringEncoding encoding;
    std::string name; // IANA name as the library spells it
    std::string displayName; // what a person picks from a list
};

namespace StoEncodings {

// Any spelling or alias ICU knows ("cp1252", "latin1", "SHIFT_JIS") gives the table's number.
StoStringEncoding encodingForName(std::string_view name);
// The table's spelling of the encoding, or nothing for an unknown number.
std::optional<std::string> nameForEncoding(StoStringEncoding encoding);
// The table's spelling of a name when it is known, else the name as given.
std::string canonicalName(std::string_view name);

bool canDecode(const void* bytes, size_t length, StoStringEncoding encoding);
// UTF-8 text, or nothing when the bytes do not decode or the encoding is unknown.
std::optional<std::string> decode(const void* bytes, size_t length, StoStringEncoding encoding);
// The bytes of UTF-8 text, or nothing unless every character has a form in the encoding.
std::optional<std::vector<uint8_t>> encode(std::string_view text, StoStringEncoding encoding);

// The encodings this system can convert, in the order they are offered to a person.
const std::vector<StoEncodingDescription>& availableEncodings();

} // namespace StoEncodings

bool StoIsASCII(const void* bytes, size_t length);
bool StoIsValidUTF8(const void* bytes, size_t length);
