// Feeds arbitrary bytes to the AppleDouble and resource fork readers. Whatever an AppleDouble
// header yields must also survive a trip through the writer unchanged.
#include <cstdlib>

#include "reader/core/StoAppleDouble.h"
#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"
#include "reader/core/StoResourceFork.h"

namespace {

// What the writer keeps of a dictionary it is given.
StoExtendedAttributeDictionary writable(const StoExtendedAttributeDictionary& attributes)
{
    // Names longer than 127 bytes are dropped, except FinderInfo, which is instead kept only at
    // exactly 32 bytes; a 20-byte FinderInfo or a 200-byte ordinary name never reaches the writer,
    // so neither belongs in the expected result.
    StoExtendedAttributeDictionary kept;
    for (const auto& [name, value] : attributes) {
        if (name.size() > 127 && name != "com.apple.FinderInfo") continue;
        if (name == "com.apple.FinderInfo" && value.size() != 32) continue;
        kept[name] = value;
    }
    return kept;
}

// Writes the kept attributes to memory, parses them back and aborts on any difference, so the
// fuzzer reports a writer and reader that disagree.
void checkRoundTrip(const StoExtendedAttributeDictionary& attributes)
{
    StoExtendedAttributeDictionary expected = writable(attributes);
    auto out = StoMemoryHandle::memoryHandleForWriting();
    StoAppleDouble::writeAppleDoubleHeaderToHandle(*out, 0, &expected);
    auto in = StoMemoryHandle::memoryHandleForReadingData(out->data());
    std::optional<StoExtendedAttributeDictionary> again;
    if (!StoAppleDouble::parseAppleDoubleWithHandle(*in, nullptr, nullptr, &again)) std::abort();
    // The comparison expects an all-zero FinderInfo to be gone after the trip, so it is taken out
    // of the expected set before comparing.
    if (auto finderInfo = expected.find("com.apple.FinderInfo"); finderInfo != expected.end()) {
        bool zero = true;
        for (uint8_t b : finderInfo->second)
            zero &= b == 0;
        if (zero) expected.erase(finderInfo);
    }
    // A header that came back with no dictionary counts as an empty one.
    if (again.value_or(StoExtendedAttributeDictionary()) != expected) std::abort();
}

void readAppleDouble(const uint8_t* data, size_t size)
{
    auto handle = StoMemoryHandle::memoryHandleForReadingBuffer(data, uint32_t(size));
    int64_t offset = 0, length = 0;
    std::optional<StoExtendedAttributeDictionary> attributes;
    try {
        if (!StoAppleDouble::parseAppleDoubleWithHandle(*handle, &offset, &length, &attributes)) return;
    } catch (const StoException&) {
        return;
    }
    // The reported range must lie inside the input: with 100 bytes, offset 90 and length 20 reach
    // 110 and abort.
    if (offset + length > int64_t(size)) std::abort();
    if (attributes) checkRoundTrip(*attributes);
}

void readResourceFork(const uint8_t* data, size_t size)
{
    auto handle = StoMemoryHandle::memoryHandleForReadingBuffer(data, uint32_t(size));
    int error = 0;
    auto fork = StoResourceFork::resourceForkWithHandle(handle, &error);
    if (!fork) return;
    for (const auto& [type, ofType] : fork->resources())
        for (const auto& [id, resource] : ofType)
            fork->resourceDataForType(type, id);
}

} // namespace

// Every input goes to both readers, each over its own handle.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readAppleDouble(data, size);
    readResourceFork(data, size);
    return 0;
}
