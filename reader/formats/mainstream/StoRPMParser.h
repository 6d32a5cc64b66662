// RPM packages: the lead, signature and header are skipped, and the payload (normally a
// compressed cpio archive) is one entry marked as an archive, named with its format and
// compression as extensions so that it is opened again by the matching parsers.
#pragma once

#include <memory>
#include <string>

#include "reader/core/StoArchiveParser.h"

class StoRPMParser : public StoArchiveParser {
public:
    static int requiredHeaderSize() { return 96; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);

    std::string formatName() override { return "RPM"; }
    void parse() override;
    std::shared_ptr<StoHandle> handleForEntryWithDictionary(const StoDict& dict, bool wantChecksum) override;

private:
    void skipSignature(int type);
    // The payload's name from the main header's name, format and compressor tags.
    std::string readMainHeader(bool withMagic, const std::string& leadName);
};
