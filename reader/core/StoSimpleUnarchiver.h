// The application's one call into extraction: parse the whole archive, unwrap a single inner
// archive (a compressed tar, an archive in an archive), choose an enclosing folder named after
// the archive, map every entry onto a path while settling clashes with existing files, apply
// filters, report progress in bytes, and finish with the solo-item and date rules.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "reader/core/StoRegex.h"
#include "reader/core/StoUnarchiver.h"

// Forward declaration so the delegate's methods can take a StoSimpleUnarchiver& before the class
// is defined below.
class StoSimpleUnarchiver;

// Informal delegate: every message has the default answer shown.
class StoSimpleUnarchiverDelegate {
public:
    virtual ~StoSimpleUnarchiverDelegate() = default;
    // The default does nothing; an override can respond by calling setPassword on the unarchiver
    // it is handed.
    virtual void simpleUnarchiverNeedsPassword(StoSimpleUnarchiver&) { }
    // The encoding to read a name (or a link target) in; nothing skips it.
    virtual std::optional<std::string> simpleUnarchiverEncodingNameForStoPath(
        StoSimpleUnarchiver&, const StoPath& name)
    {
        // The default keeps whatever encoding the path already names; that value is itself
        // optional.
        return name.encodingName();
    }
    virtual std::optional<std::string> simpleUnarchiverEncodingNameForStoString(
        StoSimpleUnarchiver&, const StoString& string)
    {
        return string.encodingName();
    }
    virtual bool simpleUnarchiverShouldExtractEntryWithDictionary(
        StoSimpleUnarchiver&, const StoDict&, const std::string&)
    {
        // The default extracts every entry; an override returning false leaves that entry out.
        return true;
    }
    virtual void simpleUnarchiverWillExtractEntryWithDictionary(
        StoSimpleUnarchiver&, const StoDict&, const std::string&)
    {
    }
    virtual void simpleUnarchiverDidExtractEntryWithDictionary(
        StoSimpleUnarchiver&, const StoDict&, const std::string&, int)
    {
    }
    // A path to use instead of one that exists already; nothing skips the item.
    virtual std::optional<std::string> simpleUnarchiverReplacementPathForEntryWithDictionary(
        StoSimpleUnarchiver&, const StoDict&, const std::string& /*originalPath*/,
        const std::string& /*suggestedPath*/)
    {
        return std::nullopt;
    }
    // Unlike the previous hook, this one gets only the original and suggested paths, with no entry
    // dictionary, and its default likewise returns nothing.
    virtual std::optional<std::string> simpleUnarchiverDeferredReplacementPathForOriginalPath(
        StoSimpleUnarchiver&, const std::string& /*originalPath*/, const std::string& /*suggestedPath*/)
    {
        return std::nullopt;
    }
    // Returning true asks extraction to stop; the default never does.
    virtual bool extractionShouldStopForSimpleUnarchiver(StoSimpleUnarchiver&) { return false; }
    // Values for the current entry and for the whole run are given separately, each with its own
    // total in the matching "of" argument.
    virtual void simpleUnarchiverExtractionProgressForEntryWithDictionary(StoSimpleUnarchiver&,
        const StoDict&, int64_t /*fileProgress*/, int64_t /*of*/, int64_t /*totalProgress*/, int64_t /*of*/)
    {
    }
    virtual void simpleUnarchiverEstimatedExtractionProgressForEntryWithDictionary(
        StoSimpleUnarchiver&, const StoDict&, double, double)
    {
    }
};

// Inheriting both delegate interfaces privately routes the parser's and the unarchiver's callbacks
// to this object while keeping them out of its public interface.
class StoSimpleUnarchiver : private StoUnarchiverDelegate, private StoArchiveParserDelegate {
public:
    // The error pointer defaults to null, so callers may leave it out.
    static std::unique_ptr<StoSimpleUnarchiver> simpleUnarchiverForPath(
        const std::string& path, int* error = nullptr);
    // Entries default to an empty list.
    explicit StoSimpleUnarchiver(
        std::shared_ptr<StoArchiveParser> parser, std::vector<std::shared_ptr<StoDict>> entries = {});
    // Marked override because both private bases declare virtual destructors.
    ~StoSimpleUnarchiver() override;

    // The inner archive's parser when one was unwrapped, else the outer one.
    std::shared_ptr<StoArchiveParser> archiveParser() const;
    // Always parser_, whether or not an inner archive was unwrapped.
    const std::shared_ptr<StoArchiveParser>& outerArchiveParser() const { return parser_; }
    std::shared_ptr<StoArchiveParser> innerArchiveParser() const;
    const std::vector<std::string>& reasonsForInterest() const { return reasonsforinterest_; }
    const std::vector<std::shared_ptr<StoDict>>& entries() const { return entries_; }

    // Stored as a raw pointer and null until setDelegate is called.
    StoSimpleUnarchiverDelegate* delegate() const { return delegate_; }
    void setDelegate(StoSimpleUnarchiverDelegate* delegate) { delegate_ = delegate; }
    std::string password() const;
    void setPassword(const std::optional<std::string>& password);
    const std::optional<std::string>& destination() const { return destination_; }
    // An unset destination is kept as nullopt rather than an empty string.
    void setDestination(std::optional<std::string> destination) { destination_ = std::move(destination); }
    const std::optional<std::string>& enclosingDirectoryName() const { return enclosingdir_; }
    void setEnclosingDirectoryName(std::optional<std::string> name) { enclosingdir_ = std::move(name); }

    // Defaults to true, as do extractsubarchives_ and propagatemetadata_; every other flag starts
    // false.
    bool removesEnclosingDirectoryForSoloItems() const { return removesolo_; }
    void setRemovesEnclosingDirectoryForSoloItems(bool value) { removesolo_ = value; }
    bool alwaysOverwritesFiles() const { return overwrite_; }
    void setAlwaysOverwritesFiles(bool value) { overwrite_ = value; }
    bool alwaysRenamesFiles() const { return rename_; }
    void setAlwaysRenamesFiles(bool value) { rename_ = value; }
    bool alwaysSkipsFiles() const { return skip_; }
    void setAlwaysSkipsFiles(bool value) { skip_ = value; }
    bool extractsSubArchives() const { return extractsubarchives_; }
    void setExtractsSubArchives(bool value) { extractsubarchives_ = value; }
    bool copiesArchiveModificationTimeToEnclosingDirectory() const { return copydatetoenclosing_; }
    void setCopiesArchiveModificationTimeToEnclosingDirectory(bool value) { copydatetoenclosing_ = value; }
    bool copiesArchiveModificationTimeToSoloItems() const { return copydatetosolo_; }
    void setCopiesArchiveModificationTimeToSoloItems(bool value) { copydatetosolo_ = value; }
    bool resetsDateForSoloItems() const { return resetsolodate_; }
    void setResetsDateForSoloItems(bool value) { resetsolodate_ = value; }
    bool propagatesRelevantMetadata() const { return propagatemetadata_; }
    void setPropagatesRelevantMetadata(bool value) { propagatemetadata_ = value; }
    // Reads through unarchiver_, so unarchiver_ must already exist when this is called; the same
    // holds for the other two getters below.
    int macResourceForkStyle() const { return unarchiver_->macResourceForkStyle(); }
    void setMacResourceForkStyle(int style);
    bool preservesPermissions() const { return unarchiver_->preservesPermissions(); }
    void setPreserevesPermissions(bool preserve);
    double updateInterval() const { return unarchiver_->updateInterval(); }
    void setUpdateInterval(double interval);

    void addGlobFilter(const std::string& glob);
    void addRegexFilter(std::shared_ptr<StoRegex> regex);
    void addIndexFilter(int64_t index);
    // Replaces indices_ outright, and passing nullopt clears it.
    void setIndices(std::optional<std::set<int64_t>> indices) { indices_ = std::move(indices); }

    // Same as predictedTotalSizeIgnoringUnknownFiles(false).
    int64_t predictedTotalSize() const { return predictedTotalSizeIgnoringUnknownFiles(false); }
    int64_t predictedTotalSizeIgnoringUnknownFiles(bool ignore) const;
    int numberOfItemsExtracted() const { return numextracted_; }
    // Reports lookslikesolo_, the flag testForSoloItem works with.
    bool wasSoloItem() const { return lookslikesolo_; }
    // Returns finaldestination_, which is a separate field from unpackdestination_.
    const std::string& actualDestination() const { return finaldestination_; }
    std::optional<std::string> soloItem() const;
    std::optional<std::string> createdItem() const;
    std::optional<std::string> createdItemOrActualDestination() const;

    int parse();
    int unarchive();

    // The path itself when nothing is there, else the first free "name-N.ext".
    static std::string _findUniquePathForOriginalPath(
        const std::string& path, const std::set<std::string>* reserved = nullptr);

private:
    // One node per path component, with children keyed by that component's name; renames_ is the
    // root of the tree.
    struct RenameNode {
        std::optional<std::string> path; // empty for a skipped component
        std::unordered_map<std::string, std::unique_ptr<RenameNode>> children;
    };

    // StoArchiveParserDelegate
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override;
    // Parsing and extraction both ask shouldStop, so a single answer governs both phases.
    bool archiveParsingShouldStop(StoArchiveParser&) override { return shouldStop(); }
    void archiveParserNeedsPassword(StoArchiveParser&) override;
    void archiveParserFindsFileInterestingForReason(StoArchiveParser&, const std::string& reason) override;

    // StoUnarchiverDelegate
    void unarchiverNeedsPassword(StoUnarchiver&) override;
    // The path is passed by non-const reference, so this callback can change where the entry is
    // written.
    bool unarchiverShouldExtractEntryWithDictionary(
        StoUnarchiver&, const StoDict&, std::string& path) override;
    void unarchiverWillExtractEntryWithDictionary(
        StoUnarchiver&, const StoDict&, const std::string&) override;
    void unarchiverDidExtractEntryWithDictionary(
        StoUnarchiver&, const StoDict&, const std::string&, int) override;
    // Directory creation is always allowed.
    bool unarchiverShouldCreateDirectory(StoUnarchiver&, const std::string&) override { return true; }
    bool unarchiverShouldDeleteFileAndCreateDirectory(StoUnarchiver&, const std::string& path) override;
    // Returns nothing or a replacement destination for the link named by the given string.
    std::optional<std::string> unarchiverDestinationForLink(
        StoUnarchiver&, const StoString& link, const std::string&) override;
    bool extractionShouldStopForUnarchiver(StoUnarchiver&) override { return shouldStop(); }
    void unarchiverExtractionProgressForEntryWithDictionary(
        StoUnarchiver&, const StoDict&, double, double) override;
    void unarchiverFindsFileInterestingForReason(StoUnarchiver&, const std::string& reason) override;

    bool shouldStop();
    // The fork pointer may be null, while the data dictionary is always required.
    int setUpSubArchive(const StoDict& data, const StoDict* fork);
    void unwrapCompressedWrappers();
    int unarchiveRegular();
    int unarchiveSubArchive();
    void testForSoloItem(const StoDict& dict);
    std::optional<std::string> checkPath(const std::string& path, const StoDict* dict, bool deferred);
    bool recursivelyMoveItem(const std::string& source, const std::string& target, bool overwrite);
    int finalizeExtraction();
    static std::optional<std::string> enclosingNameForArchiveName(const std::string& name);

    // Shared, since outerArchiveParser hands out the same pointer.
    std::shared_ptr<StoArchiveParser> parser_;
    std::unique_ptr<StoUnarchiver> unarchiver_;
    // A second unarchiver, separate from unarchiver_, used for the inner archive.
    std::unique_ptr<StoUnarchiver> subunarchiver_;
    // Compressed wrappers passed on the way to the sub-archive; their parsers feed it.
    std::vector<std::unique_ptr<StoUnarchiver>> wrappers_;
    StoSimpleUnarchiverDelegate* delegate_ = nullptr;
    bool shouldstop_ = false;
    bool parsed_ = false;
    std::optional<std::string> destination_;
    std::optional<std::string> enclosingdir_;
    bool extractsubarchives_ = true;
    bool removesolo_ = true;
    bool overwrite_ = false;
    bool rename_ = false;
    bool skip_ = false;
    bool copydatetoenclosing_ = false;
    bool copydatetosolo_ = false;
    bool resetsolodate_ = false;
    bool propagatemetadata_ = true;
    std::vector<std::shared_ptr<StoRegex>> regexes_;
    std::optional<std::set<int64_t>> indices_;
    std::vector<std::shared_ptr<StoDict>> entries_;
    std::vector<std::string> reasonsforinterest_;
    // Root of the rename tree; its own path field is not keyed by any component.
    RenameNode renames_;
    std::set<std::string> resourceforks_;
    std::optional<StoData> metadata_;
    std::string unpackdestination_;
    std::string finaldestination_;
    std::optional<std::string> overridesoloitem_;
    int numextracted_ = 0;
    // Optional, since it is set only once a top-level name has been seen.
    std::optional<std::string> toplevelname_;
    bool lookslikesolo_ = false;
    // 64-bit byte counters, so archives over 4 GiB do not wrap.
    int64_t totalsize_ = 0;
    int64_t currsize_ = 0;
    int64_t totalprogress_ = 0;
};
