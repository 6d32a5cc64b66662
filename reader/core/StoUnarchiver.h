// Turns a parser's entries into files on disk: files, directories, links, resource forks and
// archives inside the archive, with dates, permissions and extended attributes. As the parser's
// delegate it writes each entry as soon as it is reported. Every write goes through a disk
// writer that never follows a link below the destination, and links that point away from their
// folder are made only when the outermost extraction has finished.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "reader/core/StoArchiveParser.h"

class StoDiskWriter;
class StoUnarchiver;

// Informal delegate: every message has the default answer shown.
class StoUnarchiverDelegate {
public:
    virtual ~StoUnarchiverDelegate() = default;
    virtual void unarchiverNeedsPassword(StoUnarchiver&) { }
    // May replace `path`; false skips the entry.
    virtual bool unarchiverShouldExtractEntryWithDictionary(
        StoUnarchiver&, const StoDict&, std::string& /*path*/)
    {
        return true;
    }
    virtual void unarchiverWillExtractEntryWithDictionary(StoUnarchiver&, const StoDict&, const std::string&)
    {
    }
    virtual void unarchiverDidExtractEntryWithDictionary(
        StoUnarchiver&, const StoDict&, const std::string&, int)
    {
    }
    virtual bool unarchiverShouldCreateDirectory(StoUnarchiver&, const std::string&) { return true; }
    virtual bool unarchiverShouldDeleteFileAndCreateDirectory(StoUnarchiver&, const std::string&)
    {
        return false;
    }
    virtual bool unarchiverShouldExtractArchiveEntryWithDictionary(
        StoUnarchiver&, const StoDict&, const std::string&)
    {
        return false;
    }
    virtual void unarchiverWillExtractArchiveEntryWithDictionary(
        StoUnarchiver&, const StoDict&, StoUnarchiver&, const std::string&)
    {
    }
    virtual void unarchiverDidExtractArchiveEntryWithDictionary(
        StoUnarchiver&, const StoDict&, StoUnarchiver&, const std::string&, int)
    {
    }
    // The link's target as a path string; nothing skips the link.
    virtual std::optional<std::string> unarchiverDestinationForLink(
        StoUnarchiver&, const StoString& link, const std::string&)
    {
        return link.string();
    }
    virtual bool extractionShouldStopForUnarchiver(StoUnarchiver&) { return false; }
    virtual void unarchiverExtractionProgressForEntryWithDictionary(
        StoUnarchiver&, const StoDict&, double, double)
    {
    }
    virtual void unarchiverFindsFileInterestingForReason(StoUnarchiver&, const std::string&) { }
};

class StoUnarchiver : private StoArchiveParserDelegate {
public:
    // Archives inside archives are opened this many levels deep at most.
    static constexpr int maximumNestingDepth = 8;

    static std::unique_ptr<StoUnarchiver> unarchiverForArchiveParser(
        std::shared_ptr<StoArchiveParser> parser);
    static std::unique_ptr<StoUnarchiver> unarchiverForPath(const std::string& path, int* error = nullptr);

    explicit StoUnarchiver(std::shared_ptr<StoArchiveParser> parser);
    ~StoUnarchiver() override;

    const std::shared_ptr<StoArchiveParser>& archiveParser() const { return parser_; }
    StoUnarchiverDelegate* delegate() const { return delegate_; }
    void setDelegate(StoUnarchiverDelegate* delegate) { delegate_ = delegate; }
    const std::optional<std::string>& destination() const { return destination_; }
    void setDestination(std::optional<std::string> destination);
    int macResourceForkStyle() const { return forkstyle_; }
    void setMacResourceForkStyle(int style) { forkstyle_ = style; }
    bool preservesPermissions() const { return preservepermissions_; }
    void setPreserevesPermissions(bool preserve) { preservepermissions_ = preserve; }
    double updateInterval() const { return updateinterval_; }
    void setUpdateInterval(double interval) { updateinterval_ = interval; }

    int parseAndUnarchive();
    int extractEntryWithDictionary(const StoDict& dict, bool forceDirectories = false);
    int extractEntryWithDictionary(
        const StoDict& dict, const std::optional<std::string>& as, bool forceDirectories = false);
    int finishExtractions();

    std::unique_ptr<StoUnarchiver> unarchiverForEntryWithDictionary(
        const StoDict& dict, bool wantChecksum, int* error);
    std::unique_ptr<StoUnarchiver> unarchiverForEntryWithDictionary(
        const StoDict& dict, const StoDict* resourceForkDict, bool wantChecksum, int* error);

    int runExtractorWithDictionary(const StoDict& dict, StoHandle& output);
    // The output gets each block and answers an error code; non-zero ends the extraction.
    int runExtractorWithDictionary(
        const StoDict& dict, const std::function<int(const uint8_t*, int32_t)>& output);

    std::string adjustPathString(const std::string& path, const StoDict& dict) const;
    // Makes the folder and any missing parents, asking the delegate as it goes; 16 on failure.
    int ensureDirectoryExists(const std::string& path);

    // The unarchiver that makes links at the end: the outermost of the extractions running
    // inside one another.
    StoUnarchiver& outermost() { return outer_ ? outer_->outermost() : *this; }
    // Marks this extraction as running inside `outer`'s: it writes through the outer writer and
    // leaves links that point away to the outermost one.
    void setOuterUnarchiver(StoUnarchiver* outer);
    int nestingDepth() const { return depth_; }

private:
    struct DeferredLink {
        std::string path;
        std::string target;
        std::shared_ptr<StoDict> entry;
        std::shared_ptr<StoArchiveParser> parser;
    };
    struct DeferredDirectory {
        std::string path;
        std::shared_ptr<StoDict> entry;
    };

    // StoArchiveParserDelegate
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override;
    bool archiveParsingShouldStop(StoArchiveParser&) override { return shouldStop(); }
    void archiveParserNeedsPassword(StoArchiveParser&) override;
    void archiveParserFindsFileInterestingForReason(StoArchiveParser&, const std::string& reason) override;

    bool shouldStop();
    StoDiskWriter& writer();
    int extractEntry(const StoDict& dict, std::string path, bool forceDirectories);
    bool isUnpackFolder(const std::string& path);
    int writeEntry(const StoDict& dict, const std::string& path);
    int extractFile(const StoDict& dict, const std::string& path);
    int extractAppleDouble(const StoDict& dict, const std::string& path);
    int extractLink(const StoDict& dict, const std::string& path);
    int extractHardLink(const StoDict& dict, const std::string& path);
    int extractArchive(const StoDict& dict, const std::string& path);
    int setAttributes(const std::string& path, const StoDict& dict, bool deferDirectories);
    int writePlaceholder(const std::string& path);
    void reportProgress(const StoDict& dict, double fileFraction);
    std::string archivePathKey(const StoPath& path) const;

    std::shared_ptr<StoArchiveParser> parser_;
    std::optional<std::string> destination_;
    int forkstyle_ = 1;
    bool preservepermissions_ = false;
    double updateinterval_ = 0.1;
    StoUnarchiverDelegate* delegate_ = nullptr;
    bool shouldstop_ = false;
    std::vector<DeferredDirectory> deferreddirectories_;
    std::vector<DeferredLink> deferredlinks_;

    StoUnarchiver* outer_ = nullptr;
    int depth_ = 0;
    std::unique_ptr<StoDiskWriter> writer_;
    std::vector<uint8_t> buffer_;
    // Where each file of this archive went, by its sanitised archive path, for hard links.
    std::unordered_map<std::string, std::string> extractedfiles_;
    std::shared_ptr<StoDict> currententry_;
};
