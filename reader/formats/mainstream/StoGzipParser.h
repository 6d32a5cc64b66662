// Gzip files as archives of one entry: StoGzipParser for gzip data at the start of a file,
// StoGzipSFXParser for gzip data behind a "#!" shell-script stub, and StoGzipHandle, the
// decoding stream of a whole gzip file, every member in turn, with CRC-32 checking.
#pragma once

#include <memory>

#include "reader/core/StoArchiveParser.h"
#include "reader/core/StoStreamHandle.h"

class StoGzipParser : public StoArchiveParser {
public:
    static int requiredHeaderSize() { return 3; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);

    void parse() override;
    std::shared_ptr<StoHandle> handleForEntryWithDictionary(const StoDict& dict, bool wantChecksum) override;
    std::string formatName() override { return "Gzip"; }

protected:
    // Where the gzip data starts in the archive handle.
    virtual int64_t gzipDataOffset() { return 0; }
};

class StoGzipSFXParser : public StoGzipParser {
public:
    static int requiredHeaderSize() { return 5000; }
    static bool recognizeFileWithHandle(const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes,
        const std::string& name, StoDict& propertiesToAdd);

    void parse() override;
    std::string formatName() override { return "Gzip (Self-extracting)"; }

protected:
    int64_t gzipDataOffset() override;
};

inline constexpr const char* GzipExtraFlags = "GzipExtraFlags";
inline constexpr const char* GzipOS = "GzipOS";
inline constexpr const char* GzipFilename = "GzipFilename";
inline constexpr const char* GzipSFXOffset = "GzipSFXOffset";

class StoGzipHandle : public StoStreamHandle {
public:
    explicit StoGzipHandle(std::shared_ptr<StoHandle> handle);

    bool hasChecksum() override { return true; }
    // NO until every member has been read and its CRC compared.
    bool isChecksumCorrect() override;
    double estimatedProgress() override { return parent_->estimatedProgress(); }

protected:
    void resetStream() override;
    int32_t streamAtMost(int32_t n, uint8_t* buffer) override;

private:
    enum State { readingHeader = 0, copyingData = 1, readingTrailer = 2, finished = 10 };

    void readMemberHeader();
    void readMemberTrailer();

    std::shared_ptr<StoHandle> parent_;
    std::shared_ptr<StoHandle> currhandle_;
    int64_t startoffs_;
    int32_t state_ = readingHeader;
    bool checksumscorrect_ = true;
    bool firstmember_ = true;
    uint32_t crc_ = 0xFFFFFFFF;
};
