#include "reader/formats/mainstream/StoTarParser.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "reader/core/StoException.h"
#include "reader/core/StoRegex.h"
#include "reader/formats/mainstream/StoBoundedRead.h"

namespace {

constexpr int typeFlagOffset = 156;
constexpr uint8_t solarisACLType = 'A';
// Long names and pax records of one member, and a global pax header, are held in memory.
constexpr int64_t largestHeaderData = 64 << 20;
constexpr int64_t largestLongName = 1 << 20;

// The bytes of a text field up to its first NUL.
size_t fieldLength(const uint8_t* field, size_t size)
{
    const void* nul = std::memchr(field, 0, size);
    return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : size;
}

StoData fieldData(const uint8_t* header, int offset, int size)
{
    return StoData(header + offset, fieldLength(header + offset, size));
}

bool isZeroBlock(const uint8_t* block)
{
    for (int i = 0; i < StoTarParser::blockSize; i++)
        if (block[i]) return false;
    return true;
}

StoData upToFirstNul(const StoData& data)
{
    return data.subdata(0, fieldLength(data.data(), data.size()));
}

int64_t paddedToBlock(int64_t length)
{
    return (length + StoTarParser::blockSize - 1) & ~int64_t(StoTarParser::blockSize - 1);
}

} // namespace

// ---- class side ----

bool StoTarParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string& name)
{
    if (firstBytes.size() < blockSize) return false;
    constexpr int caseInsensitive = 2;
    if (matchedByPattern(name, "^(.*)\\.tar$", caseInsensitive)) return true;
    return getTarType(firstBytes.data()) != tarNone;
}

int StoTarParser::getTarType(const uint8_t* header)
{
    if (std::memcmp(header + 257, "ustar\0", 6) == 0) {
        if (std::memcmp(header + 508, "tar\0", 4) == 0) return tarUstarWithTrailer;
        if (std::memcmp(header + 263, "00", 2) == 0) return tarUstar;
    }
    if (std::memcmp(header + 257, "ustar  \0", 8) == 0) return tarGNU;
    if (isTarChecksumCorrect(header, readOctalNumberInRangeFromBuffer(148, 8, header))) return tarV7;
    return tarNone;
}

int64_t StoTarParser::readOctalNumberInRangeFromBuffer(int offset, int length, const uint8_t* buffer)
{
    const uint8_t* field = buffer + offset;
    if (!(field[0] & 0x80)) return readNumberInRangeFromBuffer(offset, length, buffer);
    // Base-256: the last eight bytes, big-endian; in an eight-byte field without the marker bit.
    uint64_t value = 0;
    for (int i = length - 8; i < length; i++) {
        uint8_t byte = field[i];
        if (i == 0) byte &= 0x7F;
        value = value << 8 | byte;
    }
    return static_cast<int64_t>(value);
}

// The field's decimal digits taken as octal digits, as octalToDecimal() would, scanned in one go.
int64_t StoTarParser::readNumberInRangeFromBuffer(int offset, int length, const uint8_t* buffer)
{
    const uint8_t* p = buffer + offset;
    const uint8_t* end = p + length;
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int64_t value = 0;
    for (int digits = 0; p < end && *p >= '0' && *p <= '9' && digits < 13; p++, digits++)
        value = value * 8 + (*p - '0');
    return negative ? -value : value;
}

int64_t StoTarParser::octalToDecimal(int64_t number)
{
    int64_t value = 0;
    int64_t place = 1;
    for (int digits = 0; number != 0 && digits < 13; digits++, place *= 8) {
        value += (number % 10) * place;
        number /= 10;
    }
    return value;
}

bool StoTarParser::isTarChecksumCorrect(const uint8_t* header, int64_t checksum)
{
    int64_t unsignedSum = 8 * ' ';
    int64_t signedSum = 8 * ' ';
    for (int i = 0; i < blockSize; i++) {
        if (i >= 148 && i < 156) continue;
        unsignedSum += header[i];
        signedSum += static_cast<int8_t>(header[i]);
    }
    return checksum == unsignedSum || checksum == signedSum;
}

int64_t StoTarParser::longFromCString(const char* string)
{
    return std::strtoll(string, nullptr, 10);
}

double StoTarParser::doubleFromCString(const char* string)
{
    return std::strtod(string, nullptr);
}

// ---- parsing ----

void StoTarParser::parseWithSeparateMacForks()
{
    tartype_ = tarNone;
    bool first = true;
    uint8_t header[blockSize];
    while (shouldKeepParsing()) {
        if (!readHeader(header)) break;
        if (first) tartype_ = getTarType(header);
        first = false;
        if (isZeroBlock(header)) break;

        auto dict = std::make_shared<StoDict>();
        parseMemberHeaders(header, *dict);
        addTarEntryWithDictionaryAndSeek(dict);
    }
}

// False at the end of the archive; a block cut short is an error.
bool StoTarParser::readHeader(uint8_t* header)
{
    std::shared_ptr<StoHandle> fh = handle();
    if (fh->atEndOfFile()) return false;
    fh->readBytes(blockSize, header);
    return true;
}

// Long-name and pax headers each describe the header after them. They are gathered and applied in
// order, so that the last one wins as with the tools that write them, and nothing here recurses
// however long the chain.
void StoTarParser::parseMemberHeaders(uint8_t* header, StoDict& dict)
{
    std::vector<PendingRecord> pending;
    int64_t pendingBytes = 0;
    for (;;) {
        dict = StoDict();
        dict.set(TARIsSparseFile, false);
        if (parseGenericTarHeader(header, dict)) tartype_ = tarGNU;
        uint8_t type = header[typeFlagOffset];
        bool carrier = false;
        if (tartype_ == tarGNU) {
            parseGnuTarHeader(header, dict);
            carrier = type == 'L' || type == 'K';
        } else if (tartype_ == tarUstar || tartype_ == tarUstarWithTrailer) {
            parseUstarTarHeader(header, dict);
            carrier = type == 'g' || type == 'x' || type == solarisACLType;
        }
        if (!carrier) break;

        if (type == solarisACLType) {
            // The next member's access control list, which is not restored: only skipped.
            skipMemberData(dict);
            if (!readHeader(header)) handle()->raiseEOF();
            continue;
        }
        StoData data = readMemberData(dict, largestHeaderData - pendingBytes);
        pendingBytes += static_cast<int64_t>(data.size());
        if (type == 'g') {
            currentGlobalHeader_ = data;
        } else {
            // Of several pax headers in a row only the last describes the member, as tar and
            // bsdtar read them.
            if (type == 'x')
                std::erase_if(pending, [](const PendingRecord& record) { return record.type == 'x'; });
            pending.push_back({type, std::move(data)});
        }
        if (!readHeader(header)) handle()->raiseEOF();
    }
    if (dict.boolForKey(TARIsSparseFile) && header[482]) skipSparseExtensions(header);
    // Applied here and not with the header's own fields, so that a global record never reaches
    // the pax headers themselves, whose sizes say how much of their data to read.
    if (currentGlobalHeader_.size()) parsePaxRecords(currentGlobalHeader_, dict, true);
    for (const PendingRecord& record : pending)
        applyPendingRecord(record, dict);
}

void StoTarParser::skipMemberData(const StoDict& dict)
{
    StoHandle& fh = *handle();
    int64_t length = dict.int64ForKey(StoDataLength).value_or(0);
    if (length > INT64_MAX - blockSize - fh.offsetInFile()) StoException::raiseIllegalDataException();
    if (!StoBoundedRead::archiveCanHold(fh, length)) fh.raiseEOF();
    fh.skipBytes(paddedToBlock(length));
}

StoData StoTarParser::readMemberData(const StoDict& dict, int64_t limit)
{
    std::shared_ptr<StoHandle> fh = handle();
    int64_t length = dict.int64ForKey(StoDataLength).value_or(0);
    StoData data = StoBoundedRead::readDataOfLength(*fh, length, limit);
    fh->skipBytes(paddedToBlock(length) - length);
    return data;
}

void StoTarParser::applyPendingRecord(const PendingRecord& record, StoDict& dict)
{
    if (record.type == 'x') return parsePaxTarHeader(record.data, dict);
    StoData text = upToFirstNul(record.data);
    if (static_cast<int64_t>(text.size()) > largestLongName) StoException::raiseIllegalDataException();
    if (record.type == 'L')
        dict.set(StoFileName, StoPathWithData(text, "/"));
    else
        dict.set(StoLinkDestination, StoStringWithData(text));
}

// An old-style sparse member lists further holes in extension blocks between its header and its data.
void StoTarParser::skipSparseExtensions(const uint8_t* header)
{
    bool more = header[482] != 0;
    uint8_t extension[blockSize];
    while (more) {
        handle()->readBytes(blockSize, extension);
        more = extension[504] != 0;
    }
}

bool StoTarParser::parseGenericTarHeader(const uint8_t* header, StoDict& dict)
{
    if (!isTarChecksumCorrect(header, readOctalNumberInRangeFromBuffer(148, 8, header)))
        StoException::raiseIllegalDataException();
    // A negative base-256 number means nothing as a mode, owner or size.
    for (int offset : {100, 108, 116, 124})
        if ((header[offset] & 0xC0) == 0xC0) StoException::raiseIllegalDataException();
    StoData name = fieldData(header, 0, 100);
    dict.set(StoFileName, StoPathWithData(name, "/"));
    dict.set(StoPosixPermissions, readOctalNumberInRangeFromBuffer(100, 8, header));
    dict.set(StoPosixUser, readOctalNumberInRangeFromBuffer(108, 8, header));
    dict.set(StoPosixGroup, readOctalNumberInRangeFromBuffer(116, 8, header));
    int64_t size = readOctalNumberInRangeFromBuffer(124, 12, header);
    if (size < 0) StoException::raiseIllegalDataException();
    dict.set(StoFileSize, size);
    dict.set(StoDataLength, size);
    dict.set(StoCompressedSize, (size & ~int64_t(511)) + 512);
    double mtime = static_cast<double>(readOctalNumberInRangeFromBuffer(136, 12, header));
    dict.set(StoLastModificationDate, StoDate::dateWithTimeIntervalSince1970(mtime));

    uint8_t type = header[typeFlagOffset];
    if (type == '5') dict.set(StoIsDirectory, true);
    if (type == '1' || type == '2') {
        dict.set(StoLinkDestination, StoStringWithData(fieldData(header, 157, 100)));
        dict.set(StoIsHardLink, type == '1' ? 1 : 0);
    }
    if (type == 0 && name.size() > 0 && name.data()[name.size() - 1] == '/') dict.set(StoIsDirectory, true);
    return std::memcmp(header, "././@LongLink", 13) == 0;
}

void StoTarParser::parseUstarTarHeader(const uint8_t* header, StoDict& dict)
{
    StoData user = fieldData(header, 265, 32);
    StoData group = fieldData(header, 297, 32);
    if (user.size()) dict.set(StoPosixUserName, StoStringWithData(user));
    if (group.size()) dict.set(StoPosixGroupName, StoStringWithData(group));
    int64_t major = readOctalNumberInRangeFromBuffer(329, 8, header);
    int64_t minor = readOctalNumberInRangeFromBuffer(337, 8, header);
    dict.set(StoDeviceMajor, major);
    dict.set(StoDeviceMinor, minor);

    // The variant with a trailer keeps times in the prefix field's last bytes.
    StoData prefix = fieldData(header, 345, tartype_ == tarUstarWithTrailer ? 131 : 155);
    if (prefix.size()) {
        StoData name = fieldData(header, 0, 100);
        std::vector<uint8_t> joined(prefix.data(), prefix.data() + prefix.size());
        joined.push_back('/');
        joined.insert(joined.end(), name.data(), name.data() + name.size());
        dict.set(StoFileName, StoPathWithData(StoData(std::move(joined)), "/"));
    }

    uint8_t type = header[typeFlagOffset];
    if (type == '3') dict.set(StoIsCharacterDevice, 1);
    if (type == '4') dict.set(StoIsBlockDevice, 1);
    if (type == '6') dict.set(StoIsFIFO, 1);
}

void StoTarParser::parseGnuTarHeader(const uint8_t* header, StoDict& dict)
{
    uint8_t type = header[typeFlagOffset];
    if (type == 'S') {
        dict.set(TARIsSparseFile, true);
        // The size with the holes, which is what the member is: the size field counts only the
        // stored pieces, and a member of holes alone would pass for an empty file.
        int64_t realSize = readOctalNumberInRangeFromBuffer(483, 12, header);
        if (realSize > 0) dict.set(StoFileSize, realSize);
    }
    // An incremental dump's directory, whose data lists the directory's contents.
    if (type == 'D') dict.set(StoIsDirectory, true);
    // Devices and FIFOs are told by the type flag alone: the mode field holds no file type.
    if (type == '3' || type == '4') {
        dict.set(type == '3' ? StoIsCharacterDevice : StoIsBlockDevice, 1);
        dict.set(StoDeviceMajor, readOctalNumberInRangeFromBuffer(329, 8, header));
        dict.set(StoDeviceMinor, readOctalNumberInRangeFromBuffer(337, 8, header));
    }
    if (type == '6') dict.set(StoIsFIFO, 1);
}

namespace {

bool restIsNul(const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; i++)
        if (bytes[i]) return false;
    return true;
}

// The record length before the space, checked so that every record moves the parse forward.
size_t paxRecordLength(const uint8_t* record, size_t available)
{
    const void* found = std::memchr(record, ' ', std::min<size_t>(available, 16));
    if (!found) StoException::raiseIllegalDataException();
    size_t digits = static_cast<size_t>(static_cast<const uint8_t*>(found) - record);
    if (digits == 0) StoException::raiseIllegalDataException();
    uint64_t length = 0;
    for (size_t i = 0; i < digits; i++) {
        if (record[i] < '0' || record[i] > '9') StoException::raiseIllegalDataException();
        length = length * 10 + (record[i] - '0');
    }
    if (length <= digits + 1 || length > available) StoException::raiseIllegalDataException();
    return static_cast<size_t>(length);
}

int64_t paxSize(const std::string& value)
{
    int64_t size = StoTarParser::longFromCString(value.c_str());
    if (size < 0) StoException::raiseIllegalDataException();
    return size;
}

constexpr std::string_view sparseKeyPrefix = "GNU.sparse.";

// Records of a sparse member. The header's name and size are stand-ins that keep readers
// unaware of holes from writing the sparse map as the file; these give the real ones.
struct SparseRecords {
    bool present = false;
    std::optional<StoData> name;
    std::optional<int64_t> realSize;

    void read(const std::string& key, const StoData& value, const std::string& text)
    {
        present = true;
        if (key == "GNU.sparse.name") name = value;
        // "size" in the older forms, "realsize" from version 1.0 on.
        if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") realSize = paxSize(text);
    }
};

} // namespace

void StoTarParser::parsePaxTarHeader(const StoData& data, StoDict& dict)
{
    parsePaxRecords(data, dict, false);
}

// A global header's size and sparse records are ignored: they describe the layout of one
// member's data, and the data of every member is where its own headers say.
void StoTarParser::parsePaxRecords(const StoData& data, StoDict& dict, bool global)
{
    SparseRecords sparse;
    const uint8_t* bytes = data.data();
    size_t size = data.size();
    size_t start = 0;
    while (start < size) {
        // Some writers pad their records with NULs.
        if (restIsNul(bytes + start, size - start)) break;
        size_t length = paxRecordLength(bytes + start, size - start);
        const uint8_t* text = static_cast<const uint8_t*>(std::memchr(bytes + start, ' ', length)) + 1;
        const uint8_t* textEnd = bytes + start + length - 1;
        start += length;
        const uint8_t* equals = static_cast<const uint8_t*>(std::memchr(text, '=', textEnd - text));
        if (!equals) continue;
        std::string key(reinterpret_cast<const char*>(text), equals - text);
        StoData value(equals + 1, textEnd - equals - 1);
        std::string valueText(reinterpret_cast<const char*>(value.data()), value.size());
        // A NUL cannot be part of a key or a name; an empty value removes a global one.
        if (key.find('\0') != std::string::npos) StoException::raiseIllegalDataException();
        if (value.size() == 0) continue;
        if ((key == "path" || key == "linkpath") && valueText.find('\0') != std::string::npos)
            StoException::raiseIllegalDataException();
        if (global && (key == "size" || key.starts_with(sparseKeyPrefix))) continue;

        if (key == "atime" || key == "ctime" || key == "mtime") {
            const char* dateKey = key == "atime" ? StoLastAccessDate
                : key == "ctime"                 ? StoCreationDate
                                                 : StoLastModificationDate;
            dict.set(dateKey, StoDate::dateWithTimeIntervalSince1970(doubleFromCString(valueText.c_str())));
        } else if (key == "uname") {
            dict.set(StoPosixUserName, StoStringWithData(value, "UTF-8"));
        } else if (key == "gname") {
            dict.set(StoPosixGroupName, StoStringWithData(value, "UTF-8"));
        } else if (key == "uid") {
            dict.set(StoPosixUser, longFromCString(valueText.c_str()));
        } else if (key == "gid") {
            dict.set(StoPosixGroup, longFromCString(valueText.c_str()));
        } else if (key == "path") {
            dict.set(StoFileName, StoPathWithData(value, "UTF-8", "/"));
        } else if (key == "linkpath") {
            dict.set(StoLinkDestination, StoStringWithData(value, "UTF-8"));
        } else if (key.starts_with(sparseKeyPrefix)) {
            sparse.read(key, value, valueText);
        } else if (key == "size") {
            // The real size of a member too large for the header field: it is also the length of
            // the data and so the step to the next header.
            int64_t memberSize = paxSize(valueText);
            dict.set(StoFileSize, memberSize);
            dict.set(StoDataLength, memberSize);
            dict.set(StoCompressedSize, (memberSize & ~int64_t(511)) + 512);
        } else if (key == "comment") {
            dict.set(StoComment, StoStringWithData(value, "UTF-8"));
        }
    }
    // After every record, as "size" may follow the real size.
    if (!sparse.present) return;
    dict.set(TARIsSparseFile, true);
    if (sparse.name) dict.set(StoFileName, StoPathWithData(*sparse.name, "UTF-8", "/"));
    if (sparse.realSize) dict.set(StoFileSize, *sparse.realSize);
}

void StoTarParser::addTarEntryWithDictionaryAndSeek(const std::shared_ptr<StoDict>& dict)
{
    std::shared_ptr<StoHandle> fh = handle();
    int64_t offset = fh->offsetInFile();
    int64_t length = dict->int64ForKey(StoDataLength).value_or(0);
    if (length > INT64_MAX - blockSize - offset) StoException::raiseIllegalDataException();
    dict->set(StoDataOffset, offset);
    addEntryWithDictionary(dict);

    int64_t next = offset + paddedToBlock(length);
    // A member cut off by the end of the file is the last one.
    int64_t size = fh->fileSize();
    if (size != StoUnknownSize && next > size) next = size;
    fh->seekToFileOffset(next);
}

std::shared_ptr<StoHandle> StoTarParser::rawHandleForEntryWithDictionary(const StoDict& dict, bool)
{
    if (dict.boolForKey(TARIsSparseFile)) return nullptr;
    return handleAtDataOffsetForDictionary(dict);
}
