/*
 * Reads Unix ar archives: after the signature it walks the 60-byte member headers and turns each
 * real member into an entry whose data is a window of the archive at the member's data offset.
 * parseMemberName resolves each name from one of three forms (a BSD name stored in front of the
 * data, a GNU offset into the name table, or the plain 16-byte field) and swallows the symbol
 * tables and the name table, which makes no entries. nametable_ carries the GNU name table from
 * its own member to the later members that refer to it.
 */
#include "reader/formats/mainstream/StoArParser.h"

#include <cstring>

#include "reader/core/StoException.h"
#include "reader/formats/mainstream/StoBoundedRead.h"

namespace {

constexpr int headerSize = 60;
// Caps the bytes read for one BSD long name and for the GNU name table, so a huge length in a
// header is refused as illegal data.
constexpr int64_t largestName = 1 << 20;
constexpr int64_t largestNameTable = 256 << 20;
const uint8_t signature[8] = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};

// A number from the start of its field up to the first byte that is not a digit of the base.
int64_t fieldNumber(const uint8_t* field, int length, int base)
{
    int64_t value = 0;
    // Stops at the first byte that is not a digit of the base, so padding spaces end the number;
    // the octal field "644 " gives 6*64+4*8+4 = 420, and a field of spaces gives 0.
    for (int i = 0; i < length && field[i] >= '0' && field[i] < '0' + base; i++)
        value = value * base + (field[i] - '0');
    return value;
}

} // namespace

bool StoArParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&)
{
    // All eight signature bytes must be present and match.
    return firstBytes.size() >= 8 && std::memcmp(firstBytes.data(), signature, 8) == 0;
}

void StoArParser::parse()
{
    std::shared_ptr<StoHandle> fh = handle();
    fh->skipBytes(8);
    // An archive holding only the signature yields no entries.
    if (fh->atEndOfFile()) return;
    // Cleared so that GNU names can only resolve against a table from this archive.
    nametable_ = StoData();
    while (shouldKeepParsing() && !fh->atEndOfFile()) {
        uint8_t header[headerSize];
        fh->readBytes(headerSize, header);
        // The last two header bytes are a fixed terminator; anything else means the reader is not
        // at a header.
        if (header[58] != 0x60 || header[59] != 0x0A) StoException::raiseIllegalDataException();
        int64_t size = fieldNumber(header + 48, 10, 10);
        StoPathRef name;
        // False means the member's bytes were skipped or taken as the name table, and no entry is
        // made.
        if (!parseMemberName(header, size, name)) continue;

        // For a BSD name this is already past the name bytes, and size has been reduced to match.
        int64_t offset = fh->offsetInFile();
        auto dict = std::make_shared<StoDict>();
        dict->set(StoFileName, name);
        dict->set(StoFileSize, size);
        dict->set(StoCompressedSize, size);
        dict->set(StoDataLength, size);
        dict->set(StoDataOffset, offset);
        dict->set(StoLastModificationDate,
            StoDate::dateWithTimeIntervalSince1970(static_cast<double>(fieldNumber(header + 16, 12, 10))));
        dict->set(StoPosixUser, fieldNumber(header + 28, 6, 10));
        dict->set(StoPosixGroup, fieldNumber(header + 34, 6, 10));
        dict->set(StoPosixPermissions, fieldNumber(header + 40, 8, 8));
        dict->set(StoCompressionName, "None");
        addEntryWithDictionary(dict);
        // Members start on even offsets: data at 68 with size 5 ends at 73, and (68+5+1)&~1 = 74
        // skips one pad byte.
        fh->seekToFileOffset((offset + size + 1) & ~int64_t(1));
    }
}

bool StoArParser::parseMemberName(const uint8_t* header, int64_t& size, StoPathRef& name)
{
    StoHandle& fh = *handle();
    if (std::memcmp(header, "#1/", 3) == 0 && header[3] >= '0' && header[3] <= '9') {
        int64_t length = fieldNumber(header + 3, 13, 10);
        // The name bytes are counted in the member size, so a name longer than the member is
        // illegal.
        if (length > size) StoException::raiseIllegalDataException();
        StoData bytes = StoBoundedRead::readDataOfLength(fh, length, largestName);
        size_t end = bytes.size();
        // Trailing NUL padding is not part of the name.
        while (end > 0 && bytes.data()[end - 1] == 0)
            end--;
        name = StoPathWithBytes(bytes.data(), static_cast<int32_t>(end), "");
        // Leaves size covering only the data that follows the name.
        size -= length;
        return true;
    }
    // The symbol tables, of 32-bit and of 64-bit offsets.
    if ((header[0] == '/' && header[1] == ' ') || std::memcmp(header, "/SYM64/ ", 8) == 0) {
        fh.skipBytes(size);
        return false;
    }
    // Kept for the "/offset" names of later members.
    if (header[0] == '/' && header[1] == '/' && header[2] == ' ') {
        nametable_ = StoBoundedRead::readDataOfLength(fh, size, largestNameTable);
        return false;
    }
    if (header[0] == '/' && header[1] >= '0' && header[1] <= '9') {
        auto offset = static_cast<size_t>(fieldNumber(header + 1, 14, 10));
        // An offset outside the table is illegal data; the name then runs to a newline, a '/' or
        // the table's end, so "/0" in a table holding "long.o/\n" gives "long.o".
        if (offset >= nametable_.size()) StoException::raiseIllegalDataException();
        size_t end = offset;
        while (end < nametable_.size() && nametable_.data()[end] != '\n' && nametable_.data()[end] != '/')
            end++;
        name = StoPathWithBytes(nametable_.data() + offset, static_cast<int32_t>(end - offset), "");
        return true;
    }
    // A short name fills the 16-byte field; trailing '/' and spaces are padding, so "foo.o/"
    // followed by spaces gives "foo.o".
    int length = 16;
    while (length > 0 && (header[length - 1] == '/' || header[length - 1] == ' '))
        length--;
    name = StoPathWithBytes(header, length, "");
    return true;
}

std::shared_ptr<StoHandle> StoArParser::handleForEntryWithDictionary(const StoDict& dict, bool)
{
    // Members are stored uncompressed, so the entry's data offset and length are all that is
    // needed.
    return handleAtDataOffsetForDictionary(dict);
}
