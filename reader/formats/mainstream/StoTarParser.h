// Tar archives in the version 7, ustar (with pax extended headers) and GNU layouts. Every
// member's data is a plain window of the archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reader/core/StoMacArchiveParser.h"

inline constexpr const char* TARIsSparseFile = "TARIsSparseFile";

class StoTarParser : public StoMacArchiveParser {
public:
    static constexpr int blockSize = 512;
    enum TarType { tarNone = 0, tarGNU = 1, tarUstar = 2, tarUstarWithTrailer = 3, tarV7 = 4 };

    static int requiredHeaderSize() { return blockSize; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);
    // The archive kind told by a first header.
    static int getTarType(const uint8_t* header);

    static int64_t readOctalNumberInRangeFromBuffer(int offset, int length, const uint8_t* buffer);
    static int64_t readNumberInRangeFromBuffer(int offset, int length, const uint8_t* buffer);
    static int64_t octalToDecimal(int64_t number);
    static bool isTarChecksumCorrect(const uint8_t* header, int64_t checksum);
    static int64_t longFromCString(const char* string);
    static double doubleFromCString(const char* string);

    std::string formatName() override { return "Tar"; }
    void parseWithSeparateMacForks() override;
    std::shared_ptr<StoHandle> rawHandleForEntryWithDictionary(
        const StoDict& dict, bool wantChecksum) override;

protected:
    // True for a GNU long-name header.
    bool parseGenericTarHeader(const uint8_t* header, StoDict& dict);
    void parseUstarTarHeader(const uint8_t* header, StoDict& dict);
    void parseGnuTarHeader(const uint8_t* header, StoDict& dict);
    void parsePaxTarHeader(const StoData& data, StoDict& dict);
    void addTarEntryWithDictionaryAndSeek(const std::shared_ptr<StoDict>& dict);

private:
    // A header that only carries data for the member after it (long names, pax records).
    struct PendingRecord {
        uint8_t type;
        StoData data;
    };

    bool readHeader(uint8_t* header);
    // Fills `dict` from the member's headers, following long-name and pax headers to the real one.
    void parseMemberHeaders(uint8_t* header, StoDict& dict);
    StoData readMemberData(const StoDict& dict, int64_t limit);
    void skipMemberData(const StoDict& dict);
    void parsePaxRecords(const StoData& data, StoDict& dict, bool global);
    void applyPendingRecord(const PendingRecord& record, StoDict& dict);
    void skipSparseExtensions(const uint8_t* header);

    int tartype_ = tarNone;
    StoData currentGlobalHeader_;
};
