/*
 * Reads cpio archives member by member: each header is recognized by its magic, decoded into a
 * Header and followed by its name, then turned into an entry dictionary whose data offset points
 * into the archive, after which the loop seeks past the data and its padding to the next header.
 * Regular files with several links are tied together through linktargets_ and waitinglinks_, keyed
 * by device numbers and inode, so members must be handled in archive order. Entry data is later
 * read in place, wrapped in a checksum check when the header carried one.
 */
#include "reader/formats/mainstream/StoCpioParser.h"

#include <cstring>

#include "reader/core/StoChecksumHandle.h"
#include "reader/core/StoException.h"
#include "reader/formats/mainstream/StoBoundedRead.h"

namespace {

constexpr int64_t largestName = 1 << 20;
constexpr uint64_t fileTypeMask = 0xF000;
constexpr uint64_t regularFileType = 0x8000;

// Reads exactly `digits` ASCII bytes and folds them into one number; any byte that is not a digit
// of the base, spaces and NULs included, is illegal data. For example "0755" in base 8 gives 493,
// while "1F" in base 8 fails at the F. Callers pass at most 11 digits, within the buffer.
uint64_t readNumberWithDigits(StoHandle& handle, int digits, int base)
{
    uint8_t text[16];
    handle.readBytes(digits, text);
    uint64_t value = 0;
    for (int i = 0; i < digits; i++) {
        uint8_t c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'       ? c - 'a' + 10
            : c >= 'A' && c <= 'F'       ? c - 'A' + 10
                                         : base;
        if (digit >= base) StoException::raiseIllegalDataException();
        value = value * base + digit;
    }
    return value;
}

} // namespace

uint64_t readOctalNumberWithDigits(StoHandle& handle, int digits)
{
    return readNumberWithDigits(handle, digits, 8);
}

uint64_t readHexadecimalNumberWithDigits(StoHandle& handle, int digits)
{
    return readNumberWithDigits(handle, digits, 16);
}

bool StoCpioParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&)
{
    // Both byte orders of the binary magic word and the three ASCII magics that readMagic accepts;
    // six bytes are needed for the ASCII ones.
    if (firstBytes.size() < 6) return false;
    const uint8_t* b = firstBytes.data();
    if ((b[0] == 0xC7 && b[1] == 0x71) || (b[0] == 0x71 && b[1] == 0xC7)) return true;
    return std::memcmp(b, "070707", 6) == 0 || std::memcmp(b, "070701", 6) == 0
        || std::memcmp(b, "070702", 6) == 0;
}

void StoCpioParser::parseWithSeparateMacForks()
{
    std::shared_ptr<StoHandle> fh = handle();
    try {
        while (shouldKeepParsing()) {
            Header header = readHeader(readMagic());
            StoData name = readName(header);
            // A member named TRAILER!!! ends the archive; its header is read but it becomes no
            // entry.
            if (name.size() == 10 && std::memcmp(name.data(), "TRAILER!!!", 10) == 0) break;

            // Header and name have been consumed, so the handle now stands at the member's data.
            int64_t dataOffset = fh->offsetInFile();
            std::shared_ptr<StoDict> dict = entryForHeader(header, name, dataOffset);
            // A member waiting for its inode's data member is added later, either by this loop or
            // by addWaitingLinks.
            if (linkToInode(header, dict)) {
                addEntryWithDictionary(dict);
                InodeKey key {header.devmajor, header.devminor, header.ino};
                auto waiting = waitinglinks_.find(key);
                // Once a member of the inode has registered as link target, every member that
                // waited for it becomes a hard link to it and is added after it. A member that
                // registered nothing, such as one with a single link, leaves the key absent from
                // linktargets_.
                if (waiting != waitinglinks_.end() && linktargets_.count(key)) {
                    for (const auto& link : waiting->second) {
                        makeHardLink(*link, linktargets_[key]);
                        addEntryWithDictionary(link);
                    }
                    waitinglinks_.erase(waiting);
                }
            }
            // Data is padded to a multiple of four in the new forms, to an even length in the
            // binary ones and not at all in the portable form. A 5-byte file is followed by 3
            // padding bytes in the new form and 1 in binary.
            int64_t padding = header.form == newASCII || header.form == newASCIIWithChecksum
                ? static_cast<int64_t>(-header.filesize & 3)
                : header.form == portableASCII ? 0
                                               : static_cast<int64_t>(header.filesize & 1);
            fh->seekToFileOffset(dataOffset + static_cast<int64_t>(header.filesize) + padding);
        }
    } catch (...) {
        // On any failure the members still waiting are added before the error goes on, so entries
        // already parsed are kept.
        addWaitingLinks();
        throw;
    }
    addWaitingLinks();
}

StoCpioParser::Form StoCpioParser::readMagic()
{
    std::shared_ptr<StoHandle> fh = handle();
    uint8_t magic[4];
    // Two bytes tell the binary forms apart; the ASCII forms all begin with "07" and need four
    // more bytes.
    fh->readBytes(2, magic);
    if (magic[0] == 0x71 && magic[1] == 0xC7) return binaryBigEndian;
    if (magic[0] == 0xC7 && magic[1] == 0x71) return binaryLittleEndian;
    if (magic[0] != '0' || magic[1] != '7') StoException::raiseIllegalDataException();
    fh->readBytes(4, magic);
    if (std::memcmp(magic, "0707", 4) == 0) return portableASCII;
    if (std::memcmp(magic, "0701", 4) == 0) return newASCII;
    if (std::memcmp(magic, "0702", 4) == 0) return newASCIIWithChecksum;
    StoException::raiseIllegalDataException();
}

StoCpioParser::Header StoCpioParser::readHeader(Form form)
{
    StoHandle& fh = *handle();
    Header h;
    h.form = form;
    // The binary form holds twelve 16-bit words in the archive's byte order. Device numbers are
    // split into a high 7-bit and a low 9-bit part, and the time and size take two words each,
    // high word first.
    if (form == binaryLittleEndian || form == binaryBigEndian) {
        bool big = form == binaryBigEndian;
        uint16_t words[12];
        for (uint16_t& word : words)
            word = fh.readUInt16InBigEndianOrder(big);
        h.devmajor = words[0] >> 9;
        h.devminor = words[0] & 0x1FF;
        h.ino = words[1];
        h.mode = words[2];
        h.uid = words[3];
        h.gid = words[4];
        h.nlink = words[5];
        h.rdevmajor = words[6] >> 9;
        h.rdevminor = words[6] & 0x1FF;
        h.mtime = uint64_t(words[7]) << 16 | words[8];
        h.namesize = words[9];
        h.filesize = uint64_t(words[10]) << 16 | words[11];
    } else if (form == portableASCII) {
        // The portable form uses fixed-width octal fields with the widths listed below, 76 bytes
        // including the magic.
        uint64_t* fields[] = {&h.devmajor, &h.devminor, &h.ino, &h.mode, &h.uid, &h.gid, &h.nlink,
            &h.rdevmajor, &h.rdevminor, &h.mtime, &h.namesize, &h.filesize};
        const int digits[] = {3, 3, 6, 6, 6, 6, 6, 3, 3, 11, 6, 11};
        for (int i = 0; i < 12; i++)
            *fields[i] = readOctalNumberWithDigits(fh, digits[i]);
    } else {
        // The new forms use thirteen 8-digit hex fields in this order; `check` is used only for
        // the checksummed form.
        uint64_t* fields[] = {&h.ino, &h.mode, &h.uid, &h.gid, &h.nlink, &h.mtime, &h.filesize, &h.devmajor,
            &h.devminor, &h.rdevmajor, &h.rdevminor, &h.namesize, &h.check};
        for (uint64_t* field : fields)
            *field = readHexadecimalNumberWithDigits(fh, 8);
    }
    return h;
}

StoData StoCpioParser::readName(const Header& header)
{
    StoHandle& fh = *handle();
    // namesize counts the terminating NUL, so zero is invalid; the name is read without the NUL,
    // up to largestName bytes.
    if (header.namesize == 0) StoException::raiseIllegalDataException();
    StoData name
        = StoBoundedRead::readDataOfLength(fh, static_cast<int64_t>(header.namesize) - 1, largestName);
    // `skip` covers the NUL plus the padding after the name. Binary headers are 26 bytes, so an
    // odd namesize leaves an odd total that needs one more byte. New headers are 110 bytes and are
    // padded together with the name to a multiple of four: namesize 5 gives 115, so skip is 2. The
    // portable form has no padding.
    int64_t skip = 1;
    if (header.form == binaryLittleEndian || header.form == binaryBigEndian)
        skip = header.namesize & 1 ? 2 : 1;
    else if (header.form != portableASCII)
        skip = static_cast<int64_t>((2 - header.namesize) & 3) + 1;
    fh.skipBytes(skip);
    return name;
}

std::shared_ptr<StoDict> StoCpioParser::entryForHeader(
    const Header& h, const StoData& name, int64_t dataOffset)
{
    auto dict = std::make_shared<StoDict>();
    dict->set(StoFileName, StoPathWithData(name, "/"));
    dict->set(StoFileSize, h.filesize);
    dict->set(StoDataLength, h.filesize);
    uint64_t padding = h.form == newASCII || h.form == newASCIIWithChecksum ? -h.filesize & 3
        : h.form == portableASCII                                           ? 0
                                                                            : h.filesize & 1;
    // The compressed size counts the data padding, computed the same way as in the parse loop.
    dict->set(StoCompressedSize, h.filesize + padding);
    dict->set(StoDataOffset, dataOffset);
    dict->set(StoLastModificationDate, StoDate::dateWithTimeIntervalSince1970(static_cast<double>(h.mtime)));
    dict->set(StoPosixPermissions, h.mode);
    dict->set(StoPosixUser, h.uid);
    dict->set(StoPosixGroup, h.gid);
    dict->set(CpioDevMajor, h.devmajor);
    dict->set(CpioDevMinor, h.devminor);
    dict->set(CpioIno, h.ino);
    dict->set(CpioNlink, h.nlink);
    if ((h.mode & fileTypeMask) == 0x4000) dict->set(StoIsDirectory, true);
    // Masking with 0xB000 leaves 0x2000 for both character (0x2000) and block (0x6000) devices and
    // a different value for every other file type, so only devices get device numbers.
    if ((h.mode & 0xB000) == 0x2000) {
        dict->set(StoDeviceMajor, h.rdevmajor);
        dict->set(StoDeviceMinor, h.rdevminor);
    }
    if (h.form == newASCIIWithChecksum && (h.mode & fileTypeMask) == regularFileType)
        dict->set(CpioChecksum, h.check);
    return dict;
}

// Members of one inode after the first become hard links to it. Writers of the new form put the
// data on the last of them and none on the others, so those wait for the member with the data.
bool StoCpioParser::linkToInode(const Header& h, const std::shared_ptr<StoDict>& dict)
{
    // Non-regular files and files with a single link take no part in linking.
    if ((h.mode & fileTypeMask) != regularFileType || h.nlink < 2) return true;
    InodeKey key {h.devmajor, h.devminor, h.ino};
    auto target = linktargets_.find(key);
    if (target != linktargets_.end()) {
        makeHardLink(*dict, target->second);
        return true;
    }
    // In the new forms, a zero-size member of a multiply linked inode has not yet reached the data
    // member, so it is held until that member arrives or the archive ends.
    if (h.filesize == 0 && (h.form == newASCII || h.form == newASCIIWithChecksum)) {
        waitinglinks_[key].push_back(dict);
        return false;
    }
    // The first member carrying data, or any member of the older forms, becomes the target for
    // later ones.
    linktargets_[key] = dict->pathForKey(StoFileName);
    return true;
}

void StoCpioParser::makeHardLink(StoDict& dict, const StoPathRef& target)
{
    dict.set(StoIsHardLink, true);
    dict.set(StoLinkDestination, StoStringWithString(target->string()));
}

// Links whose data member never came: empty files, the first written and the others linked to it.
void StoCpioParser::addWaitingLinks()
{
    // The map is moved out and cleared first, so a later call finds nothing to add twice. Groups
    // come out in key order, not archive order, and in each group the first waiting member stands
    // as the target.
    auto waiting = std::move(waitinglinks_);
    waitinglinks_.clear();
    for (auto& [key, links] : waiting) {
        StoPathRef first = links.front()->pathForKey(StoFileName);
        addEntryWithDictionary(links.front());
        for (size_t i = 1; i < links.size(); i++) {
            makeHardLink(*links[i], first);
            addEntryWithDictionary(links[i]);
        }
    }
}

std::shared_ptr<StoHandle> StoCpioParser::rawHandleForEntryWithDictionary(
    const StoDict& dict, bool wantChecksum)
{
    std::shared_ptr<StoHandle> data = handleAtDataOffsetForDictionary(dict);
    auto checksum = dict.uint64ForKey(CpioChecksum);
    // The checksum wrapper is used only when asked for and when the entry carries a checksum,
    // which entryForHeader sets only for regular files of the checksummed form.
    if (!wantChecksum || !checksum) return data;
    int64_t length = dict.int64ForKey(StoDataLength).value_or(0);
    return std::make_shared<StoChecksumHandle>(
        data, length, static_cast<int32_t>(*checksum), int32_t(0xFFFFFFFF));
}
