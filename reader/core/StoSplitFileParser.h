// A file cut into pieces named name.001, name.002, ...: one entry over all pieces joined.
#pragma once

#include "reader/core/StoArchiveParser.h"

class StoSplitFileParser : public StoArchiveParser {
public:
    static int requiredHeaderSize() { return 0; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);
    static std::optional<std::vector<std::string>> volumesForHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);

    void parse() override;
    std::shared_ptr<StoHandle> handleForEntryWithDictionary(const StoDict& dict, bool wantChecksum) override;
    std::string formatName() override { return "Split file"; }
};
