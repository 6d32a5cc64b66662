// Shared by the zip tests: a writer of small stored zips whose every header field the test
// chooses, and helpers to parse an archive and read its entries back.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reader/core/StoArchiveParserRegistry.h"
#include "reader/core/StoCRC.h"
#include "reader/formats/mainstream/StoZipParser.h"
#include "support/TestHandles.h"

inline std::string zipFixturePath(const std::string& name)
{
    // Fixture files live under "zip/" in the directory named by the STOWLY_FIXTURES macro.
    return std::string(STOWLY_FIXTURES) + "/zip/" + name;
}

inline std::vector<uint8_t> readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; a file that cannot be opened yields an empty vector rather than an
    // error.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> bytesOfText(const std::string& text)
{
    // Copies the string's bytes as they are, with no encoding conversion.
    return std::vector<uint8_t>(text.begin(), text.end());
}

// One stored entry as the test wants its headers written.
struct ZipTestEntry {
    std::vector<uint8_t> name;
    std::vector<uint8_t> data;
    // Goes into the high byte of the central header's version-made-by; the tests use 3 for Unix
    // hosts.
    int system = 0; // MS-DOS
    // Written unchanged into both headers; no data descriptor is written even when 0x08 is set.
    int flags = 0;
    uint32_t externalAttributes = 0;
    // Local and central extras are kept apart so a test can make the two headers disagree.
    std::vector<uint8_t> localExtra = {};
    std::vector<uint8_t> centralExtra = {};
};

class ZipTestBuilder {
public:
    // Entries are written in the order they are added.
    void add(ZipTestEntry entry) { entries_.push_back(std::move(entry)); }

    // Without a central directory only the local headers and data are written.
    std::vector<uint8_t> build(bool centralDirectory = true, const std::string& comment = "") const
    {
        std::vector<uint8_t> out, central;
        for (const ZipTestEntry& e : entries_) {
            // The local header's position, recorded in the central header as a 32-bit offset.
            uint32_t offset = uint32_t(out.size());
            // Computed over the stored bytes, so an empty entry gets CRC 0.
            uint32_t crc
                = ~StoCRCOfBytes(0xFFFFFFFF, e.data.data(), int32_t(e.data.size()), StoIEEECRC32Table);
            put32(out, 0x04034B50);
            putCommon(out, e, crc, e.localExtra);
            out.insert(out.end(), e.name.begin(), e.name.end());
            out.insert(out.end(), e.localExtra.begin(), e.localExtra.end());
            out.insert(out.end(), e.data.begin(), e.data.end());

            put32(central, 0x02014B50);
            // Version made by: the host in the high byte, 20 in the low byte.
            put16(central, uint16_t(e.system << 8 | 20));
            putCommon(central, e, crc, e.centralExtra);
            put16(central, 0); // comment
            put16(central, 0); // disk
            put16(central, 0); // internal attributes
            put32(central, e.externalAttributes);
            put32(central, offset);
            central.insert(central.end(), e.name.begin(), e.name.end());
            central.insert(central.end(), e.centralExtra.begin(), e.centralExtra.end());
        }
        // Without the directory the output ends right after the last entry's data, with no end
        // record.
        if (!centralDirectory) return out;
        uint32_t centralOffset = uint32_t(out.size());
        out.insert(out.end(), central.begin(), central.end());
        // End record: two disk numbers of 0, the entry count twice, directory size and offset,
        // then the comment length and comment; it is 22 bytes before the comment, which tests use
        // to find it.
        put32(out, 0x06054B50);
        put16(out, 0);
        put16(out, 0);
        put16(out, uint16_t(entries_.size()));
        put16(out, uint16_t(entries_.size()));
        put32(out, uint32_t(central.size()));
        put32(out, centralOffset);
        put16(out, uint16_t(comment.size()));
        out.insert(out.end(), comment.begin(), comment.end());
        return out;
    }

    // Reads four bytes little-endian from at; the caller keeps at + 3 inside the vector.
    static size_t littleEndianAt(const std::vector<uint8_t>& bytes, size_t at)
    {
        return size_t(bytes[at]) | size_t(bytes[at + 1]) << 8 | size_t(bytes[at + 2]) << 16
            | size_t(bytes[at + 3]) << 24;
    }

    static void put16(std::vector<uint8_t>& out, uint16_t v)
    {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    // Low half first, giving little-endian order.
    static void put32(std::vector<uint8_t>& out, uint32_t v)
    {
        put16(out, uint16_t(v));
        put16(out, uint16_t(v >> 16));
    }

private:
    // Writes the fields from version needed through extra length that both headers share; the
    // central header puts version made by before them and its own fields after. Method 0 is
    // stored, so both sizes equal the data size.
    static void putCommon(
        std::vector<uint8_t>& out, const ZipTestEntry& e, uint32_t crc, const std::vector<uint8_t>& extra)
    {
        put16(out, 20); // version needed
        put16(out, uint16_t(e.flags));
        put16(out, 0); // stored
        // A fixed MS-DOS time and date, so building the same entries twice gives identical bytes.
        put32(out, 0x5A2B6000); // 2025-01-11 12:00:00
        put32(out, crc);
        put32(out, uint32_t(e.data.size()));
        put32(out, uint32_t(e.data.size()));
        put16(out, uint16_t(e.name.size()));
        put16(out, uint16_t(extra.size()));
    }

    std::vector<ZipTestEntry> entries_;
};

struct ZipCollectedEntries : StoArchiveParserDelegate {
    // Dictionaries in the order the parser reports them.
    std::vector<std::shared_ptr<StoDict>> list;
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override
    {
        list.push_back(dict);
    }
};

inline std::vector<std::shared_ptr<StoDict>> parseZipEntries(StoArchiveParser& parser, int* error = nullptr)
{
    ZipCollectedEntries entries;
    // The delegate is a local object, so it is cleared again before returning; the parser must not
    // keep a pointer to it.
    parser.setDelegate(&entries);
    int code = parser.parseWithoutExceptions();
    parser.setDelegate(nullptr);
    // Entries found before a failure are still returned alongside the code.
    if (error) *error = code;
    return entries.list;
}

inline std::shared_ptr<StoZipParser> zipParserForBytes(
    const std::vector<uint8_t>& bytes, const std::string& name)
{
    // Built directly instead of through recognition, so the bytes are read as a zip whatever they
    // start with.
    auto parser = std::make_shared<StoZipParser>();
    parser->setHandle(memoryHandle(bytes));
    parser->setName(name);
    return parser;
}

struct ZipReadResult {
    std::vector<uint8_t> data;
    int error = 0;
    bool checksumCorrect = false;
};

inline ZipReadResult readZipEntry(StoArchiveParser& parser, const StoDict& entry)
{
    ZipReadResult result;
    // Any exception inside becomes the returned error code; data read before it stays in
    // result.data.
    result.error = StoCallWithoutExceptions([&] {
        std::shared_ptr<StoHandle> handle = parser.handleForEntryWithDictionary(entry, true);
        // A null handle is reported as not supported rather than dereferenced.
        if (!handle) StoException::raiseNotSupportedException();
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            int32_t got = handle->readAtMost(int32_t(buffer.size()), buffer.data());
            // A read of 0 bytes ends the loop.
            if (got == 0) break;
            result.data.insert(result.data.end(), buffer.begin(), buffer.begin() + got);
        }
        // An entry without a checksum counts as correct.
        result.checksumCorrect = !handle->hasChecksum() || handle->isChecksumCorrect();
    });
    return result;
}
