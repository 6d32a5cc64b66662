/*
 * Extracts the string from a property list whose top object is a string. Data that begins with
 * "bplist" is read as a binary list. That path checks the 32-byte trailer, follows the offset
 * table to the top object and accepts only ASCII or UTF-16 string objects. Any other data is
 * scanned as XML for a string element directly after the plist tag, and its entities are
 * unescaped. Every shape it does not recognise gives nullopt.
 */
#include "reader/core/StoPropertyList.h"

#include <cstring>

#include <unicode/unistr.h>

namespace {

// For example, the bytes 0x01 0x02 with width 2 give 0x0102, which is 258.
uint64_t bigEndian(const uint8_t* p, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++)
        value = (value << 8) | p[i];
    return value;
}

// bplist00: an object table addressed through an offset table, described by a 32-byte trailer.
std::optional<std::string> binaryStringValue(const StoData& data)
{
    const uint8_t* bytes = data.data();
    size_t size = data.size();
    // Matching only seven bytes accepts any version character after "bplist0".
    if (size < 8 + 32 || std::memcmp(bytes, "bplist0", 7) != 0) return std::nullopt;
    const uint8_t* trailer = bytes + size - 32;
    // Trailer layout as read here: byte 6 is the width of each offset, bytes 8–15 the object
    // count, 16–23 the top object's index, and 24–31 where the offset table starts.
    size_t offsetSize = trailer[6];
    uint64_t objectCount = bigEndian(trailer + 8, 8);
    uint64_t topObject = bigEndian(trailer + 16, 8);
    uint64_t tableOffset = bigEndian(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || topObject >= objectCount) return std::nullopt;
    // This ensures the top object's entry lies before the trailer. For example, with size 100,
    // table offset 60 and offset width 2, four entries fit, so the top object must be 3 or less.
    if (tableOffset >= size - 32 || (size - 32 - tableOffset) / offsetSize <= topObject) return std::nullopt;
    uint64_t objectOffset = bigEndian(bytes + tableOffset + topObject * offsetSize, offsetSize);
    if (objectOffset >= size - 32) return std::nullopt;

    size_t pos = static_cast<size_t>(objectOffset);
    uint8_t marker = bytes[pos++];
    // The low nibble holds the length; 0xF means an integer object follows, whose marker 0x1n
    // gives a width of 2^(n&3) bytes, for example 0x11 for 2 bytes.
    uint64_t count = marker & 0x0F;
    if (count == 0x0F) {
        if (pos >= size - 32 || (bytes[pos] & 0xF0) != 0x10) return std::nullopt;
        size_t width = size_t(1) << (bytes[pos] & 0x03);
        pos++;
        if (width > size - 32 - pos) return std::nullopt;
        count = bigEndian(bytes + pos, width);
        pos += width;
    }
    // Every later read is checked against the bytes left before the trailer.
    size_t available = size - 32 - pos;
    switch (marker >> 4) {
    case 0x5: // ASCII
        if (count > available) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(bytes + pos), static_cast<size_t>(count));
    case 0x6: { // UTF-16, big-endian
        // The count is in UTF-16 units of two bytes each; surrogate halves appended one at a time
        // still form their pair in the UnicodeString before conversion to UTF-8.
        if (count > available / 2) return std::nullopt;
        icu::UnicodeString text;
        for (uint64_t i = 0; i < count; i++)
            text.append(static_cast<char16_t>(bigEndian(bytes + pos + 2 * i, 2)));
        std::string utf8;
        text.toUTF8String(utf8);
        return utf8;
    }
    default:
        return std::nullopt;
    }
}

void appendCodePoint(std::string& out, uint32_t cp)
{
    icu::UnicodeString(static_cast<UChar32>(cp)).toUTF8String(out);
}

std::string unescapeXML(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        size_t end = text.find(';', i);
        // An '&' with no ';' after it is copied through together with the rest of the text.
        if (end == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        std::string_view entity = text.substr(i + 1, end - i - 1);
        if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "amp")
            out += '&';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            // For example, "&#65;" and "&#x41;" both give "A"; a value of zero or above 0x10FFFF
            // is dropped.
            bool hex = entity[1] == 'x' || entity[1] == 'X';
            uint32_t cp = static_cast<uint32_t>(
                std::strtoul(std::string(entity.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10));
            if (cp > 0 && cp <= 0x10FFFF) appendCodePoint(out, cp);
        } else
            out += std::string(text.substr(i, end - i + 1));
        // Together with the loop's i++, this resumes scanning just after the ';'.
        i = end;
    }
    return out;
}

// An XML property list whose top object is a string.
std::optional<std::string> xmlStringValue(const StoData& data)
{
    std::string_view text = data.view();
    size_t plist = text.find("<plist");
    if (plist == std::string_view::npos) return std::nullopt;
    // The attributes of the plist tag are skipped up to its '>', and then whitespace is skipped.
    size_t body = text.find('>', plist);
    if (body == std::string_view::npos) return std::nullopt;
    size_t open = text.find_first_not_of(" \t\r\n", body + 1);
    if (open == std::string_view::npos) return std::nullopt;
    // The self-closing form gives an empty string rather than nullopt.
    if (text.compare(open, 9, "<string/>") == 0) return std::string();
    if (text.compare(open, 8, "<string>") != 0) return std::nullopt;
    // The first closing tag ends the value.
    size_t close = text.find("</string>", open + 8);
    if (close == std::string_view::npos) return std::nullopt;
    return unescapeXML(text.substr(open + 8, close - open - 8));
}

} // namespace

std::optional<std::string> StoPropertyListStringValue(const StoData& data)
{
    // Data with the binary magic is never retried as XML, even when binary parsing fails.
    if (data.size() >= 6 && std::memcmp(data.data(), "bplist", 6) == 0) return binaryStringValue(data);
    return xmlStringValue(data);
}
