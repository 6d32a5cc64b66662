// Unix ar archives, with the BSD and the GNU conventions for long member names. Members are
// stored, so each entry's data is a window of the archive.
#pragma once

#include <memory>
#include <string>

#include "reader/core/StoArchiveParser.h"

class StoArParser : public StoArchiveParser {
public:
    static int requiredHeaderSize() { return 6; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);

    std::string formatName() override { return "Ar"; }
    void parse() override;
    std::shared_ptr<StoHandle> handleForEntryWithDictionary(const StoDict& dict, bool wantChecksum) override;

private:
    // False for the GNU symbol and name tables, which are not entries.
    bool parseMemberName(const uint8_t* header, int64_t& size, StoPathRef& name);

    StoData nametable_;
};
