// Cpio archives in the old binary form (either byte order), the portable ASCII form and the new
// ASCII form with or without data checksums. Members sharing an inode become hard links.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "reader/core/StoMacArchiveParser.h"

inline constexpr const char* CpioDevMajor = "CpioDevMajor";
inline constexpr const char* CpioDevMinor = "CpioDevMinor";
inline constexpr const char* CpioIno = "CpioIno";
inline constexpr const char* CpioNlink = "CpioNlink";
inline constexpr const char* CpioChecksum = "CpioChecksum";

// Fixed-width ASCII number fields; a byte that is not a digit of the base is illegal data.
uint64_t readOctalNumberWithDigits(StoHandle& handle, int digits);
uint64_t readHexadecimalNumberWithDigits(StoHandle& handle, int digits);

class StoCpioParser : public StoMacArchiveParser {
public:
    static int requiredHeaderSize() { return 6; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);

    std::string formatName() override { return "Cpio"; }
    void parseWithSeparateMacForks() override;
    std::shared_ptr<StoHandle> rawHandleForEntryWithDictionary(
        const StoDict& dict, bool wantChecksum) override;

private:
    enum Form { binaryLittleEndian, binaryBigEndian, portableASCII, newASCII, newASCIIWithChecksum };

    struct Header {
        Form form;
        uint64_t devmajor = 0, devminor = 0, ino = 0, mode = 0, uid = 0, gid = 0, nlink = 0;
        uint64_t rdevmajor = 0, rdevminor = 0, mtime = 0, namesize = 0, filesize = 0, check = 0;
    };
    using InodeKey = std::tuple<uint64_t, uint64_t, uint64_t>;

    Form readMagic();
    Header readHeader(Form form);
    StoData readName(const Header& header);
    std::shared_ptr<StoDict> entryForHeader(const Header& header, const StoData& name, int64_t dataOffset);
    // False when the member waits for the one of its inode that carries the data.
    bool linkToInode(const Header& header, const std::shared_ptr<StoDict>& dict);
    void makeHardLink(StoDict& dict, const StoPathRef& target);
    void addWaitingLinks();

    std::map<InodeKey, StoPathRef> linktargets_;
    std::map<InodeKey, std::vector<std::shared_ptr<StoDict>>> waitinglinks_;
};
