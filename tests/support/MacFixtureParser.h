// The tests' own fixture format (see FixtureParser.h) read through the Mac fork merging base,
// so that AppleDouble companions, MacBinary files and ditto folders can be tried without a
// real archive format. Only files and directories are used.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reader/core/StoMacArchiveParser.h"

// A test may store the CRC-32 of an entry's data under this key; raw handles then check it.
inline constexpr const char* MacFixtureCRC32 = "MacFixtureCRC32";

class MacFixtureParser : public StoMacArchiveParser {
public:
    void parseWithSeparateMacForks() override;
    std::shared_ptr<StoHandle> rawHandleForEntryWithDictionary(
        const StoDict& dict, bool wantChecksum) override;
    void inspectEntryDictionary(StoDict& dict) override;

    // Runs on every entry before it is added, to mark it as a test needs.
    std::function<void(StoDict&)> prepareEntry;
    // The names of the fork entries the base showed to inspectEntryDictionary().
    std::vector<std::string> inspected;
    // The names of the entries whose stored data were opened, in order.
    std::vector<std::string> rawOpened;
};

std::shared_ptr<MacFixtureParser> macFixtureParser(const std::vector<uint8_t>& bytes);
