#include "reader/core/StoResourceFork.h"

#include <algorithm>

#include "reader/core/StoException.h"
#include "reader/core/StoHandle.h"
#include "reader/core/StoMemoryHandle.h"

namespace {

using DataArea = std::map<uint32_t, StoData>; // resource bytes by the offset of their length word
using Resources = std::map<uint32_t, StoResourceFork::ResourcesOfType>;

constexpr int64_t typeListCountOffset = 28;
constexpr int64_t referenceSize = 12;

// Reads exactly `length` bytes, growing the buffer only as bytes arrive: the length comes from
// the file, and a window over a stream cannot tell beforehand how much is really there.
StoData readExactly(StoHandle& handle, uint32_t length)
{
    if (length > uint32_t(INT32_MAX)) StoException::raiseIllegalDataException();
    StoData data = handle.readDataOfLengthAtMost(int32_t(length));
    if (data.size() != length) handle.raiseEOF();
    return data;
}

DataArea splitDataArea(const StoData& bytes)
{
    DataArea area;
    auto handle = StoMemoryHandle::memoryHandleForReadingData(bytes);
    while (!handle->atEndOfFile()) {
        auto offset = uint32_t(handle->offsetInFile());
        uint32_t length = handle->readUInt32BE();
        area.emplace(offset, readExactly(*handle, length));
    }
    return area;
}

// Map offsets are signed 16-bit sums; a negative one is damage, not a reason to seek oddly.
void seekInMap(StoHandle& map, int64_t offset)
{
    if (offset < 0) StoException::raiseIllegalDataException();
    map.seekToFileOffset(offset);
}

StoResource readReference(StoHandle& map, uint32_t type)
{
    StoResource resource;
    resource.type = type;
    resource.id = map.readInt16BE();
    int16_t nameOffset = map.readInt16BE();
    if (nameOffset != -1) resource.nameOffset = nameOffset;
    uint32_t word = map.readUInt32BE();
    resource.attributes = uint8_t(word >> 24);
    resource.dataOffset = word & 0xffffff;
    map.readAndDiscardBytes(4);
    return resource;
}

// Reference lists may overlap or be shared between types in a damaged map. Every reference of a
// sound map has its own 12 bytes, so the total is capped by the map's size: that bounds the work
// and the memory a few hostile bytes can ask for.
Resources readReferences(StoHandle& map, int64_t typeList)
{
    Resources resources;
    int64_t referencesLeft = map.fileSize() / referenceSize;
    map.seekToFileOffset(typeListCountOffset);
    int typeCount = map.readInt16BE() + 1;
    for (int i = 0; i < typeCount; i++) {
        seekInMap(map, typeList + 2 + 8 * i);
        uint32_t type = map.readID();
        int count = map.readInt16BE() + 1;
        int16_t referenceList = map.readInt16BE();
        if (count <= 0) continue;
        referencesLeft -= count;
        if (referencesLeft < 0) StoException::raiseIllegalDataException();
        seekInMap(map, typeList + referenceList);
        auto& ofType = resources[type];
        for (int j = 0; j < count; j++) {
            StoResource resource = readReference(map, type);
            ofType[resource.id] = std::move(resource);
        }
    }
    return resources;
}

void attachNamesAndData(Resources& resources, StoHandle& map, int64_t nameList, const DataArea& area)
{
    for (auto& [type, ofType] : resources) {
        for (auto& [id, resource] : ofType) {
            if (resource.nameOffset) {
                seekInMap(map, nameList + *resource.nameOffset);
                resource.nameData = map.readDataOfLength(map.readUInt8());
            }
            auto found = area.find(resource.dataOffset);
            if (found != area.end()) resource.data = found->second;
        }
    }
}

Resources parseMap(const StoData& bytes, const DataArea& area)
{
    auto map = StoMemoryHandle::memoryHandleForReadingData(bytes);
    // Copy of the header, next-map handle, file reference and attributes.
    map->seekToFileOffset(24);
    int64_t typeList = map->readInt16BE();
    int64_t nameList = map->readInt16BE();
    Resources resources = readReferences(*map, typeList);
    attachNamesAndData(resources, *map, nameList, area);
    return resources;
}

} // namespace

std::shared_ptr<StoResourceFork> StoResourceFork::resourceForkWithHandle(
    const std::shared_ptr<StoHandle>& handle)
{
    if (!handle) return nullptr;
    auto fork = std::make_shared<StoResourceFork>();
    fork->parseFromHandle(*handle);
    return fork;
}

std::shared_ptr<StoResourceFork> StoResourceFork::resourceForkWithHandle(
    const std::shared_ptr<StoHandle>& handle, int* error)
{
    return StoCallReturningError(error, [&] { return resourceForkWithHandle(handle); });
}

void StoResourceFork::parseFromHandle(StoHandle& handle)
{
    int64_t start = handle.offsetInFile();
    uint32_t dataOffset = handle.readUInt32BE();
    uint32_t mapOffset = handle.readUInt32BE();
    uint32_t dataLength = handle.readUInt32BE();
    uint32_t mapLength = handle.readUInt32BE();

    handle.seekToFileOffset(start + dataOffset);
    DataArea area = splitDataArea(readExactly(handle, dataLength));
    handle.seekToFileOffset(start + mapOffset);
    resources_ = parseMap(readExactly(handle, mapLength), area);
}

std::optional<StoData> StoResourceFork::resourceDataForType(uint32_t type, int32_t identifier) const
{
    auto ofType = resources_.find(type);
    if (ofType == resources_.end()) return std::nullopt;
    auto resource = ofType->second.find(identifier);
    if (resource == ofType->second.end()) return std::nullopt;
    return resource->second.data;
}
