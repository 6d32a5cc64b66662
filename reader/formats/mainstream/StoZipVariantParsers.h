// Zip archives in other wrappings: behind an MS-DOS or Windows executable stub, inside the
// WinZip and ZipIt self-extractors, and split into .z01, .z02, ... volumes beside a .zip.
// Each only recognises its wrapping; offsets stay those of the whole file.
#pragma once

#include "reader/formats/mainstream/StoZipParser.h"

class StoZipSFXParser : public StoZipParser {
public:
    static int requiredHeaderSize() { return 0x10000; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);
    std::string formatName() override { return "Self-extracting Zip"; }
};

class StoWinZipSFXParser : public StoZipParser {
public:
    static int requiredHeaderSize() { return 0x5000; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);
    std::string formatName() override { return "WinZip Self-Extractor"; }
};

class StoZipItSEAParser : public StoZipParser {
public:
    static int requiredHeaderSize() { return 4; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);
    std::string formatName() override { return "ZipIt SEA"; }
};

class StoZipMultiPartParser : public StoZipParser {
public:
    static int requiredHeaderSize() { return 8; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);
    static std::optional<std::vector<std::string>> volumesForHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);
    std::string formatName() override { return "Zip"; }
};
