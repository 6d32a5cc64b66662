/*
 * Writes and reads a small test-only archive format: after an eight-byte tag that recognition
 * checks, each record is a kind byte, a 16-bit name length, the name, a 32-bit mode, a 32-bit
 * payload size and the payload, all little-endian. FixtureArchive appends records through
 * record(), and FixtureParser::parse walks them in order, turning each into an entry dictionary. A
 * kind 4 record holds a solid block, and the kind 5 records after it point into the most recent
 * block by offset and length. Their data is read through a PassThroughStream, so a read can only
 * move forward by decoding. A kind 6 record makes parsing fail, and FixtureRegistration lists the
 * parser as a testing class while it lives.
 */
#include "support/FixtureParser.h"

#include <cstring>

#include "reader/core/StoArchiveParserRegistry.h"
#include "reader/core/StoCRCHandle.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"
#include "reader/core/StoStreamHandle.h"

namespace {

// Writes the low width bytes of value, lowest first; higher bytes are dropped.
void putLE(std::vector<uint8_t>& out, uint32_t value, int width)
{
    for (int i = 0; i < width; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A decoder stand-in: passes its parent through a byte at a time, so solid reads go through
// a real stream handle that can only seek forward by decoding.
class PassThroughStream final : public StoByteStreamProducer<PassThroughStream> {
public:
    explicit PassThroughStream(std::shared_ptr<StoHandle> parent, int64_t length)
        : StoByteStreamProducer(std::move(parent), length)
    {
    }
    // The offset is ignored: each call takes the next parent byte, so bytes come out only in
    // order.
    uint8_t produceByteAtOffset(int64_t) { return IoInputBufferNextByte(input_.get()); }
};

// Where a solid block's payload lies in the archive file.
struct SolidBlock {
    int64_t offset;
    int64_t length;
};

} // namespace

// Kinds used: 0 file, 1 directory, 2 symlink, 3 hard link, 4 solid block, 5 solid member, 6
// corruption marker, 7 nested archive.
void FixtureArchive::record(uint8_t kind, const std::string& name, uint32_t mode, const std::string& data)
{
    bytes_.push_back(kind);
    putLE(bytes_, static_cast<uint32_t>(name.size()), 2);
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    putLE(bytes_, mode, 4);
    putLE(bytes_, static_cast<uint32_t>(data.size()), 4);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
}

FixtureArchive& FixtureArchive::file(const std::string& name, const std::string& data, uint32_t mode)
{
    record(0, name, mode, data);
    return *this;
}

FixtureArchive& FixtureArchive::directory(const std::string& name, uint32_t mode)
{
    record(1, name, mode, "");
    return *this;
}

FixtureArchive& FixtureArchive::symlink(const std::string& name, const std::string& target)
{
    record(2, name, 0, target);
    return *this;
}

FixtureArchive& FixtureArchive::hardlink(const std::string& name, const std::string& target)
{
    record(3, name, 0, target);
    return *this;
}

FixtureArchive& FixtureArchive::solid(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::string block;
    for (const auto& file : files)
        block += file.second;
    // The block record has no name and holds all the files' data back to back; each member's
    // payload is its offset and length in it, so files "xy" then "zzz" give 0, 2 and 2, 3.
    record(4, "", 0, block);
    uint32_t offset = 0;
    for (const auto& [name, data] : files) {
        std::vector<uint8_t> location;
        putLE(location, offset, 4);
        putLE(location, static_cast<uint32_t>(data.size()), 4);
        record(5, name, 0, std::string(location.begin(), location.end()));
        offset += static_cast<uint32_t>(data.size());
    }
    return *this;
}

FixtureArchive& FixtureArchive::archive(const std::string& name, const std::vector<uint8_t>& data)
{
    record(7, name, 0, std::string(data.begin(), data.end()));
    return *this;
}

FixtureArchive& FixtureArchive::corrupt()
{
    // Parsing fails with an illegal data error on reaching this record, after the records before
    // it have been reported.
    record(6, "", 0, "");
    return *this;
}

bool FixtureParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&)
{
    // Only the first eight bytes count; the handle and name are ignored.
    return firstBytes.size() >= 8 && std::memcmp(firstBytes.data(), "STOWFIX1", 8) == 0;
}

void FixtureParser::parse()
{
    std::shared_ptr<StoHandle> fh = handle();
    // Skips the eight-byte tag.
    fh->seekToFileOffset(8);
    std::shared_ptr<SolidBlock> block;
    while (!fh->atEndOfFile() && shouldKeepParsing()) {
        uint8_t kind = fh->readUInt8();
        uint16_t nameLength = fh->readUInt16LE();
        StoData name = fh->readDataOfLength(nameLength);
        uint32_t mode = fh->readUInt32LE();
        uint32_t size = fh->readUInt32LE();
        // Start of the payload: entries point here, and the next record begins size bytes later.
        int64_t offset = fh->offsetInFile();
        if (kind == 6) StoException::raiseIllegalDataException();
        if (kind == 4) {
            // A new block replaces the previous one, so members refer to the latest block before
            // them.
            block = std::make_shared<SolidBlock>(SolidBlock {offset, size});
            fh->skipBytes(size);
            continue;
        }
        auto dict = std::make_shared<StoDict>();
        dict->set(StoFileName, StoPathWithData(name, "/"));
        // A mode of 0 leaves permissions unset.
        if (mode) dict->set(StoPosixPermissions, static_cast<int64_t>(mode));
        dict->set(StoDataOffset, offset);
        dict->set(StoDataLength, static_cast<int64_t>(size));
        dict->set(StoFileSize, static_cast<int64_t>(size));
        if (kind == 1) dict->set(StoIsDirectory, true);
        if (kind == 7) dict->set(StoIsArchive, true);
        // Reading the target moves the handle, which the seek below undoes.
        if (kind == 2) dict->set(StoLinkDestination, StoStringWithData(fh->readDataOfLength(size)));
        if (kind == 3) {
            dict->set(StoIsHardLink, true);
            dict->set(StoLinkDestination, StoStringWithData(fh->readDataOfLength(size)));
        }
        if (kind == 5) {
            // A member needs a block before it and exactly 8 bytes of location.
            if (!block || size != 8) StoException::raiseIllegalDataException();
            dict->set(StoSolidObject, StoValue::object(block));
            dict->set(StoSolidOffset, static_cast<int64_t>(fh->readUInt32LE()));
            int64_t length = fh->readUInt32LE();
            dict->set(StoSolidLength, length);
            // The member's size is its length in the block, not its 8-byte payload.
            dict->set(StoFileSize, length);
        }
        // Realigns to the next record, whatever was read from the payload.
        fh->seekToFileOffset(offset + size);
        addEntryWithDictionary(dict, retainPositions);
    }
}

std::shared_ptr<StoHandle> FixtureParser::handleForEntryWithDictionary(const StoDict& dict, bool)
{
    // Solid members read through the block's stream, directories get an empty handle, and every
    // other entry, links included, reads its payload.
    if (dict.contains(StoSolidObject)) return subHandleFromSolidStreamForEntryWithDictionary(dict);
    if (dict.boolForKey(StoIsDirectory)) return zeroLengthHandleWithChecksum(false);
    return handleAtDataOffsetForDictionary(dict);
}

std::shared_ptr<StoHandle> FixtureParser::handleForSolidStreamWithObject(const StoObject& object, bool)
{
    auto block = std::static_pointer_cast<SolidBlock>(object);
    if (!block) return nullptr;
    // Counts openings, so tests can tell how often the solid stream was started again.
    solidStreamsOpened++;
    return std::make_shared<PassThroughStream>(
        handle()->subHandleFrom(block->offset, block->length), block->length);
}

std::shared_ptr<FixtureParser> fixtureParser(const std::vector<uint8_t>& bytes, const std::string& name)
{
    auto parser = std::make_shared<FixtureParser>();
    // Bypasses recognition, so the tag is not checked here.
    parser->setHandle(StoMemoryHandle::memoryHandleForReadingData(StoData(bytes)));
    parser->setName(name);
    return parser;
}

FixtureRegistration::FixtureRegistration()
{
    // Replaces the registry's testing classes with this one parser; the destructor empties the
    // list again.
    StoArchiveParserRegistry::setTestingClasses({StoParserClass::of<FixtureParser>("FixtureParser")});
}

FixtureRegistration::~FixtureRegistration()
{
    StoArchiveParserRegistry::setTestingClasses({});
}
