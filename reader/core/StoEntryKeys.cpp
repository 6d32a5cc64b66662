/*
 * Turns entry dictionaries and their values into readable multi-line text. A fixed table gives
 * each known key a label and a rank. StoEntryDescriber sorts keys by that rank, labels them, and
 * picks a value form from the key's name: CRC suffixes, "Is" flags, sizes, and bit-field or
 * type-code keys. Anything else falls back to StoDescriptionOfValue, which dispatches on the
 * value's variant type. alignedLayout puts label and value columns together, and fill puts values
 * into localized texts that carry printf-style holes.
 */
#include "reader/core/StoEntryKeys.h"

#include "reader/core/StoLocalizedString.h"
#include "reader/core/StoPath.h"
#include "reader/core/StoString.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <initializer_list>

namespace {

// The hundreds digit of rank groups related keys. Lower ranks sort first, and keys missing from
// the table sort after every known one.
struct KeyDescription {
    const char* key;
    const char* label;
    int rank;
};

// The order of rows here does not affect display order, which comes from rank alone. Lookups scan
// this array linearly.
constexpr KeyDescription kKeyDescriptions[] = {
    {StoFileName, "Name", 100},
    {StoComment, "Comment", 101},
    {StoFileSize, "Size", 102},
    {StoCompressedSize, "Compressed size", 103},
    {StoCompressionName, "Compression type", 104},
    {StoIsDirectory, "Is a directory", 200},
    {StoIsResourceFork, "Is a Mac OS resource fork", 201},
    {StoIsArchive, "Is an archive", 202},
    {StoIsHidden, "Is hidden", 203},
    {StoIsLink, "Is a link", 204},
    {StoIsHardLink, "Is a hard link", 205},
    {StoLinkDestination, "Link destination", 206},
    {StoIsCharacterDevice, "Is a Unix character device", 207},
    {StoIsBlockDevice, "Is a Unix block device", 208},
    {StoDeviceMajor, "Unix major device number", 209},
    {StoDeviceMinor, "Unix minor device number", 210},
    {StoIsFIFO, "Is a Unix FIFO", 211},
    {StoIsEncrypted, "Is encrypted", 212},
    {StoIsCorrupted, "Is corrupted", 213},
    {StoLastModificationDate, "Last modified", 300},
    {StoLastAccessDate, "Last accessed", 301},
    {StoLastAttributeChangeDate, "Last attribute change", 302},
    {StoLastBackupDate, "Last backup", 303},
    {StoCreationDate, "Created", 304},
    {StoExtendedAttributes, "Extended attributes", 400},
    {StoFileType, "Mac OS type code", 401},
    {StoFileCreator, "Mac OS creator code", 402},
    {StoFinderFlags, "Mac OS Finder flags", 403},
    {StoFinderInfo, "Mac OS Finder info", 404},
    {StoPosixPermissions, "Unix permissions", 405},
    {StoPosixUser, "Unix user number", 406},
    {StoPosixGroup, "Unix group number", 407},
    {StoPosixUserName, "Unix user name", 408},
    {StoPosixGroupName, "Unix group name", 409},
    {StoDOSFileAttributes, "DOS file attributes", 410},
    {StoWindowsFileAttributes, "Windows file attributes", 411},
    {StoAmigaProtectionBits, "Amiga protection bits", 412},
    {StoIndex, "Index in file", 500},
    {StoDataOffset, "Start of data", 501},
    {StoDataLength, "Length of data", 502},
    {StoSkipOffset, "Start of data (minus skips)", 503},
    {StoSkipLength, "Length of data (minus skips)", 504},
    {StoIsSolid, "Is a solid archive file", 600},
    {StoFirstSolidIndex, "Index of first solid file", 601},
    {StoFirstSolidEntry, "Pointer to first solid file", 602},
    {StoNextSolidIndex, "Index of next solid file", 603},
    {StoNextSolidEntry, "Pointer to next solid file", 604},
    {StoSolidObject, "Internal solid identifier", 605},
    {StoSolidOffset, "Start of data in solid stream", 606},
    {StoSolidLength, "Length of data in solid stream", 607},
    {StoArchiveName, "Archive name", 700},
    {StoVolumes, "Archive volumes", 701},
    {StoDiskLabel, "Disk label", 702},
};

// Compares the key's text with each table key and returns the first match, or nullptr for a key
// the table lacks.
const KeyDescription* descriptionFor(std::string_view key)
{
    for (const auto& description : kKeyDescriptions) {
        if (key == description.key) return &description;
    }
    return nullptr;
}

// snprintf truncates anything longer than 127 characters and always null-terminates, so the
// returned string is at most 127 bytes.
std::string format(const char* pattern, auto... values)
{
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), pattern, values...);
    return buffer;
}

// Fills the "%@" and "%lld"/"%llu" holes of a looked-up text, in order.
std::string fill(std::string text, std::initializer_list<std::string> values)
{
    // The search resumes after the inserted value, so a '%' inside a value is never taken for a
    // hole. Extra values are dropped once no '%' remains, and unfilled holes stay as written. For
    // example, "%@ (%@ bytes)" with {"1.50 KB", "1,500"} gives "1.50 KB (1,500 bytes)".
    size_t position = 0;
    for (const auto& value : values) {
        size_t hole = text.find('%', position);
        if (hole == std::string::npos) break;
        // Any hole other than "%@" is taken to be four characters long, like "%lld" or "%llu".
        size_t length = text.compare(hole, 2, "%@") == 0 ? 2 : 4;
        text.replace(hole, length, value);
        position = hole + value.size();
    }
    return text;
}

std::string groupedDecimal(int64_t value)
{
    // -(value + 1) + 1ULL forms the magnitude without negating INT64_MIN, which has no positive
    // int64_t. A comma goes before each digit whose remaining count is a multiple of three:
    // 1234567 gives "1,234,567".
    std::string digits = std::to_string(value < 0 ? -(value + 1) + 1ULL : uint64_t(value));
    std::string result;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) result += ',';
        result += digits[i];
    }
    return value < 0 ? "-" + result : result;
}

// Letter i shows bit count-1-i, so the first letter is the highest bit. A clear bit shows '-'.
// With "rwxrwxrwx", 9 and 0755 the result is "rwxr-xr-x".
std::string flagString(const char* letters, int count, uint64_t value)
{
    std::string result;
    for (int i = 0; i < count; i++)
        result += (value >> (count - 1 - i)) & 1 ? letters[i] : '-';
    return result;
}

// Labels are padded to the widest label. After each newline inside a value, width + 2 spaces are
// added so continuation lines stay in the value column, which keeps nested arrays and dictionaries
// indented. No rows give "".
std::string alignedLayout(const std::vector<std::pair<std::string, std::string>>& rows)
{
    size_t width = 0;
    for (const auto& row : rows)
        width = std::max(width, row.first.size());
    std::string result;
    for (const auto& [label, value] : rows) {
        if (!result.empty()) result += '\n';
        result += label + ": " + std::string(width - label.size(), ' ');
        for (char c : value) {
            result += c;
            if (c == '\n') result += std::string(width + 2, ' ');
        }
    }
    return result;
}

// Shows at most the first 256 bytes in hex, with a space after every four bytes, and adds "..."
// when there are more.
std::string describeData(const StoData& data)
{
    std::string text = fill(StoLocalizedString("%llu bytes ("), {std::to_string(data.size())});
    size_t shown = std::min<size_t>(data.size(), 256);
    for (size_t i = 0; i < shown; i++) {
        if (i > 0 && i % 4 == 0) text += ' ';
        text += format("%02x", data[i]);
    }
    if (data.size() > 256) text += "...";
    return text + ")";
}

// Only whole seconds are shown, in the local time zone, with an unlocalized weekday, month and
// AM/PM.
std::string describeDate(const StoDate& date)
{
    time_t seconds = date.timespecStruct().tv_sec;
    tm local {};
    localtime_r(&seconds, &local);
    char buffer[128];
    std::strftime(buffer, sizeof(buffer), "%A, %B %-d, %Y at %-I:%M:%S %p", &local);
    return buffer;
}

// Doubles use %g (six significant digits), and unsigned values print as unsigned. Signed integers
// and booleans go through int64Value, so a bool prints as 0 or 1.
std::string describeNumber(const StoValue& value)
{
    if (auto v = value.getIf<double>()) return format("%g", *v);
    if (auto v = value.getIf<uint64_t>()) return std::to_string(*v);
    return std::to_string(*value.int64Value());
}

// Sizes up to 999, negatives included, print as plain bytes. Larger ones add the exact grouped
// count: 1500 gives "1.50 KB (1,500 bytes)".
std::string describeSize(int64_t size)
{
    if (size <= 999) return fill(StoLocalizedString("%lld bytes"), {std::to_string(size)});
    return fill(StoLocalizedString("%@ (%@ bytes)"), {StoShortSizeDescription(size), groupedDecimal(size)});
}

std::string describeWindowsAttributes(uint64_t value)
{
    // Fifteen positions cover bits 14 down to 0. A space among the letters marks a bit with no
    // letter, printed as a space when set.
    return flagString("EIOCLPTN AD SHR", 15, value);
}

// The value text of the keys whose numbers have a form of their own.
std::optional<std::string> describeNumberForKey(std::string_view key, uint64_t n)
{
    // Shows the low nine bits as letters, then the whole value in octal.
    if (key == StoPosixPermissions)
        return flagString("rwxrwxrwx", 9, n) + format(" (%llo)", (unsigned long long)n);
    if (key == StoAmigaProtectionBits) {
        // The low four bits are inverted before display, so among those four a letter shows when
        // its bit is clear. The hex keeps the raw value.
        return flagString("hsparwed", 8, n ^ 0x0F) + format(" (0x%02llx)", (unsigned long long)n);
    }
    if (key == StoDOSFileAttributes)
        return flagString("ADVSHR", 6, n) + format(" (0x%02llx)", (unsigned long long)n);
    if (key == StoWindowsFileAttributes) {
        return describeWindowsAttributes(n) + format(" (0x%04llx)", (unsigned long long)n);
    }
    // Reads the four bytes from high to low and replaces any byte outside 0x20–0x7F with '?':
    // 0x41424344 gives "ABCD (0x41424344)".
    if (key == StoFileType || key == StoFileCreator) {
        std::string code;
        for (int shift = 24; shift >= 0; shift -= 8) {
            auto byte = static_cast<uint8_t>(n >> shift);
            code += byte >= 0x20 && byte <= 0x7F ? static_cast<char>(byte) : '?';
        }
        return code + format(" (0x%08llx)", (unsigned long long)n);
    }
    if (key == StoFinderFlags) return format("0x%04llx", (unsigned long long)n);
    return std::nullopt;
}

bool hasFlagName(std::string_view key)
{
    // Matches "Is" followed by an uppercase letter or digit anywhere in the key, so "FooIsX"
    // matches and "Island" does not.
    for (size_t i = key.find("Is"); i != std::string_view::npos; i = key.find("Is", i + 1)) {
        if (i + 2 < key.size()
            && ((key[i + 2] >= 'A' && key[i + 2] <= 'Z') || (key[i + 2] >= '0' && key[i + 2] <= '9'))) {
            return true;
        }
    }
    return false;
}

std::string describeFlag(const StoValue& value)
{
    // Doubles are truncated by int64Value first. Values other than 0 and 1 print in bare hex
    // without "0x".
    int64_t n = *value.int64Value();
    if (n == 0) return StoLocalizedString("No");
    if (n == 1) return StoLocalizedString("Yes");
    return format("%llx", (unsigned long long)n);
}

} // namespace

// Units step by 1000, not 1024. Precision shrinks as the number grows: two decimals below 10, one
// below 100, none above. For example, 45600 gives "45.6 KB" and 2500000000 gives "2.50 GB".
std::string StoShortSizeDescription(int64_t size)
{
    if (size <= 999) return fill(StoLocalizedString("%lld B"), {std::to_string(size)});
    double value;
    const char* unit;
    if (size < 1000000) {
        value = size / 1e3, unit = "%@ KB";
    } else if (size < 1000000000) {
        value = size / 1e6, unit = "%@ MB";
    } else {
        value = size / 1e9, unit = "%@ GB";
    }
    std::string number = format(value < 10 ? "%.2f" : value < 100 ? "%.1f" : "%.0f", value);
    return fill(StoLocalizedString(unit), {number});
}

// Null shared pointers give "". Array rows are labelled by index, and objects are shown only by
// their address.
std::string StoDescriptionOfValue(const StoValue& value)
{
    if (value.isNumber()) return describeNumber(value);
    if (auto v = value.getIf<std::string>()) return *v;
    if (auto v = value.getIf<StoData>()) return describeData(*v);
    if (auto v = value.getIf<StoDate>()) return describeDate(*v);
    if (auto v = value.getIf<std::shared_ptr<const StoString>>()) return *v ? (*v)->description() : "";
    if (auto v = value.getIf<std::shared_ptr<const StoPath>>()) return *v ? (*v)->description() : "";
    if (auto v = value.getIf<std::shared_ptr<const StoArray>>()) {
        std::vector<std::pair<std::string, std::string>> rows;
        if (*v) {
            for (size_t i = 0; i < (*v)->size(); i++)
                rows.emplace_back(std::to_string(i), StoDescriptionOfValue((**v)[i]));
        }
        return alignedLayout(rows);
    }
    if (auto v = value.getIf<std::shared_ptr<const StoDict>>()) {
        std::vector<std::pair<std::string, std::string>> rows;
        if (*v) {
            for (const auto& [key, item] : **v)
                rows.emplace_back(key, StoDescriptionOfValue(item));
        }
        // Sorts the rows by key text, then by value text, so output order does not depend on
        // insertion order.
        std::sort(rows.begin(), rows.end());
        return alignedLayout(rows);
    }
    auto object = value.getIf<StoObject>();
    return format("<object %p>", object ? object->get() : nullptr);
}

std::string StoEntryDescriber::descriptionOfKey(std::string_view key) const
{
    const KeyDescription* description = descriptionFor(key);
    // Keys missing from the table are shown by their own text, unlocalized.
    return description ? StoLocalizedString(description->label) : std::string(key);
}

std::vector<std::string> StoEntryDescriber::descriptiveOrderingOfKeysInDictionary(const StoDict& dict) const
{
    auto keys = dict.allKeys();
    // Orders by rank, then alphabetically within the same rank, which includes all unknown keys.
    auto rank = [](const std::string& key) {
        const KeyDescription* description = descriptionFor(key);
        return description ? description->rank : INT32_MAX;
    };
    std::sort(keys.begin(), keys.end(), [&rank](const std::string& a, const std::string& b) {
        int rankA = rank(a), rankB = rank(b);
        return rankA != rankB ? rankA < rankB : a < b;
    });
    return keys;
}

std::optional<std::string> StoEntryDescriber::descriptionOfValueInDictionary(
    const StoDict& dict, std::string_view key) const
{
    // Checks run in a fixed order: a CRC suffix wins over an "Is" name, which wins over the size
    // keys. Non-number values under any of these keys fall back to the generic form.
    const StoValue* value = dict.find(key);
    if (!value) return std::nullopt;
    bool number = value->isNumber();
    uint64_t n = number ? *value->uint64Value() : 0;
    if (key.ends_with("CRC32"))
        return number ? format("0x%08llx", (unsigned long long)n) : StoDescriptionOfValue(*value);
    if (key.ends_with("CRC16"))
        return number ? format("0x%04llx", (unsigned long long)n) : StoDescriptionOfValue(*value);
    if (hasFlagName(key)) return number ? describeFlag(*value) : StoDescriptionOfValue(*value);
    if (key == StoFileSize || key == StoCompressedSize) {
        return number ? describeSize(*value->int64Value()) : StoDescriptionOfValue(*value);
    }
    // Only the keys that describeNumberForKey knows get a special form; other numbers use the
    // plain one.
    if (number) {
        if (auto text = describeNumberForKey(key, n)) return text;
    }
    return StoDescriptionOfValue(*value);
}

// Makes one row per key in the describer's order. A key with no value gets an empty value column.
std::string StoDescriptionOfEntryDictionary(const StoDict& dict, const StoEntryDescriber& describer)
{
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& key : describer.descriptiveOrderingOfKeysInDictionary(dict)) {
        rows.emplace_back(describer.descriptionOfKey(key),
            describer.descriptionOfValueInDictionary(dict, key).value_or(std::string()));
    }
    return alignedLayout(rows);
}
