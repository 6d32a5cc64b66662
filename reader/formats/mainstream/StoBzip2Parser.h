// Bzip2 files as archives of one entry named after the file; concatenated streams decode as one.
#pragma once

#include "reader/core/StoArchiveParser.h"

class StoBzip2Parser : public StoArchiveParser {
public:
    static int requiredHeaderSize() { return 10; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);

    void parse() override;
    std::shared_ptr<StoHandle> handleForEntryWithDictionary(const StoDict& dict, bool wantChecksum) override;
    std::string formatName() override { return "Bzip2"; }
};
