// Unix compress (.Z) files as archives of one entry named after the file.
#pragma once

#include "reader/core/StoArchiveParser.h"

inline constexpr const char* CompressFlags = "CompressFlags";

class StoCompressParser : public StoArchiveParser {
public:
    static int requiredHeaderSize() { return 3; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);

    void parse() override;
    std::shared_ptr<StoHandle> handleForEntryWithDictionary(const StoDict& dict, bool wantChecksum) override;
    std::string formatName() override { return "Compress"; }
};
