// Reads the string value of a property list, binary or XML, as found in the Finder comment
// attribute of Mac files. Anything but a string at the top yields nothing.
#pragma once

#include <optional>
#include <string>

#include "reader/core/StoData.h"

std::optional<std::string> StoPropertyListStringValue(const StoData& data);
