/*
 * Converts between raw name bytes and text, and holds the two kinds of StoString: decoded text in
 * string_, or raw bytes in data_ tied to a shared StoStringSource. Raw strings are decoded only
 * when their text is asked for, in the encoding the source names at that moment. Each string
 * caches its last decoding together with the encoding name used for it. The source gives a fixed
 * encoding when one is set, else the guess of the charset detector that analyzedStoStringWithData
 * feeds, mapped to a Mac encoding when asked. Bytes that do not decode come back as %-escaped
 * ASCII, so every lookup yields some text.
 */
#include "reader/core/StoString.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Detector guesses that become Mac encodings for archives of Mac formats (lower-cased).
const std::pair<std::string_view, std::string_view> kMacEncodingMap[] = {
    {"us-ascii", "macintosh"},
    {"windows-1252", "macintosh"},
    {"shift_jis", "x-mac-japanese"},
};

// Only 'A' to 'Z' change, by adding 32 ('S', 83, becomes 's', 115); every other byte, UTF-8 ones
// included, is kept, which is all the ASCII keys of kMacEncodingMap need.
std::string lowercased(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return result;
}

// Decodes one character of UTF-8 text at i, moving i past it; U+FFFD for a malformed byte.
char32_t nextCodePoint(std::string_view text, size_t& i)
{
    auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
        i++;
        return c;
    }
    // The lead byte sets the continuation count: 0xF0 and up three, 0xE0 and up two, anything else
    // one, so a stray continuation byte such as 0x80 is taken as a two-byte lead and then fails
    // validation.
    size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    // The whole sequence must lie inside the text; on failure only one byte is skipped, so each
    // bad byte gives its own U+FFFD and decoding resumes at the next byte.
    if (i + extra >= text.size() || !StoIsValidUTF8(text.data() + i, extra + 1)) {
        i++;
        return 0xFFFD;
    }
    // For "é" (C3 A9) extra is 1, the lead keeps 0xC3 & 0x1F = 0x03, and the loop gives 0x03 << 6
    // | 0x29 = 0xE9.
    char32_t value = c & (0x3F >> extra);
    for (size_t k = 1; k <= extra; k++)
        value = value << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    i += extra + 1;
    return value;
}

} // namespace

// ---- StoStringSource ----

void StoStringSource::analyzeBytes(const void* bytes, size_t length)
{
    // The flag and the detector change under one lock, so hasAnalyzedData never reports data the
    // detector has not yet seen.
    std::lock_guard guard(lock_);
    hasanalyzeddata_ = true;
    detector_.analyzeBytes(bytes, length);
}

bool StoStringSource::hasAnalyzedData() const
{
    std::lock_guard guard(lock_);
    return hasanalyzeddata_;
}

std::string StoStringSource::encodingName()
{
    std::lock_guard guard(lock_);
    // A fixed encoding wins over any guess and is returned as set, without the Mac mapping.
    if (fixedencodingname_) return *fixedencodingname_;
    // With no guess from the detector the name falls back to windows-1252, which the Mac mapping
    // then turns into macintosh.
    std::string guess = detector_.MIMECharset().value_or("windows-1252");
    if (!mac_) return guess;
    // The map keys are lower-case, so a guess such as "Shift_JIS" is lowered to "shift_jis" and
    // becomes x-mac-japanese; guesses not in the map are returned unchanged.
    std::string key = lowercased(guess);
    for (const auto& [from, to] : kMacEncodingMap) {
        if (key == from) return std::string(to);
    }
    return guess;
}

float StoStringSource::confidence()
{
    std::lock_guard guard(lock_);
    if (fixedencodingname_) return 1.0f;
    // 0 means the detector has no guess, the case in which encodingName falls back to
    // windows-1252.
    return detector_.MIMECharset() ? detector_.confidence() : 0.0f;
}

StoStringEncoding StoStringSource::encoding()
{
    // Takes no lock itself: encodingName locks lock_, a non-recursive std::mutex, so locking here
    // as well would deadlock.
    return StoEncodings::encodingForName(encodingName());
}

void StoStringSource::setFixedEncodingName(std::optional<std::string> name)
{
    std::lock_guard guard(lock_);
    fixedencodingname_ = std::move(name);
}

void StoStringSource::setFixedEncoding(StoStringEncoding encoding)
{
    if (encoding == StoInvalidStringEncoding) {
        setFixedEncodingName(std::nullopt);
    } else {
        setFixedEncodingName(StoString::encodingNameForEncoding(encoding));
    }
}

bool StoStringSource::hasFixedEncoding() const
{
    std::lock_guard guard(lock_);
    return fixedencodingname_.has_value();
}

void StoStringSource::setPrefersMacEncodings(bool mac)
{
    std::lock_guard guard(lock_);
    mac_ = mac;
}

// ---- StoString: encodings and conversions ----

std::string StoString::encodingNameForEncoding(StoStringEncoding encoding)
{
    return StoEncodings::nameForEncoding(encoding).value_or(std::string());
}

StoStringEncoding StoString::encodingForEncodingName(std::string_view name)
{
    return StoEncodings::encodingForName(name);
}

bool StoString::canDecodeBytes(const void* bytes, size_t length, std::string_view encodingName)
{
    StoStringEncoding encoding = encodingForEncodingName(encodingName);
    return encoding != StoInvalidStringEncoding && StoEncodings::canDecode(bytes, length, encoding);
}

bool StoString::canDecodeData(const StoData& data, std::string_view encodingName)
{
    return canDecodeBytes(data.data(), data.size(), encodingName);
}

std::optional<std::string> StoString::stringForBytes(
    const void* bytes, size_t length, std::string_view encodingName)
{
    return StoEncodings::decode(bytes, length, encodingForEncodingName(encodingName));
}

std::optional<std::string> StoString::stringForData(const StoData& data, std::string_view encodingName)
{
    return stringForBytes(data.data(), data.size(), encodingName);
}

std::optional<StoData> StoString::dataForString(std::string_view string, std::string_view encodingName)
{
    auto bytes = StoEncodings::encode(string, encodingForEncodingName(encodingName));
    if (!bytes) return std::nullopt;
    return StoData(std::move(*bytes));
}

std::vector<std::pair<std::string, std::string>> StoString::availableEncodingNames()
{
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& encoding : StoEncodings::availableEncodings()) {
        if (!encoding.name.empty()) names.emplace_back(encoding.displayName, encoding.name);
    }
    return names;
}

// ---- StoString: construction and escaping ----

std::shared_ptr<const StoString> StoString::StoStringWithString(std::string string)
{
    return std::make_shared<const StoString>(std::move(string));
}

std::shared_ptr<const StoString> StoString::analyzedStoStringWithData(
    const StoData& data, const std::shared_ptr<StoStringSource>& source)
{
    source->analyzeData(data);
    // ASCII bytes are stored as decoded text at once, with no source, so isRaw() is false for them
    // and no later encoding change affects them.
    if (StoIsASCII(data.data(), data.size())) return StoStringWithString(data.string());
    return std::make_shared<const StoString>(data, source);
}

std::shared_ptr<const StoString> StoString::decodedStoStringWithData(
    const StoData& data, std::string_view encodingName)
{
    return StoStringWithString(escapedStringForData(data, encodingName));
}

std::string StoString::escapedStringForData(const StoData& data, std::string_view encodingName)
{
    return escapedStringForBytes(data.data(), data.size(), encodingName);
}

std::string StoString::escapedStringForBytes(const void* bytes, size_t length, std::string_view encodingName)
{
    auto text = stringForBytes(bytes, length, encodingName);
    // Bytes that fail to decode are not lost: they come back as ASCII with %xx escapes.
    return text ? std::move(*text) : escapedASCIIStringForBytes(bytes, length);
}

std::string StoString::escapedASCIIStringForBytes(const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::string text;
    text.reserve(length * 3);
    for (size_t i = 0; i < length; i++) {
        if (p[i] < 0x80) {
            text += static_cast<char>(p[i]);
            continue;
        }
        char escape[4];
        // A byte such as 0xE9 becomes "%e9"; the four-byte buffer holds those three characters and
        // the terminating NUL, and length * 3 above covers the worst case.
        std::snprintf(escape, sizeof(escape), "%%%02x", p[i]);
        text += escape;
    }
    return text;
}

StoData StoString::escapedASCIIDataForString(std::string_view string)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(string.size());
    auto appendUnit = [&bytes](char16_t unit) {
        if (unit <= 127) {
            bytes.push_back(static_cast<uint8_t>(unit));
            return;
        }
        char escape[8];
        // A unit such as 0x00E9 becomes "%u00e9", six characters, which is why exactly six are
        // copied out of the eight-byte buffer.
        std::snprintf(escape, sizeof(escape), "%%u%04x", static_cast<unsigned>(unit));
        bytes.insert(bytes.end(), escape, escape + 6);
    };
    for (size_t i = 0; i < string.size();) {
        char32_t c = nextCodePoint(string, i);
        // Characters above U+FFFF become a UTF-16 surrogate pair: for U+1F600, 0xF600 >> 10 = 0x3D
        // gives 0xD83D and 0xF600 & 0x3FF = 0x200 gives 0xDE00, written "%ud83d%ude00".
        if (c < 0x10000) {
            appendUnit(static_cast<char16_t>(c));
        } else {
            appendUnit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            appendUnit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return StoData(std::move(bytes));
}

// ---- StoString: instances ----

std::string StoString::string() const
{
    // A raw string follows whatever the source settles on now, so its text can change after more
    // names are analysed or a fixed encoding is set.
    if (!source_) return string_;
    return stringWithEncodingName(source_->encodingName());
}

std::string StoString::stringWithEncodingName(std::string_view encodingName) const
{
    if (!source_) return string_;
    // Only one decoding is cached; asking for another encoding replaces it, so alternating between
    // two names decodes each time. The atomic shared_ptr lets const readers swap it without a
    // lock.
    auto cached = decoded_.load(std::memory_order_acquire);
    if (cached && cached->encodingName == encodingName) return cached->text;
    auto decoded = std::make_shared<const Decoded>(
        Decoded {std::string(encodingName), escapedStringForData(data_, encodingName)});
    decoded_.store(decoded, std::memory_order_release);
    return decoded->text;
}

bool StoString::canDecodeWithEncodingName(std::string_view encodingName) const
{
    return !source_ || canDecodeData(data_, encodingName);
}

StoData StoString::data() const
{
    // Decoded text has no original bytes, so they are rebuilt in the %u escaped form.
    return source_ ? data_ : escapedASCIIDataForString(string_);
}

bool StoString::encodingIsKnown() const
{
    // Decoded text counts as known; raw bytes only once the source has a fixed encoding, however
    // confident the detector is.
    return !source_ || source_->hasFixedEncoding();
}

std::string StoString::encodingName() const
{
    return source_ ? source_->encodingName() : "UTF-8";
}

float StoString::confidence() const
{
    return source_ ? source_->confidence() : 1.0f;
}

StoStringEncoding StoString::encoding() const
{
    return source_ ? source_->encoding() : StoUTF8StringEncoding;
}

bool StoString::canDecodeWithEncoding(StoStringEncoding encoding) const
{
    return canDecodeWithEncodingName(encodingNameForEncoding(encoding));
}

std::string StoString::stringWithEncoding(StoStringEncoding encoding) const
{
    return stringWithEncodingName(encodingNameForEncoding(encoding));
}

bool StoString::hasASCIIPrefix(std::string_view prefix) const
{
    if (!source_) return string_.starts_with(prefix);
    // Prefixes are ASCII, so their UTF-16 units and their bytes are the same.
    if (data_.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), data_.begin(),
        [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

std::shared_ptr<const StoString> StoString::StoStringByStrippingASCIIPrefixOfLength(size_t n) const
{
    if (!source_) return StoStringWithString(n < string_.size() ? string_.substr(n) : std::string());
    // n is clamped to the byte count, so stripping past the end gives an empty raw string that
    // still shares the same source.
    size_t start = std::min(n, data_.size());
    return std::make_shared<const StoString>(data_.subdata(start, data_.size() - start), source_);
}

bool StoString::isEqual(const StoString& other) const
{
    // A decoded and a raw string never compare equal, even when the raw one decodes to the same
    // text, and raw strings of different sources never match.
    if (!source_ && !other.source_) return string_ == other.string_;
    if (source_ && source_ == other.source_) return data_ == other.data_;
    return false;
}

size_t StoString::hash() const
{
    // Hashes the same member that isEqual compares, so strings it calls equal also hash alike.
    return source_ ? std::hash<std::string_view>()(data_.view()) : std::hash<std::string>()(string_);
}
