/*
 * Reads the fixture record format into entry dictionaries for the Mac fork merging base, and opens
 * each entry's data at its stored offset. parseWithSeparateMacForks walks the records and adds one
 * entry per record. The base then calls inspectEntryDictionary and
 * rawHandleForEntryWithDictionary, which append entry names to inspected and rawOpened so tests
 * can check what was shown and opened, and in what order. macFixtureParser builds a parser over
 * bytes held in memory.
 */
#include "support/MacFixtureParser.h"

#include "reader/core/StoCRCHandle.h"
#include "reader/core/StoMemoryHandle.h"

void MacFixtureParser::parseWithSeparateMacForks()
{
    std::shared_ptr<StoHandle> fh = handle();
    // Starts past the 8-byte "STOWFIX1" magic.
    int64_t next = 8;
    // The delegate may read entry data in between, so every record starts with a seek.
    for (;;) {
        fh->seekToFileOffset(next);
        if (fh->atEndOfFile() || !shouldKeepParsing()) break;
        uint8_t kind = fh->readUInt8();
        StoData name = fh->readDataOfLength(fh->readUInt16LE());
        uint32_t mode = fh->readUInt32LE();
        uint32_t size = fh->readUInt32LE();
        int64_t offset = fh->offsetInFile();
        // For a record at 8 with a 3-byte name, the header is 1+2+3+4+4 = 14 bytes, so data start
        // at 22; a size of 5 makes the next record start at 27.
        next = offset + size;

        auto dict = std::make_shared<StoDict>();
        dict->set(StoFileName, StoPathWithData(name, "/"));
        if (mode) dict->set(StoPosixPermissions, static_cast<int64_t>(mode));
        dict->set(StoDataOffset, offset);
        dict->set(StoDataLength, static_cast<int64_t>(size));
        dict->set(StoFileSize, static_cast<int64_t>(size));
        // Only kind 1 is told apart here; every other kind becomes a plain file entry.
        if (kind == 1) dict->set(StoIsDirectory, true);
        // Runs before addEntryWithDictionary so the test's marks are in place when the base sees
        // the entry.
        if (prepareEntry) prepareEntry(*dict);
        addEntryWithDictionary(dict);
    }
}

std::shared_ptr<StoHandle> MacFixtureParser::rawHandleForEntryWithDictionary(
    const StoDict& dict, bool wantChecksum)
{
    auto name = dict.pathForKey(StoFileName);
    rawOpened.push_back(name ? name->string() : std::string());
    // Directories get an empty handle and never touch the data offset.
    if (dict.boolForKey(StoIsDirectory)) return zeroLengthHandleWithChecksum(wantChecksum);
    std::shared_ptr<StoHandle> fh = handleAtDataOffsetForDictionary(dict);
    auto crc = dict.int64ForKey(MacFixtureCRC32);
    // With no stored CRC, or when no checksum is wanted, the stored bytes are returned unchecked.
    if (!crc || !wantChecksum) return fh;
    return StoCRCHandle::IEEECRC32HandleWithHandle(
        fh, dict.int64ForKey(StoDataLength).value_or(0), static_cast<uint32_t>(*crc), true);
}

void MacFixtureParser::inspectEntryDictionary(StoDict& dict)
{
    auto name = dict.pathForKey(StoFileName);
    inspected.push_back(name ? name->string() : std::string());
}

std::shared_ptr<MacFixtureParser> macFixtureParser(const std::vector<uint8_t>& bytes)
{
    auto parser = std::make_shared<MacFixtureParser>();
    parser->setHandle(StoMemoryHandle::memoryHandleForReadingData(StoData(bytes)));
    parser->setName("fixture.fix");
    return parser;
}
