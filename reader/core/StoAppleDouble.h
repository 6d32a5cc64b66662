// The AppleDouble header: where a Mac file's resource fork, Finder information and extended
// attributes sit in a "._" companion file, read when merging archives and written on extraction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "reader/core/StoData.h"

class StoHandle;

// Attribute values by name; "com.apple.FinderInfo" stands for the 32 bytes of Finder information.
using StoExtendedAttributeDictionary = std::map<std::string, StoData>;

class StoAppleDouble {
public:
    // The handle stands at the file's start; every out-value may be null. False for a file that
    // is not AppleDouble version 2 or has neither a resource fork nor Finder information. The
    // attributes are none when the Finder information is all zeros and no block follows it.
    static bool parseAppleDoubleWithHandle(StoHandle& handle, int64_t* resourceForkOffset,
        int64_t* resourceForkLength, std::optional<StoExtendedAttributeDictionary>* extendedAttributes);

    // The handle stands just after the 32 bytes of Finder information; adds what it finds.
    static void parseAppleDoubleExtendedAttributesWithHandle(
        StoHandle& handle, StoExtendedAttributeDictionary& attributes);

    // Writes everything up to the resource fork, whose bytes the caller writes right after.
    static void writeAppleDoubleHeaderToHandle(StoHandle& handle, uint32_t resourceForkSize,
        const StoExtendedAttributeDictionary* extendedAttributes);
};
