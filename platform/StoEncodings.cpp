/*
 * Maps stored encoding numbers and names onto one fixed table and converts text between those
 * encodings and UTF-8 through ICU. A name resolves by a case-insensitive match against table
 * names, then a short alias list, then by comparing ICU's canonical converter name with each
 * row's, and each spelling's result is cached under a mutex. ASCII and UTF-8 are checked by hand
 * and copied. Every other encoding goes through UTF-16 with a per-thread converter that fails at
 * the first invalid or unmappable character. Rows whose converter ICU cannot open are left out of
 * availableEncodings and convert to nothing.
 */
#include "platform/StoEncodings.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// One table row: encoding is the stored number, name is what lookups match and nameForEncoding
// returns, converter is what ICU opens, and displayName is what the list shows.
struct EncodingEntry {
    StoStringEncoding encoding;
    const char* name;
    const char* converter; // ICU converter or alias
    const char* displayName;
};

// Numbers are never reused or renumbered: they are what the settings keep. The order is the
// order of the list a person chooses from.
constexpr EncodingEntry kEncodings[] = {
    {4, "UTF-8", "UTF-8", "Unicode (UTF-8)"},
    {9, "UTF-16", "UTF-16", "Unicode (UTF-16)"},
    {15, "UTF-16BE", "UTF-16BE", "Unicode (UTF-16BE)"},
    {16, "UTF-16LE", "UTF-16LE", "Unicode (UTF-16LE)"},
    {17, "UTF-32", "UTF-32", "Unicode (UTF-32)"},
    {18, "UTF-32BE", "UTF-32BE", "Unicode (UTF-32BE)"},
    {19, "UTF-32LE", "UTF-32LE", "Unicode (UTF-32LE)"},
    {1, "US-ASCII", "US-ASCII", "Western (ASCII)"},
    {6, "macintosh", "macos-0_2-10.2", "Western (Mac OS Roman)"},
    {2, "ISO-8859-1", "ISO-8859-1", "Western (ISO Latin 1)"},
    {5, "windows-1252", "windows-1252", "Western (Windows Latin 1)"},
    {20, "ISO-8859-15", "ISO-8859-15", "Western (ISO Latin 9)"},
    {21, "IBM437", "IBM437", "Latin-US (DOS)"},
    {22, "IBM850", "IBM850", "Western (DOS Latin 1)"},
    {23, "IBM860", "IBM860", "Portuguese (DOS)"},
    {24, "IBM863", "IBM863", "Canadian French (DOS)"},
    {25, "IBM865", "IBM865", "Nordic (DOS)"},
    {26, "IBM861", "IBM861", "Icelandic (DOS)"},
    {27, "ISO-8859-3", "ISO-8859-3", "Western (ISO Latin 3)"},
    {28, "ISO-8859-14", "ISO-8859-14", "Celtic (ISO Latin 8)"},
    {7, "Shift_JIS", "Shift_JIS", "Japanese (Shift JIS)"},
    {29, "x-mac-japanese", "Shift_JIS", "Japanese (Mac OS)"},
    {3, "EUC-JP", "EUC-JP", "Japanese (EUC)"},
    {14, "ISO-2022-JP", "ISO-2022-JP", "Japanese (ISO 2022-JP)"},
    {30, "GBK", "GBK", "Simplified Chinese (GBK)"},
    {31, "GB2312", "GB2312", "Simplified Chinese (GB 2312)"},
    {32, "GB18030", "GB18030", "Simplified Chinese (GB 18030)"},
    {33, "HZ-GB-2312", "HZ-GB-2312", "Simplified Chinese (HZ GB 2312)"},
    {34, "ISO-2022-CN", "ISO-2022-CN", "Chinese (ISO 2022-CN)"},
    {35, "Big5", "Big5", "Traditional Chinese (Big 5)"},
    {36, "Big5-HKSCS", "Big5-HKSCS", "Traditional Chinese (Big 5 HKSCS)"},
    {37, "x-euc-tw", "EUC-TW", "Traditional Chinese (EUC)"},
    {38, "CP949", "windows-949", "Korean (Windows, DOS)"},
    {39, "EUC-KR", "EUC-KR", "Korean (EUC)"},
    {40, "ISO-2022-KR", "ISO-2022-KR", "Korean (ISO 2022-KR)"},
    {41, "windows-1251", "windows-1251", "Cyrillic (Windows)"},
    {42, "KOI8-R", "KOI8-R", "Cyrillic (KOI8-R)"},
    {43, "KOI8-U", "KOI8-U", "Ukrainian (KOI8-U)"},
    {44, "IBM866", "IBM866", "Cyrillic (DOS)"},
    {45, "IBM855", "IBM855", "Cyrillic (DOS IBM855)"},
    {46, "ISO-8859-5", "ISO-8859-5", "Cyrillic (ISO 8859-5)"},
    {47, "x-mac-cyrillic", "x-mac-cyrillic", "Cyrillic (Mac OS)"},
    {8, "ISO-8859-2", "ISO-8859-2", "Central European (ISO Latin 2)"},
    {13, "windows-1250", "windows-1250", "Central European (Windows Latin 2)"},
    {48, "IBM852", "IBM852", "Central European (DOS Latin 2)"},
    {49, "x-mac-centraleurroman", "x-mac-centraleurroman", "Central European (Mac OS)"},
    {50, "ISO-8859-4", "ISO-8859-4", "Baltic (ISO Latin 4)"},
    {51, "ISO-8859-13", "ISO-8859-13", "Baltic (ISO Latin 7)"},
    {52, "windows-1257", "windows-1257", "Baltic (Windows)"},
    {53, "ISO-8859-10", "ISO-8859-10", "Nordic (ISO Latin 6)"},
    {54, "ISO-8859-7", "ISO-8859-7", "Greek (ISO 8859-7)"},
    {11, "windows-1253", "windows-1253", "Greek (Windows)"},
    {55, "IBM869", "IBM869", "Greek (DOS Greek 2)"},
    {56, "x-mac-greek", "x-mac-greek", "Greek (Mac OS)"},
    {57, "ISO-8859-9", "ISO-8859-9", "Turkish (ISO Latin 5)"},
    {12, "windows-1254", "windows-1254", "Turkish (Windows Latin 5)"},
    {58, "IBM857", "IBM857", "Turkish (DOS)"},
    {59, "x-mac-turkish", "x-mac-turkish", "Turkish (Mac OS)"},
    {60, "ISO-8859-8", "ISO-8859-8", "Hebrew (ISO 8859-8)"},
    {61, "ISO-8859-8-I", "ISO-8859-8-I", "Hebrew (ISO 8859-8-I)"},
    {62, "windows-1255", "windows-1255", "Hebrew (Windows)"},
    {63, "IBM862", "IBM862", "Hebrew (DOS)"},
    {64, "ISO-8859-6", "ISO-8859-6", "Arabic (ISO 8859-6)"},
    {65, "windows-1256", "windows-1256", "Arabic (Windows)"},
    {66, "TIS-620", "TIS-620", "Thai (TIS 620)"},
    {67, "windows-874", "windows-874", "Thai (Windows, DOS)"},
    {68, "windows-1258", "windows-1258", "Vietnamese (Windows)"},
};

// Names the charset detector reports that ICU spells differently or not at all.
constexpr std::pair<const char*, const char*> kExtraAliases[] = {
    {"ASCII", "US-ASCII"},
    {"MAC-CYRILLIC", "x-mac-cyrillic"},
    {"MAC-CENTRALEUROPE", "x-mac-centraleurroman"},
    {"EUC-TW", "x-euc-tw"},
    {"UHC", "CP949"},
};

// Sizes the converter cache array, which is indexed like kEncodings.
constexpr size_t kEncodingCount = std::size(kEncodings);

// Folds only A to Z, so "utf-8" matches "UTF-8", while bytes outside ASCII letters must be equal;
// different lengths never match.
bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

// ICU's canonical name for a converter, copied before the converter (which owns it) is closed.
std::optional<std::string> icuConverterName(const char* name)
{
    // Returns nullopt when ICU cannot open the name or reports no canonical name.
    UErrorCode error = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &error);
    if (U_FAILURE(error)) return std::nullopt;
    const char* canonical = ucnv_getName(converter, &error);
    std::optional<std::string> result;
    if (U_SUCCESS(error) && canonical) result = canonical;
    ucnv_close(converter);
    return result;
}

// The ICU converter behind every entry (none where ICU has none), found once.
const std::vector<std::optional<std::string>>& entryConverters()
{
    // Built once on first use; index i holds the canonical converter name for kEncodings[i], which
    // indexByICUAlias and ConverterCache rely on.
    static const std::vector<std::optional<std::string>> converters = [] {
        std::vector<std::optional<std::string>> result;
        for (const auto& entry : kEncodings)
            result.push_back(icuConverterName(entry.converter));
        return result;
    }();
    return converters;
}

// Linear search; the first row with that number wins.
std::optional<size_t> indexOfEncoding(StoStringEncoding encoding)
{
    for (size_t i = 0; i < kEncodingCount; i++) {
        if (kEncodings[i].encoding == encoding) return i;
    }
    return std::nullopt;
}

// Matches by converter rather than by spelling, so the first row whose converter equals ICU's
// answer wins: a name ICU resolves to Shift_JIS yields the Shift_JIS row, never x-mac-japanese,
// which opens the same converter.
std::optional<size_t> indexByICUAlias(std::string_view name)
{
    std::optional<std::string> canonical = icuConverterName(std::string(name).c_str());
    if (!canonical) return std::nullopt;
    const auto& converters = entryConverters();
    for (size_t i = 0; i < kEncodingCount; i++) {
        if (converters[i] == canonical) return i;
    }
    return std::nullopt;
}

std::optional<size_t> findIndex(std::string_view name)
{
    // Table names come first, so x-mac-japanese finds its own row before ICU could map it to
    // Shift_JIS.
    for (size_t i = 0; i < kEncodingCount; i++) {
        if (sameName(kEncodings[i].name, name)) return i;
    }
    // Each alias target is a table name, so the recursion ends in the first loop: "UHC" becomes
    // "CP949" and finds that row.
    for (const auto& [alias, target] : kExtraAliases) {
        if (sameName(alias, name)) return findIndex(target);
    }
    return indexByICUAlias(name);
}

// Alias lookups go through ICU's converter loading, so each spelling is resolved once.
std::optional<size_t> indexOfName(std::string_view name)
{
    // The map is shared by all threads, so the mutex guards both the lookup and the insert; a
    // failed lookup is stored as nullopt and not retried.
    static std::mutex lock;
    // std::less<> lets find take the string_view without building a string.
    static std::map<std::string, std::optional<size_t>, std::less<>> known;
    std::lock_guard guard(lock);
    auto found = known.find(name);
    if (found != known.end()) return found->second;
    auto index = findIndex(name);
    known.emplace(std::string(name), index);
    return index;
}

// One open converter per encoding and thread, set to stop at the first invalid byte.
class ConverterCache {
public:
    // The cache is thread_local, so this runs at thread exit and closes only the converters that
    // thread opened.
    ~ConverterCache()
    {
        for (UConverter* converter : converters_) {
            if (converter) ucnv_close(converter);
        }
    }

    // Opens a row's converter on first use and keeps it; a failed open is not stored, so the next
    // call tries again.
    UConverter* converterAt(size_t index)
    {
        if (converters_[index]) return converters_[index];
        const std::optional<std::string>& name = entryConverters()[index];
        if (!name) return nullptr;
        UErrorCode error = U_ZERO_ERROR;
        UConverter* converter = ucnv_open(name->c_str(), &error);
        if (U_FAILURE(error)) return nullptr;
        // Stop callbacks turn invalid input or unmappable characters into a failing error code
        // instead of substitutes, which is how decode and encode come to return nullopt.
        ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
        ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &error);
        if (U_FAILURE(error)) {
            ucnv_close(converter);
            return nullptr;
        }
        return converters_[index] = converter;
    }

private:
    // Null until converterAt opens that row.
    UConverter* converters_[kEncodingCount] = {};
};

UConverter* converterFor(StoStringEncoding encoding)
{
    auto index = indexOfEncoding(encoding);
    if (!index) return nullptr;
    // A converter keeps state between calls, so each thread gets its own cache instead of sharing
    // converters.
    thread_local ConverterCache cache;
    return cache.converterAt(*index);
}

std::optional<std::u16string> toUTF16(UConverter* converter, const char* bytes, int32_t length)
{
    // Starts at two units per byte plus eight, so ten bytes get 28 units; on overflow ICU has
    // reported the needed count, and the single retry uses that plus one.
    std::u16string units(static_cast<size_t>(length) * 2 + 8, u'\0');
    for (int attempt = 0; attempt < 2; attempt++) {
        UErrorCode error = U_ZERO_ERROR;
        int32_t count = ucnv_toUChars(
            converter, units.data(), static_cast<int32_t>(units.size()), bytes, length, &error);
        if (error == U_BUFFER_OVERFLOW_ERROR) {
            units.assign(static_cast<size_t>(count) + 1, u'\0');
            continue;
        }
        if (U_FAILURE(error)) return std::nullopt;
        units.resize(static_cast<size_t>(count));
        return units;
    }
    return std::nullopt;
}

std::optional<std::string> utf16ToUTF8(const std::u16string& units)
{
    // Three bytes per unit is enough: a unit alone gives at most three bytes, and a surrogate pair
    // gives four bytes from two units.
    std::string text(units.size() * 3, '\0');
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(text.data(), static_cast<int32_t>(text.size()), &length, units.data(),
        static_cast<int32_t>(units.size()), &error);
    if (U_FAILURE(error)) return std::nullopt;
    text.resize(static_cast<size_t>(length));
    return text;
}

std::optional<std::u16string> utf8ToUTF16(std::string_view text)
{
    // Each UTF-8 byte gives at most one unit, since a four-byte sequence gives a pair, so the
    // input length plus one cannot overflow.
    std::u16string units(text.size() + 1, u'\0');
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, text.data(),
        static_cast<int32_t>(text.size()), &error);
    if (U_FAILURE(error)) return std::nullopt;
    units.resize(static_cast<size_t>(length));
    return units;
}

// Lengths beyond what ICU's 32-bit counts hold never occur in names; refuse them.
constexpr size_t kMaxConvertedLength = 0x10000000;

} // namespace

// ORs every byte and checks the top bit once at the end, so there is no early exit; an empty range
// counts as ASCII.
bool StoIsASCII(const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint8_t any = 0;
    for (size_t i = 0; i < length; i++)
        any |= p[i];
    return any < 0x80;
}

// Follows the UTF-8 well-formedness rules: a lead byte fixes how many continuation bytes follow,
// and only the first of them gets a narrower range to shut out overlong forms, surrogates and
// values above U+10FFFF.
bool StoIsValidUTF8(const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t i = 0;
    while (i < length) {
        uint8_t c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        int extra;
        uint8_t low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) low = 0xA0; // overlong
            if (c == 0xED) high = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) low = 0x90; // overlong
            if (c == 0xF4) high = 0x8F; // beyond U+10FFFF
        } else {
            // Lone continuation bytes 80 to BF, the overlong leads C0 and C1, and F5 to FF all end
            // here.
            return false;
        }
        // The lead needs extra more bytes after it: E2 82 as the last two bytes leaves length
        // minus i equal to 2, not more than extra, and fails.
        if (length - i <= static_cast<size_t>(extra)) return false;
        // ED A0 80 fails here, since A0 is above the limit 9F set for ED.
        if (p[i + 1] < low || p[i + 1] > high) return false;
        for (int k = 2; k <= extra; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

namespace StoEncodings {

// Unknown names give StoInvalidStringEncoding rather than nullopt.
StoStringEncoding encodingForName(std::string_view name)
{
    auto index = indexOfName(name);
    return index ? kEncodings[*index].encoding : StoInvalidStringEncoding;
}

std::optional<std::string> nameForEncoding(StoStringEncoding encoding)
{
    auto index = indexOfEncoding(encoding);
    if (!index) return std::nullopt;
    return std::string(kEncodings[*index].name);
}

// Returns the table spelling for any known name, so "uhc" gives "CP949", and the input unchanged
// when nothing matches.
std::string canonicalName(std::string_view name)
{
    auto index = indexOfName(name);
    return index ? std::string(kEncodings[*index].name) : std::string(name);
}

std::optional<std::string> decode(const void* bytes, size_t length, StoStringEncoding encoding)
{
    const char* chars = static_cast<const char*>(bytes);
    // Empty input decodes to an empty string before the encoding is even looked up, so it succeeds
    // for any encoding number.
    if (length == 0) return std::string();
    if (encoding == StoASCIIStringEncoding || encoding == StoUTF8StringEncoding) {
        bool valid
            = encoding == StoASCIIStringEncoding ? StoIsASCII(bytes, length) : StoIsValidUTF8(bytes, length);
        if (!valid) return std::nullopt;
        return std::string(chars, length);
    }
    // The cap keeps the int32_t casts below in range.
    if (length > kMaxConvertedLength) return std::nullopt;
    UConverter* converter = converterFor(encoding);
    if (!converter) return std::nullopt;
    auto units = toUTF16(converter, chars, static_cast<int32_t>(length));
    if (!units) return std::nullopt;
    return utf16ToUTF8(*units);
}

// Skips the copy decode would make for ASCII and UTF-8; other encodings are decoded in full and
// the text discarded.
bool canDecode(const void* bytes, size_t length, StoStringEncoding encoding)
{
    if (encoding == StoASCIIStringEncoding) return StoIsASCII(bytes, length);
    if (encoding == StoUTF8StringEncoding) return StoIsValidUTF8(bytes, length);
    return decode(bytes, length, encoding).has_value();
}

std::optional<std::vector<uint8_t>> encode(std::string_view text, StoStringEncoding encoding)
{
    // Text is limited before either path, so the int32_t lengths and the four-bytes-a-unit buffer
    // below stay in range.
    if (text.size() > kMaxConvertedLength) return std::nullopt;
    if (encoding == StoUTF8StringEncoding || encoding == StoASCIIStringEncoding) {
        bool valid = encoding == StoASCIIStringEncoding ? StoIsASCII(text.data(), text.size())
                                                        : StoIsValidUTF8(text.data(), text.size());
        if (!valid) return std::nullopt;
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    UConverter* converter = converterFor(encoding);
    if (!converter) return std::nullopt;
    auto units = utf8ToUTF16(text);
    if (!units) return std::nullopt;
    // Four bytes per UTF-16 unit plus sixteen; a stateful encoding that needs more overflows, and
    // the retry below sizes the buffer to the reported length.
    std::vector<uint8_t> bytes(units->size() * 4 + 16);
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = ucnv_fromUChars(converter, reinterpret_cast<char*>(bytes.data()),
        static_cast<int32_t>(bytes.size()), units->data(), static_cast<int32_t>(units->size()), &error);
    // Stateful encodings can need more than four bytes a unit: the first call gave the length.
    if (error == U_BUFFER_OVERFLOW_ERROR && length > 0) {
        bytes.resize(static_cast<size_t>(length));
        error = U_ZERO_ERROR;
        length = ucnv_fromUChars(converter, reinterpret_cast<char*>(bytes.data()),
            static_cast<int32_t>(bytes.size()), units->data(), static_cast<int32_t>(units->size()), &error);
    }
    // Any remaining error, including an unmappable character caught by the stop callback, gives
    // nullopt.
    if (U_FAILURE(error)) return std::nullopt;
    bytes.resize(static_cast<size_t>(length));
    return bytes;
}

const std::vector<StoEncodingDescription>& availableEncodings()
{
    // Built once, in table order, skipping rows whose converter ICU could not open.
    static const std::vector<StoEncodingDescription> list = [] {
        std::vector<StoEncodingDescription> result;
        const auto& converters = entryConverters();
        for (size_t i = 0; i < kEncodingCount; i++) {
            if (!converters[i]) continue;
            result.push_back({kEncodings[i].encoding, kEncodings[i].name, kEncodings[i].displayName});
        }
        return result;
    }();
    return list;
}

} // namespace StoEncodings
