// The index-based face of the reading library: parses a whole archive at once, numbers its
// entries (a file's data and resource forks share one number) and answers questions about
// entry n and extracts entries by number, putting decisions to an optional delegate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "reader/core/StoArchiveParser.h"
#include "reader/core/StoException.h"
#include "reader/core/StoUnarchiver.h"

class StoArchive;

// The legacy client framework's file-information record; only these two fields are ever set.
struct stoFileInfo {
    static constexpr uint32_t noDateFlag = 0x40;
    uint32_t flags = 0;
    uint64_t uncompressedSize = 0;
};

// Platform file-attribute keys of attributesOfEntry().
inline constexpr const char* NSFileModificationDate = "NSFileModificationDate";
inline constexpr const char* NSFileCreationDate = "NSFileCreationDate";
inline constexpr const char* NSFileHFSTypeCode = "NSFileHFSTypeCode";
inline constexpr const char* NSFileHFSCreatorCode = "NSFileHFSCreatorCode";
inline constexpr const char* NSFilePosixPermissions = "NSFilePosixPermissions";
inline constexpr const char* NSFileOwnerAccountName = "NSFileOwnerAccountName";
inline constexpr const char* NSFileGroupOwnerAccountName = "NSFileGroupOwnerAccountName";

// Answers of the failure and collision messages.
enum StoArchiveAction : int {
    StoArchiveActionAbort = 0,
    StoArchiveActionRetry = 1,
    StoArchiveActionSkip = 2,
    StoArchiveActionOverwrite = 3, // collisions with a file only
    StoArchiveActionRename = 4, // collisions only: the new name comes back through newFilename
};

// Informal delegate: every message has the default answer shown.
class StoArchiveDelegate {
public:
    virtual ~StoArchiveDelegate() = default;
    virtual StoStringEncoding archiveEncodingForData(
        StoArchive& archive, const StoData& data, StoStringEncoding guess, float confidence);
    // `name` is NUL-terminated.
    virtual StoStringEncoding archiveEncodingForName(
        StoArchive&, const char* /*name*/, StoStringEncoding guess, float /*confidence*/)
    {
        return guess;
    }
    virtual int archiveNameDecodingDidFailForEntry(StoArchive& archive, int n, const StoData& data);
    virtual int archiveNameDecodingDidFailForEntryBytes(StoArchive&, int, const char* /*bytes*/)
    {
        return StoArchiveActionAbort;
    }
    virtual bool archiveExtractionShouldStop(StoArchive&) { return false; }
    virtual bool archiveShouldCreateDirectory(StoArchive&, const std::string&) { return true; }
    virtual int archiveEntryCollidesWithFile(
        StoArchive&, int, const std::string& /*path*/, std::string& /*newFilename*/)
    {
        return StoArchiveActionOverwrite;
    }
    virtual int archiveEntryCollidesWithDirectory(
        StoArchive&, int, const std::string& /*path*/, std::string& /*newFilename*/)
    {
        return StoArchiveActionSkip;
    }
    virtual int archiveCreatingDirectoryDidFailForEntry(StoArchive&, int) { return StoArchiveActionAbort; }
    virtual void archiveNeedsPassword(StoArchive&) { }
    virtual void archiveExtractionOfEntryWillStart(StoArchive&, int) { }
    virtual void archiveExtractionProgressForEntry(StoArchive&, int, int64_t /*bytes*/, int64_t /*of*/) { }
    virtual void archiveExtractionOfEntryDidSucceed(StoArchive&, int) { }
    virtual int archiveExtractionOfEntryDidFail(StoArchive&, int, int /*error*/)
    {
        return StoArchiveActionAbort;
    }
    virtual int archiveExtractionOfResourceForkForEntryDidFail(StoArchive&, int, int /*error*/)
    {
        return StoArchiveActionAbort;
    }
    virtual void archiveExtractionProgressBytes(StoArchive&, int64_t /*bytes*/, int64_t /*of*/) { }
    virtual void archiveExtractionProgressFiles(StoArchive&, int /*files*/, int /*of*/) { }
};

// An archive object is fully parsed when it is returned; its entry lists never change afterwards.
// Entry numbers outside 0 to n-1 are answered like entries without that fork, and extracting
// them fails with StoIllegalParametersError.
class StoArchive : public StoArchiveDelegate,
                   public std::enable_shared_from_this<StoArchive>,
                   private StoArchiveParserDelegate,
                   private StoUnarchiverDelegate {
public:
    // ---- creating: each returns nothing when the archive cannot be opened, with the code in *error ----
    static std::shared_ptr<StoArchive> archiveForFile(const std::string& path);
    // Descends while the archive holds exactly one entry that opens as an archive.
    static std::shared_ptr<StoArchive> recursiveArchiveForFile(const std::string& path);
    static std::vector<std::string> volumesForFile(const std::string& path);

    StoArchive() = default;
    ~StoArchive() override;
    StoArchive(const StoArchive&) = delete;
    StoArchive& operator=(const StoArchive&) = delete;

    static std::shared_ptr<StoArchive> initWithFile(
        const std::string& path, StoArchiveDelegate* delegate = nullptr, int* error = nullptr);
    static std::shared_ptr<StoArchive> initWithData(
        const StoData& data, StoArchiveDelegate* delegate = nullptr, int* error = nullptr);
    // Entry n of `archive`, which the new archive keeps alive.
    static std::shared_ptr<StoArchive> initWithArchive(const std::shared_ptr<StoArchive>& archive, int n,
        StoArchiveDelegate* delegate = nullptr, int* error = nullptr);
    // Unpacks entry n of `archive` into `immediateExtractionTo` while parsing it; the object is
    // returned even when that failed (see immediateExtractionFailed()).
    static std::shared_ptr<StoArchive> initWithArchive(const std::shared_ptr<StoArchive>& archive, int n,
        const std::string& immediateExtractionTo, bool subArchives = false, int* error = nullptr);

    // ---- archive-wide queries ----
    std::string filename() const;
    std::vector<std::string> allFilenames() const;
    bool isEncrypted() const;
    std::string password();
    void setPassword(std::optional<std::string> password);
    std::string formatName() const;
    bool isSolid() const;
    bool isCorrupted() const;
    StoStringRef comment() const;
    int numberOfEntries() const { return static_cast<int>(dataentries_.size()); }
    bool immediateExtractionFailed() const { return immediatefailed_; }
    std::optional<std::string> commonTopDirectory();
    StoArchiveDelegate* delegate() const { return delegate_; }
    void setDelegate(StoArchiveDelegate* delegate) { delegate_ = delegate; }
    StoStringEncoding nameEncoding() const;
    void setNameEncoding(StoStringEncoding encoding);
    int lastError() const { return lasterror_; }
    void clearLastError() { lasterror_ = StoNoError; }
    std::optional<std::string> describeLastError() const { return describeError(lasterror_); }
    std::optional<std::string> describeError(int error) const;
    std::string description() const;
    const std::shared_ptr<StoArchiveParser>& archiveParser() const { return parser_; }

    // ---- per-entry queries ----
    std::shared_ptr<const StoDict> dataForkParserDictionaryForEntry(int n) const;
    std::shared_ptr<const StoDict> resourceForkParserDictionaryForEntry(int n) const;
    std::shared_ptr<const StoDict> combinedParserDictionaryForEntry(int n) const;
    std::optional<std::string> nameOfEntry(int n);
    bool entryHasSize(int n) const;
    int64_t uncompressedSizeOfEntry(int n) const;
    int64_t compressedSizeOfEntry(int n) const;
    int64_t representativeSizeOfEntry(int n) const;
    int sizeOfEntry(int n) const;
    bool entryIsDirectory(int n) const;
    bool entryIsLink(int n) const;
    bool entryIsEncrypted(int n) const;
    bool entryIsArchive(int n) const;
    bool entryHasResourceFork(int n) const;
    StoStringRef commentForEntry(int n) const;
    std::optional<StoDict> attributesOfEntry(int n) { return attributesOfEntry(n, false); }
    std::optional<StoDict> attributesOfEntry(int n, bool withResourceFork);
    stoFileInfo stoFileInfoForEntry(int n) const;

    // ---- data access ----
    std::shared_ptr<StoHandle> handleForEntry(int n, int* error = nullptr);
    std::shared_ptr<StoHandle> resourceHandleForEntry(int n, int* error = nullptr);
    std::optional<StoData> contentsOfEntry(int n);
    std::optional<StoData> contentsOfEntry(int n, int64_t length);

    // ---- extraction: false leaves the code in lastError() ----
    bool extractTo(const std::string& directory, bool subArchives = false);
    bool extractEntries(const std::set<int>& entries, const std::string& directory, bool subArchives = false);
    // Also the compatibility form whose override-write-permissions flag is the deferDirectories flag.
    bool extractEntry(int n, const std::string& directory, bool deferDirectories = false);
    bool extractEntry(int n, const std::string& directory, bool deferDirectories, bool resourceFork);
    bool extractEntry(
        int n, const std::string& directory, bool deferDirectories, bool dataFork, bool resourceFork);
    // `path` is the entry's full destination, used unchanged.
    bool extractEntry2(
        int n, const std::string& path, bool deferDirectories, bool dataFork, bool resourceFork);
    bool extractContentsOfEntry(int n, const std::string& path);
    bool extractArchiveEntry(int n, const std::string& directory);
    bool updateAttributesForDeferredDirectories();
    bool fixWritePermissions() { return updateAttributesForDeferredDirectories(); }

    // ---- as the delegate of a contained archive: forwarded to this archive's delegate ----
    StoStringEncoding archiveEncodingForData(
        StoArchive& archive, const StoData& data, StoStringEncoding guess, float confidence) override;
    int archiveNameDecodingDidFailForEntry(StoArchive& archive, int n, const StoData& data) override;
    bool archiveExtractionShouldStop(StoArchive& archive) override;
    bool archiveShouldCreateDirectory(StoArchive& archive, const std::string& path) override;
    int archiveEntryCollidesWithFile(
        StoArchive& archive, int n, const std::string& path, std::string& newFilename) override;
    int archiveEntryCollidesWithDirectory(
        StoArchive& archive, int n, const std::string& path, std::string& newFilename) override;
    int archiveCreatingDirectoryDidFailForEntry(StoArchive& archive, int n) override;
    void archiveNeedsPassword(StoArchive& archive) override;
    void archiveExtractionOfEntryWillStart(StoArchive& archive, int n) override;
    void archiveExtractionProgressForEntry(StoArchive& archive, int n, int64_t bytes, int64_t of) override;
    void archiveExtractionOfEntryDidSucceed(StoArchive& archive, int n) override;
    int archiveExtractionOfEntryDidFail(StoArchive& archive, int n, int error) override;
    int archiveExtractionOfResourceForkForEntryDidFail(StoArchive& archive, int n, int error) override;
    void archiveExtractionProgressBytes(StoArchive& archive, int64_t bytes, int64_t of) override;

private:
    struct PathHash {
        size_t operator()(const StoPathRef& path) const { return path->hash(); }
    };
    struct PathEqual {
        bool operator()(const StoPathRef& a, const StoPathRef& b) const { return a->isEqual(*b); }
    };

    static std::shared_ptr<StoArchive> openWithParser(std::shared_ptr<StoArchive> archive,
        std::shared_ptr<StoArchiveParser> parser, int error, int* errorOut);
    // The parser's code; the archive opened when nothing failed or some entries were found.
    int parse(int* error);
    bool opened() const { return lasterror_ == StoNoError || !dataentries_.empty(); }
    void finishImmediateExtraction(int parsed, int* error);

    // StoArchiveParserDelegate
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override;
    bool archiveParsingShouldStop(StoArchiveParser&) override { return immediatefailed_; }
    void archiveParserNeedsPassword(StoArchiveParser&) override;

    // StoUnarchiverDelegate
    bool extractionShouldStopForUnarchiver(StoUnarchiver&) override;
    bool unarchiverShouldCreateDirectory(StoUnarchiver&, const std::string& path) override;
    std::optional<std::string> unarchiverDestinationForLink(
        StoUnarchiver&, const StoString& link, const std::string& path) override;
    void unarchiverExtractionProgressForEntryWithDictionary(
        StoUnarchiver&, const StoDict& dict, double fileFraction, double totalFraction) override;

    bool isValidEntry(int n) const { return n >= 0 && n < numberOfEntries(); }
    const StoDict* dataSide(int n) const;
    const StoDict* resourceSide(int n) const;
    void extractImmediately(int n, bool dataFork, bool resourceFork);
    bool extractSingleEntry(int n, const std::string& target, bool joinName, bool decodeName,
        bool deferDirectories, bool dataFork, bool resourceFork);
    bool nameForExtraction(int n, std::optional<std::string>& name);
    enum class Step { Proceed, Finished, Failed };
    bool writeEntry(int n, std::string path, bool deferDirectories, bool dataFork, bool resourceFork);
    Step ensureParentDirectory(int n, const std::string& path);
    int ensureDirectoryExists(const std::string& path);
    // May rename the path on the delegate's word.
    Step resolveCollision(int n, std::string& path);
    bool extractArchiveEntryCatching(int n, const std::string& directory);
    void useDestination(const std::string& directory);
    void coverDestination(const std::string& directory);
    bool fail(int error);

    std::shared_ptr<StoArchiveParser> parser_;
    std::unique_ptr<StoUnarchiver> unarchiver_;
    StoArchiveDelegate* delegate_ = nullptr;
    int lasterror_ = StoNoError;
    std::vector<std::shared_ptr<StoDict>> dataentries_;
    std::vector<std::shared_ptr<StoDict>> resourceentries_;
    std::optional<std::unordered_map<StoPathRef, int, PathHash, PathEqual>> namedict_;
    int64_t extractsize_ = 0;
    int64_t totalsize_ = 0;
    int extractingentry_ = 0;
    bool extractingresource_ = false;
    std::optional<std::string> immediatedestination_;
    bool immediatesubarchives_ = false;
    bool immediatefailed_ = false;
    int64_t immediatesize_ = 0;
    std::shared_ptr<StoArchive> parentarchive_;
    // Archives inside archives are opened at most StoUnarchiver::maximumNestingDepth levels deep.
    int depth_ = 0;
};
