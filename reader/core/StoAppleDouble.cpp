/*
 * Reads and writes AppleDouble version 2 headers. Parsing walks the entry table for the resource
 * fork and Finder information entries and checks their ranges against the file size. When the
 * Finder entry is longer than Finder information alone, it reads the attribute block behind it:
 * first all descriptors, then the values in ascending offset order, so the handle only moves
 * forward. Writing lays out a fixed header with Finder information at offset 50. If there are
 * attributes, an attribute header, descriptors and values follow, and the resource fork comes
 * after everything else.
 */
#include "reader/core/StoAppleDouble.h"

#include <algorithm>
#include <vector>

#include "platform/StoEncodings.h"
#include "reader/core/StoException.h"
#include "reader/core/StoHandle.h"

namespace {

constexpr uint32_t appleDoubleMagic = 0x00051607;
constexpr uint32_t appleDoubleVersion = 0x00020000;
constexpr uint32_t resourceForkEntryID = 2;
constexpr uint32_t finderInfoEntryID = 9;
constexpr uint32_t attributeMagic = 0x41545452; // "ATTR"
constexpr int finderInfoSize = 32;
// Finder entries up to this length hold Finder information and padding but no attribute block.
constexpr uint32_t plainFinderEntryLength = 70;
constexpr size_t longestWrittenName = 127;
const std::string finderInfoName = "com.apple.FinderInfo";

struct EntryRange {
    uint32_t offset = 0;
    uint32_t length = 0;
};

struct AttributeDescriptor {
    uint32_t offset;
    uint32_t length;
    std::optional<std::string> name;
};

// A descriptor that points outside the file would make every later read of it fail.
void checkRange(StoHandle& handle, const EntryRange& range)
{
    int64_t size = handle.fileSize();
    if (size == StoUnknownSize) return;
    // The sum is taken in 64 bits so that a large offset plus length cannot wrap; an entry that
    // was not found has both at zero and always passes.
    if (int64_t(range.offset) + int64_t(range.length) > size) StoException::raiseIllegalDataException();
}

bool isAllZero(const StoData& data)
{
    return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
}

// The stored name ends in a NUL; a name that is empty or not UTF-8 cannot be used.
std::optional<std::string> attributeName(const StoData& stored)
{
    // Fewer than two bytes leave nothing before the NUL.
    if (stored.size() < 2) return std::nullopt;
    if (!StoIsValidUTF8(stored.data(), stored.size() - 1)) return std::nullopt;
    return std::string(stored.view().substr(0, stored.size() - 1));
}

AttributeDescriptor readAttributeDescriptor(StoHandle& handle)
{
    AttributeDescriptor descriptor;
    descriptor.offset = handle.readUInt32BE();
    descriptor.length = handle.readUInt32BE();
    handle.readAndDiscardBytes(2);
    int nameLength = handle.readUInt8();
    descriptor.name = attributeName(handle.readDataOfLength(nameLength));
    // A descriptor is 11 fixed bytes plus the name, padded to a multiple of 4: a 6-byte name makes
    // 17 bytes, and (1 - 6) & 3 adds 3.
    handle.readAndDiscardBytes((1 - nameLength) & 3);
    return descriptor;
}

StoData readAttributeValue(StoHandle& handle, const AttributeDescriptor& descriptor)
{
    if (descriptor.length > uint32_t(INT32_MAX)) StoException::raiseIllegalDataException();
    // Gaps between values are crossed by seeking forward; values that follow each other directly
    // need no seek.
    if (handle.offsetInFile() != descriptor.offset) handle.seekToFileOffset(descriptor.offset);
    return handle.readDataOfLength(int32_t(descriptor.length));
}

// ---- writing ----

struct WrittenAttribute {
    const std::string* name;
    const StoData* value;
};

uint32_t descriptorSize(const std::string& name)
{
    // The same layout as reading uses: 12 bytes plus the name, rounded up to 4, so a 3-byte name
    // takes 16.
    return uint32_t(name.size() + 15) & ~3u;
}

std::vector<WrittenAttribute> attributesToWrite(const StoExtendedAttributeDictionary* attributes)
{
    std::vector<WrittenAttribute> written;
    if (!attributes) return written;
    for (const auto& [name, value] : *attributes) {
        // Finder information goes into its own entry, not the attribute block, and longer names
        // would not fit the length byte as written.
        if (name == finderInfoName || name.size() > longestWrittenName) continue;
        written.push_back({&name, &value});
    }
    return written;
}

void writeZeros(StoHandle& handle, int n)
{
    static const uint8_t zeros[finderInfoSize] = {};
    handle.writeBytes(n, zeros);
}

void writeFinderInfo(StoHandle& handle, const StoExtendedAttributeDictionary* attributes)
{
    auto found
        = attributes ? attributes->find(finderInfoName) : StoExtendedAttributeDictionary::const_iterator();
    // Missing Finder information is written as zeros, which the parser in turn does not report as
    // an attribute.
    if (!attributes || found == attributes->end()) return writeZeros(handle, finderInfoSize);
    // Only the first 32 bytes of a longer value are written; a shorter value cannot fill the
    // field.
    if (found->second.size() < finderInfoSize) StoException::raiseUnknownException();
    handle.writeBytes(finderInfoSize, found->second.data());
}

void writeAttributeDescriptors(
    StoHandle& handle, const std::vector<WrittenAttribute>& written, uint32_t offset)
{
    for (const auto& attribute : written) {
        const std::string& name = *attribute.name;
        handle.writeUInt32BE(offset);
        handle.writeUInt32BE(uint32_t(attribute.value->size()));
        handle.writeUInt16BE(0);
        // The length byte counts the trailing NUL.
        handle.writeUInt8(uint8_t(name.size() + 1));
        handle.writeBytes(int32_t(name.size()), name.data());
        // The NUL plus padding to 4: a 3-byte name gets 1 + 1 bytes here, so its descriptor fills
        // the 16 bytes that descriptorSize counted.
        writeZeros(handle, 1 + int(-name.size() & 3));
        // Values follow one another in descriptor order, starting at firstValue.
        offset += uint32_t(attribute.value->size());
    }
}

} // namespace

bool StoAppleDouble::parseAppleDoubleWithHandle(StoHandle& handle, int64_t* resourceForkOffset,
    int64_t* resourceForkLength, std::optional<StoExtendedAttributeDictionary>* extendedAttributes)
{
    if (handle.readUInt32BE() != appleDoubleMagic) return false;
    if (handle.readUInt32BE() != appleDoubleVersion) return false;
    handle.readAndDiscardBytes(16);

    EntryRange resourceFork, finderInfo;
    int count = handle.readUInt16BE();
    for (int i = 0; i < count; i++) {
        uint32_t id = handle.readUInt32BE();
        EntryRange range;
        range.offset = handle.readUInt32BE();
        range.length = handle.readUInt32BE();
        // A later entry with the same id replaces an earlier one; other ids are passed over.
        if (id == resourceForkEntryID) resourceFork = range;
        if (id == finderInfoEntryID) finderInfo = range;
    }
    if (resourceFork.offset == 0 && finderInfo.offset == 0) return false;
    checkRange(handle, resourceFork);
    checkRange(handle, finderInfo);

    std::optional<StoExtendedAttributeDictionary> attributes;
    if (finderInfo.offset != 0) {
        // Reading the first 32 bytes leaves the handle where the attribute parser expects it.
        handle.seekToFileOffset(finderInfo.offset);
        StoData bytes
            = handle.readDataOfLength(int32_t(std::min<uint32_t>(finderInfo.length, finderInfoSize)));
        if (!isAllZero(bytes)) attributes.emplace()[finderInfoName] = bytes;
        if (finderInfo.length > plainFinderEntryLength) {
            if (!attributes) attributes.emplace();
            parseAppleDoubleExtendedAttributesWithHandle(handle, *attributes);
        }
    }

    if (resourceForkOffset) *resourceForkOffset = resourceFork.offset;
    if (resourceForkLength) *resourceForkLength = resourceFork.length;
    // Absent attributes are passed on as none, replacing whatever the caller's optional held.
    if (extendedAttributes) *extendedAttributes = std::move(attributes);
    return true;
}

void StoAppleDouble::parseAppleDoubleExtendedAttributesWithHandle(
    StoHandle& handle, StoExtendedAttributeDictionary& attributes)
{
    // Two padding bytes lie between the Finder information and the attribute header.
    handle.readAndDiscardBytes(2);
    // Without the magic, the entry holds no attributes and nothing is added.
    if (handle.readID() != attributeMagic) return;
    // Debug tag, total size, first value offset, value length, reserved bytes and flags.
    handle.readAndDiscardBytes(4 * 4 + 12 + 2);
    int count = handle.readUInt16BE();

    // Grows only as descriptors are actually read, so a large count costs nothing by itself.
    std::vector<AttributeDescriptor> descriptors;
    for (int i = 0; i < count; i++)
        descriptors.push_back(readAttributeDescriptor(handle));

    // Values are read in file order and never by seeking backwards, so the block can also be
    // read from a stream. Each descriptor is visited once: empty values share their offset
    // with the next value and must not hide it.
    std::stable_sort(descriptors.begin(), descriptors.end(),
        [](const auto& a, const auto& b) { return a.offset < b.offset; });
    for (const auto& descriptor : descriptors) {
        // A value that starts before the current position overlaps one already read or lies in the
        // headers; reaching it would take a backward seek.
        if (descriptor.offset < handle.offsetInFile()) continue;
        StoData value = readAttributeValue(handle, descriptor);
        // A value with an unusable name is still read, so that the position moves past it.
        if (descriptor.name) attributes[*descriptor.name] = value;
    }
}

void StoAppleDouble::writeAppleDoubleHeaderToHandle(
    StoHandle& handle, uint32_t resourceForkSize, const StoExtendedAttributeDictionary* extendedAttributes)
{
    std::vector<WrittenAttribute> written = attributesToWrite(extendedAttributes);
    uint64_t descriptorsSize = 0, valuesSize = 0;
    for (const auto& attribute : written) {
        descriptorsSize += descriptorSize(*attribute.name);
        valuesSize += attribute.value->size();
    }
    // Every offset in the header is 32 bits wide and the count 16 bits.
    uint64_t attributeEnd = 120 + descriptorsSize + valuesSize;
    // A count or offset beyond those widths cannot be written, so the parameters are rejected.
    if (written.size() > UINT16_MAX || attributeEnd > UINT32_MAX)
        StoException::raiseExceptionWithStoError(StoIllegalParametersError);
    bool plain = written.empty();

    handle.writeUInt32BE(appleDoubleMagic);
    handle.writeUInt32BE(appleDoubleVersion);
    writeZeros(handle, 16);
    handle.writeUInt16BE(2);
    handle.writeUInt32BE(finderInfoEntryID);
    handle.writeUInt32BE(50);
    // Without attributes, the Finder entry is 32 bytes, which is no more than
    // plainFinderEntryLength, so the parser looks for no block and the resource fork starts at 82.
    handle.writeUInt32BE(plain ? finderInfoSize : uint32_t(attributeEnd - 50));
    handle.writeUInt32BE(resourceForkEntryID);
    handle.writeUInt32BE(plain ? 82 : uint32_t(attributeEnd));
    handle.writeUInt32BE(resourceForkSize);
    writeFinderInfo(handle, extendedAttributes);
    // With no attributes, the header ends here at 82 bytes.
    if (plain) return;

    uint32_t firstValue = uint32_t(120 + descriptorsSize);
    writeZeros(handle, 2);
    handle.writeID(attributeMagic);
    // The debug tag is zero, then comes the total size, which is also where the resource fork
    // starts.
    handle.writeUInt32BE(0);
    handle.writeUInt32BE(uint32_t(attributeEnd));
    handle.writeUInt32BE(firstValue);
    handle.writeUInt32BE(uint32_t(valuesSize));
    // Reserved bytes follow, then zero flags and the attribute count.
    writeZeros(handle, 12);
    handle.writeUInt16BE(0);
    handle.writeUInt16BE(uint16_t(written.size()));
    writeAttributeDescriptors(handle, written, firstValue);
    for (const auto& attribute : written)
        handle.writeData(*attribute.value);
}
