/*
 * Extracts a whole archive into a destination folder, on top of an archive parser and a
 * StoUnarchiver driver, and acts as the delegate of both. parse() must run first and only once: it
 * collects every entry dictionary through the parser callbacks. When subarchive extraction is on
 * and the archive holds a single archive entry, or a data and resource fork pair of one, parse()
 * also sets up subunarchiver_ and peels nested compressed wrappers. unarchive() then either
 * extracts the collected entries itself or lets the subunarchiver parse and extract, and in both
 * cases the driver callbacks choose each entry's path, apply filters, settle name collisions
 * through checkPath, record written resource forks and report progress. testForSoloItem tracks
 * whether all entries share one top-level name, so the enclosing folder can be left out or the
 * lone item moved into the destination itself.
 */
#include "reader/core/StoSimpleUnarchiver.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>

#include "reader/core/StoArchiveParserRegistry.h"
#include "reader/core/StoException.h"
#include "reader/core/StoPathStrings.h"
#include "reader/core/StoPlatform.h"

namespace {

// Passed as the regex options; the StoRegex header gives 2 as REG_ICASE, so these patterns ignore
// case.
constexpr int caseInsensitive = 2;

std::string withoutExtension(const std::string& name)
{
    size_t dot = name.rfind('.');
    // Only the last extension is removed: "a.tar.gz" gives "a.tar", while ".profile" (dot at 0)
    // and "README" come back unchanged.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool exists(const std::string& path)
{
    return StoPlatform::fileExistsAtPath(path);
}

bool isDirectory(const std::string& path)
{
    bool directory = false;
    return StoPlatform::fileExistsAtPath(path, &directory) && directory;
}

} // namespace

std::unique_ptr<StoSimpleUnarchiver> StoSimpleUnarchiver::simpleUnarchiverForPath(
    const std::string& path, int* error)
{
    // On failure archiveParserForPath receives the error pointer to fill, and no unarchiver is
    // made.
    std::shared_ptr<StoArchiveParser> parser = StoArchiveParser::archiveParserForPath(path, error);
    if (!parser) return nullptr;
    return std::make_unique<StoSimpleUnarchiver>(std::move(parser));
}

StoSimpleUnarchiver::StoSimpleUnarchiver(
    std::shared_ptr<StoArchiveParser> parser, std::vector<std::shared_ptr<StoDict>> entries)
    : parser_(std::move(parser))
    , unarchiver_(std::make_unique<StoUnarchiver>(parser_))
    , entries_(std::move(entries))
{
    enclosingdir_ = enclosingNameForArchiveName(parser_->name());
    // Entries handed in are taken as already parsed, so a later parse() raises rather than
    // collecting them twice.
    parsed_ = !entries_.empty();
    // Metadata of the archive file itself, copied onto each extracted item in the did-extract
    // callback when propagatemetadata_ is on.
    metadata_ = StoPlatform::readCloneableMetadataFromPath(parser_->filename());
}

StoSimpleUnarchiver::~StoSimpleUnarchiver() = default;

std::optional<std::string> StoSimpleUnarchiver::enclosingNameForArchiveName(const std::string& name)
{
    if (name.empty()) return std::nullopt;
    // Double extensions lose both parts: "Photos.tar.gz" gives "Photos" and "Song.part1.rar" gives
    // "Song", while "Report.zip" gives "Report". An empty name yields none, which later means
    // extracting straight into the destination.
    StoRegex doubled(
        "\\.(part[0-9]+\\.rar|tar\\.gz|tar\\.bz2|tar\\.lzma|tar\\.xz|tar\\.Z|sit\\.hqx)$", caseInsensitive);
    std::string stripped = withoutExtension(name);
    if (doubled.matchesString(name)) stripped = withoutExtension(stripped);
    return stripped;
}

// ---- accessors ----

std::shared_ptr<StoArchiveParser> StoSimpleUnarchiver::archiveParser() const
{
    // Once a subarchive is set up, the innermost parser is reported, because its entries are the
    // ones being extracted.
    return subunarchiver_ ? subunarchiver_->archiveParser() : parser_;
}

std::shared_ptr<StoArchiveParser> StoSimpleUnarchiver::innerArchiveParser() const
{
    return subunarchiver_ ? subunarchiver_->archiveParser() : nullptr;
}

std::string StoSimpleUnarchiver::password() const
{
    return parser_->hasPassword() ? parser_->password() : "";
}

void StoSimpleUnarchiver::setPassword(const std::optional<std::string>& password)
{
    parser_->setPassword(password);
    // The current subarchive parser gets the same password, so both levels read with it.
    if (subunarchiver_) subunarchiver_->archiveParser()->setPassword(password);
}

void StoSimpleUnarchiver::setMacResourceForkStyle(int style)
{
    unarchiver_->setMacResourceForkStyle(style);
    // Settings go to both drivers because extraction runs through the subunarchiver whenever one
    // exists.
    if (subunarchiver_) subunarchiver_->setMacResourceForkStyle(style);
}

void StoSimpleUnarchiver::setPreserevesPermissions(bool preserve)
{
    unarchiver_->setPreserevesPermissions(preserve);
    if (subunarchiver_) subunarchiver_->setPreserevesPermissions(preserve);
}

void StoSimpleUnarchiver::setUpdateInterval(double interval)
{
    unarchiver_->setUpdateInterval(interval);
    if (subunarchiver_) subunarchiver_->setUpdateInterval(interval);
}

void StoSimpleUnarchiver::addGlobFilter(const std::string& glob)
{
    // Example: "*.JPG" becomes "^.*\.JPG$" with case ignored, and it is tested against each
    // entry's whole relative path.
    regexes_.push_back(StoRegex::regexWithPattern(StoRegex::patternForGlob(glob), caseInsensitive));
}

void StoSimpleUnarchiver::addRegexFilter(std::shared_ptr<StoRegex> regex)
{
    regexes_.push_back(std::move(regex));
}

void StoSimpleUnarchiver::addIndexFilter(int64_t index)
{
    // No set means no index filter; the first index added creates the set, after which only listed
    // indices pass.
    if (!indices_) indices_.emplace();
    indices_->insert(index);
}

int64_t StoSimpleUnarchiver::predictedTotalSizeIgnoringUnknownFiles(bool ignore) const
{
    int64_t total = 0;
    for (const auto& entry : entries_) {
        auto size = entry->int64ForKey(StoFileSize);
        // Example: sizes 100 and 200 plus one unknown give -1, or 300 when unknown sizes are
        // ignored.
        if (size)
            total += *size;
        else if (!ignore)
            return -1;
    }
    return total;
}

std::optional<std::string> StoSimpleUnarchiver::soloItem() const
{
    if (!lookslikesolo_) return std::nullopt;
    // An explicit solo item, set after moving or failing to move it, takes precedence over the
    // rename tree.
    if (overridesoloitem_) return overridesoloitem_;
    if (renames_.children.size() != 1) return std::nullopt;
    // The single top-level rename node holds the path actually chosen for the shared top-level
    // name, whether renamed or not.
    return renames_.children.begin()->second->path;
}

std::optional<std::string> StoSimpleUnarchiver::createdItem() const
{
    // Without an enclosing name nothing new was created around the entries, so there is no created
    // item.
    if (!enclosingdir_) return std::nullopt;
    if (lookslikesolo_ && removesolo_) return soloItem();
    return finaldestination_;
}

std::optional<std::string> StoSimpleUnarchiver::createdItemOrActualDestination() const
{
    // Gives "." when no solo path is known.
    if (lookslikesolo_ && enclosingdir_ && removesolo_) return soloItem().value_or(".");
    return finaldestination_;
}

bool StoSimpleUnarchiver::shouldStop()
{
    if (shouldstop_) return true;
    if (!delegate_) return false;
    // A stop answer is latched, so the delegate is not asked again once it has said stop.
    shouldstop_ = delegate_->extractionShouldStopForSimpleUnarchiver(*this);
    return shouldstop_;
}

// ---- parsing ----

int StoSimpleUnarchiver::parse()
{
    // The flag is set even when parsing then fails, so a failed parse cannot be retried on the
    // same object.
    if (parsed_)
        throw StoException("NSInternalInconsistencyException", "You can not call parseAndUnarchive twice");
    parsed_ = true;
    // The parser reports entries back through archiveParserFoundEntryWithDictionary, which fills
    // entries_.
    parser_->setDelegate(this);
    int result = parser_->parseWithoutExceptions();
    if (result != StoNoError) return result;
    if (!extractsubarchives_) return StoNoError;

    // A lone entry that is itself an archive is extracted through a nested driver instead of being
    // written out as one file.
    if (entries_.size() == 1 && entries_[0]->boolForKey(StoIsArchive))
        return setUpSubArchive(*entries_[0], nullptr);
    // Two entries with one name are treated as a data fork and its resource fork; only the data
    // entry being an archive brings in the nested driver.
    if (entries_.size() == 2) {
        auto first = entries_[0]->pathForKey(StoFileName);
        auto second = entries_[1]->pathForKey(StoFileName);
        bool anyArchive = entries_[0]->boolForKey(StoIsArchive) || entries_[1]->boolForKey(StoIsArchive);
        if (first && second && first->isEqual(*second) && anyArchive) {
            bool firstIsFork = entries_[0]->boolForKey(StoIsResourceFork);
            // If neither entry is flagged as a fork, the second is treated as the fork and the
            // first as the data.
            const StoDict& fork = firstIsFork ? *entries_[0] : *entries_[1];
            const StoDict& data = firstIsFork ? *entries_[1] : *entries_[0];
            if (data.boolForKey(StoIsArchive)) return setUpSubArchive(data, &fork);
        }
    }
    return StoNoError;
}

int StoSimpleUnarchiver::setUpSubArchive(const StoDict& data, const StoDict* fork)
{
    int error = StoNoError;
    subunarchiver_ = unarchiver_->unarchiverForEntryWithDictionary(data, fork, true, &error);
    // A driver that yields none without setting an error still produces StoSubArchiveError.
    if (!subunarchiver_) return error != StoNoError ? error : StoSubArchiveError;
    unwrapCompressedWrappers();
    return StoNoError;
}

namespace {

// Formats that hold exactly one entry and find it from their header alone.
bool isSingleEntryWrapper(const StoArchiveParser& parser)
{
    static const char* const wrappers[] = {"StoGzipParser", "StoGzipSFXParser", "StoBzip2Parser",
        "StoCompressParser", "StoXZParser", "StoLZMAAloneParser", "StoRPMParser"};
    // Wrappers are recognised by parser class name; a parser without a class is never treated as
    // one.
    const StoParserClass* parserClass = parser.parserClass();
    if (!parserClass) return false;
    for (const char* name : wrappers)
        if (std::strcmp(parserClass->name, name) == 0) return true;
    return false;
}

struct FirstEntries : StoArchiveParserDelegate {
    std::vector<std::shared_ptr<StoDict>> entries;
    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser&, const std::shared_ptr<StoDict>& dict) override
    {
        entries.push_back(dict);
    }
    // Stops the parse once a second entry appears, because the answer is already "not one entry"
    // and the rest of a large archive need not be read.
    bool archiveParsingShouldStop(StoArchiveParser&) override { return entries.size() > 1; }
};

} // namespace

// An archive inside a compressed wrapper inside the archive (a package's compressed cpio, a
// tar inside a compressed file inside another) comes out in one go: while the unwrapped
// archive is a one-entry compressed file whose entry is itself an archive, go one level further.
void StoSimpleUnarchiver::unwrapCompressedWrappers()
{
    // The depth limit bounds the peeling however many levels deep the wrappers go.
    while (subunarchiver_->nestingDepth() < StoUnarchiver::maximumNestingDepth
        && isSingleEntryWrapper(*subunarchiver_->archiveParser())) {
        std::shared_ptr<StoArchiveParser> wrapper = subunarchiver_->archiveParser();
        FirstEntries first;
        // The wrapper is parsed with a local collector as delegate and detached afterwards, since
        // the collector dies at the end of the iteration.
        wrapper->setDelegate(&first);
        int error = wrapper->parseWithoutExceptions();
        wrapper->setDelegate(nullptr);
        // Any doubt keeps the current subunarchiver: a parse error, not exactly one entry, or an
        // entry that is not an archive. Example: a zip holding only "x.tar.gz" goes from the zip
        // to the gzip driver, then to the tar inside it.
        if (error != StoNoError || first.entries.size() != 1 || !first.entries[0]->boolForKey(StoIsArchive))
            return;
        std::unique_ptr<StoUnarchiver> deeper
            = subunarchiver_->unarchiverForEntryWithDictionary(*first.entries[0], true, &error);
        if (!deeper) return;
        // The outer driver is kept in wrappers_ rather than destroyed when the deeper one takes
        // over.
        wrappers_.push_back(std::move(subunarchiver_));
        subunarchiver_ = std::move(deeper);
    }
}

void StoSimpleUnarchiver::archiveParserFoundEntryWithDictionary(
    StoArchiveParser&, const std::shared_ptr<StoDict>& dict)
{
    entries_.push_back(dict);
}

void StoSimpleUnarchiver::archiveParserNeedsPassword(StoArchiveParser&)
{
    if (delegate_) delegate_->simpleUnarchiverNeedsPassword(*this);
}

void StoSimpleUnarchiver::archiveParserFindsFileInterestingForReason(
    StoArchiveParser&, const std::string& reason)
{
    reasonsforinterest_.push_back(reason);
}

// ---- extraction ----

int StoSimpleUnarchiver::unarchive()
{
    return subunarchiver_ ? unarchiveSubArchive() : unarchiveRegular();
}

void StoSimpleUnarchiver::testForSoloItem(const StoDict& dict)
{
    // Once some entry has broken the pattern nothing can restore it, so later entries are not
    // examined.
    if (toplevelname_ && !lookslikesolo_) return;
    auto name = dict.pathForKey(StoFileName);
    std::string first;
    if (name) {
        std::vector<std::string> parts = StoPathComponents(name->sanitizedPathString());
        if (!parts.empty()) first = parts.front();
    }
    if (!toplevelname_) {
        toplevelname_ = first;
        lookslikesolo_ = true;
    } else if (*toplevelname_ != first) {
        // Example: "Pics/a.jpg" then "Pics/b.jpg" keep "Pics" as solo, and a later "readme.txt"
        // clears it. An entry without a name counts as the empty component.
        lookslikesolo_ = false;
    }
}

int StoSimpleUnarchiver::unarchiveRegular()
{
    totalsize_ = 0;
    totalprogress_ = 0;
    for (const auto& entry : entries_) {
        // Directories do not count; one file without a size turns the total to -1, and -1 then
        // stays for the rest of the scan.
        if (totalsize_ != -1 && !entry->boolForKey(StoIsDirectory)) {
            auto size = entry->int64ForKey(StoFileSize);
            totalsize_ = size ? totalsize_ + *size : -1;
        }
        testForSoloItem(*entry);
    }

    std::string base = destination_.value_or(".");
    // Entries go straight into the destination when there is no enclosing name, or when they all
    // share one top-level item that is to stand alone.
    if (!enclosingdir_ || (lookslikesolo_ && removesolo_)) {
        unpackdestination_ = base;
    } else {
        std::optional<std::string> folder = checkPath(StoJoinPath(base, *enclosingdir_), nullptr, false);
        // A declined enclosing folder ends extraction quietly, with no error and nothing written.
        if (!folder) return StoNoError;
        unpackdestination_ = *folder;
    }
    finaldestination_ = unpackdestination_;
    unarchiver_->setDelegate(this);
    unarchiver_->setDestination(unpackdestination_);

    for (const auto& entry : entries_) {
        if (shouldStop()) return StoBreakError;
        // The progress callback reads currsize_ to turn the entry's fraction into bytes.
        if (totalsize_ >= 0) currsize_ = entry->int64ForKey(StoFileSize).value_or(0);
        int result = unarchiver_->extractEntryWithDictionary(*entry);
        // Other per-entry errors do not end the loop; the remaining entries are still tried.
        if (result == StoBreakError) return StoBreakError;
        if (totalsize_ >= 0) totalprogress_ += currsize_;
    }
    if (shouldStop()) return StoBreakError;
    // numextracted_ is counted in the did-extract callback, so finalizing happens only when
    // something was written.
    return numextracted_ > 0 ? finalizeExtraction() : StoNoError;
}

int StoSimpleUnarchiver::unarchiveSubArchive()
{
    std::string base = destination_.value_or(".");
    std::optional<std::string> wanted;
    if (enclosingdir_) {
        std::string path = StoJoinPath(base, *enclosingdir_);
        // With removesolo_ a taken enclosing name is not resolved yet. Extraction goes to a free
        // variant such as "Photos-1", and the wanted name is remembered, to be settled once it is
        // known whether the content is a solo item.
        if (removesolo_) {
            if (exists(path)) {
                wanted = path;
                path = _findUniquePathForOriginalPath(path);
            }
        } else {
            std::optional<std::string> checked = checkPath(path, nullptr, false);
            if (!checked) return StoNoError;
            path = *checked;
        }
        unpackdestination_ = path;
    } else {
        unpackdestination_ = base;
    }

    // Entry sizes are not gathered here, so progress is reported as estimated fractions.
    totalsize_ = -1;
    subunarchiver_->setDelegate(this);
    subunarchiver_->setDestination(unpackdestination_);
    int result = subunarchiver_->parseAndUnarchive();
    if (result == StoBreakError || shouldStop()) return StoBreakError;
    // With nothing extracted there is nothing to move or finalize, and the driver's result is
    // passed on.
    if (numextracted_ == 0) return result;

    if (!enclosingdir_ || !removesolo_) {
        finaldestination_ = unpackdestination_;
    } else if (lookslikesolo_ && soloItem()) {
        std::string item = *soloItem();
        // The unpack folder is moved aside first so the solo item can take a name the folder
        // itself holds, as with an item "Photos" inside the folder "Photos".
        std::string temporary = StoPlatform::uniqueDirectoryPathWithParentDirectory(base);
        if (!StoPlatform::moveItemAtPath(unpackdestination_, temporary)) {
            overridesoloitem_ = item;
            return StoFileExistsError;
        }
        std::string moved = StoJoinPath(temporary, StoLastPathComponent(item));
        std::optional<std::string> target
            = checkPath(StoJoinPath(base, StoLastPathComponent(item)), nullptr, true);
        if (!target) {
            StoPlatform::removeItemAtPath(temporary);
            // Declining the target discards everything, and the zero count keeps later steps from
            // reporting an extraction.
            numextracted_ = 0;
            return result;
        }
        bool ok = recursivelyMoveItem(moved, *target, true);
        StoPlatform::removeItemAtPath(temporary);
        if (!ok) {
            overridesoloitem_ = *target;
            return StoFileExistsError;
        }
        item = *target;
        overridesoloitem_ = item;
        // The solo item now sits directly in the destination folder, so its parent becomes the
        // final destination.
        finaldestination_ = StoParentPath(item);
    } else if (wanted) {
        std::optional<std::string> target = checkPath(*wanted, nullptr, true);
        if (!target) {
            StoPlatform::removeItemAtPath(unpackdestination_);
            numextracted_ = 0;
            return result;
        }
        // If the deferred check yields the unpack folder itself nothing moves; otherwise its
        // contents are merged into the target with overwriting.
        if (*target != unpackdestination_ && !recursivelyMoveItem(unpackdestination_, *target, true))
            return StoFileExistsError;
        finaldestination_ = *target;
    } else {
        finaldestination_ = unpackdestination_;
    }
    if (lookslikesolo_ && !overridesoloitem_) overridesoloitem_ = soloItem();
    return result == StoNoError ? finalizeExtraction() : result;
}

int StoSimpleUnarchiver::finalizeExtraction()
{
    int result = unarchiver_->finishExtractions();
    // Dates are handled only after a clean finish and only when an enclosing name exists, that is,
    // when an item was created around or as the entries.
    if (result != StoNoError || !enclosingdir_) return result;
    std::string archive = parser_->filename();
    if (archive.empty()) return result;
    // A standalone solo item either takes the archive's date or has its date reset; otherwise the
    // final destination takes the archive's date.
    if (lookslikesolo_ && removesolo_) {
        std::optional<std::string> solo = soloItem();
        if (solo && copydatetosolo_)
            StoPlatform::copyDateFromPath(archive, *solo);
        else if (solo && resetsolodate_)
            StoPlatform::resetDateAtPath(*solo);
    } else if (copydatetoenclosing_) {
        StoPlatform::copyDateFromPath(archive, finaldestination_);
    }
    return result;
}

// ---- placing entries ----

bool StoSimpleUnarchiver::unarchiverShouldExtractEntryWithDictionary(
    StoUnarchiver& unarchiver, const StoDict& dict, std::string& path)
{
    // Sub-archive entries are seen only here, during the nested parse, so the solo test runs now
    // rather than in a scan beforehand.
    if (&unarchiver == subunarchiver_.get()) testForSoloItem(dict);

    std::string relative;
    if (auto name = dict.pathForKey(StoFileName)) {
        // Names in a known encoding, or any name when there is no delegate to ask, are used
        // sanitized as they are. Otherwise the delegate picks the encoding, and no answer skips
        // the entry.
        if (!delegate_ || name->encodingIsKnown()) {
            relative = name->sanitizedPathString();
        } else {
            std::optional<std::string> encoding
                = delegate_->simpleUnarchiverEncodingNameForStoPath(*this, *name);
            if (!encoding) return false;
            relative = name->sanitizedPathStringWithEncodingName(*encoding);
        }
    }
    relative = unarchiver.adjustPathString(relative, dict);

    if (delegate_) {
        // Glob, regex and index filters take effect only when a delegate is set; the regexes act
        // as alternatives, so one match is enough.
        if (!regexes_.empty()) {
            bool matched = false;
            for (const auto& regex : regexes_)
                matched = matched || regex->matchesString(relative);
            if (!matched) return false;
        }
        // An entry without an index counts as -1, which passes only if -1 was added.
        if (indices_ && !indices_->count(dict.int64ForKey(StoIndex).value_or(-1))) return false;
    }

    // Each folder level is settled once, the first time an entry below it appears.
    RenameNode* node = &renames_;
    std::string base = unpackdestination_;
    for (const std::string& component : StoPathComponents(relative)) {
        auto found = node->children.find(component);
        if (found != node->children.end()) {
            // A node without a path was declined earlier, so every entry below it is skipped too.
            if (!found->second->path) return false;
            base = *found->second->path;
            node = found->second.get();
            continue;
        }
        auto child = std::make_unique<RenameNode>();
        // Each new component's path is checked once and stored, so later entries under it follow
        // the same rename: with rename_ on and "Docs" taken, "Docs/a.txt" and "Docs/b.txt" both
        // land in "Docs-1".
        child->path = checkPath(StoJoinPath(base, component), &dict, false);
        RenameNode* next = child.get();
        node->children.emplace(component, std::move(child));
        if (!next->path) return false;
        base = *next->path;
        node = next;
    }
    // A name without components leaves the path at the unpack folder; the driver refuses to write there.
    path = base;
    // The delegate gets the last say and may change path, which is passed by reference.
    return delegate_ ? delegate_->simpleUnarchiverShouldExtractEntryWithDictionary(*this, dict, path) : true;
}

std::optional<std::string> StoSimpleUnarchiver::checkPath(
    const std::string& path, const StoDict* dict, bool deferred)
{
    // Order of precedence: overwriting or a free path wins, then the resource-fork exceptions,
    // then skipping, then automatic renaming, and only then the delegate; without a delegate a
    // collision skips the item.
    if (overwrite_ || !exists(path)) return path;
    if (dict) {
        int style = unarchiver_->macResourceForkStyle();
        bool fork = dict->boolForKey(StoIsResourceFork);
        // Resource-fork style 1: a data file may go onto a path where a fork was already written
        // in this run.
        if (style == 1 && !fork && resourceforks_.count(path)) return path;
        if (style == 1 && fork) {
            char probe;
            // For a fork, a zero result from the size-only lgetxattr probe on the existing file
            // lets the fork go to that path.
            if (::lgetxattr(path.c_str(), "user.com.apple.ResourceFork", &probe, 0) == 0) return path;
        }
        // Style 4: the data file may go beside an already written fork named "%" plus its name,
        // such as "%Read Me" for "Read Me".
        if (style == 4 && !fork
            && resourceforks_.count(
                StoJoinPath(StoParentPath(path), std::string("%") + StoLastPathComponent(path))))
            return path;
    }
    if (skip_) return std::nullopt;
    std::string unique = _findUniquePathForOriginalPath(path);
    if (rename_) return unique;
    if (!delegate_) return std::nullopt;
    // Only moves of extracted items ask with deferred set and get the deferred question; other
    // callers pass their entry dictionary, or an empty one when they have none.
    if (deferred)
        return delegate_->simpleUnarchiverDeferredReplacementPathForOriginalPath(*this, path, unique);
    return delegate_->simpleUnarchiverReplacementPathForEntryWithDictionary(
        *this, dict ? *dict : StoDict(), path, unique);
}

std::string StoSimpleUnarchiver::_findUniquePathForOriginalPath(
    const std::string& path, const std::set<std::string>* reserved)
{
    std::string name = StoLastPathComponent(path);
    size_t dot = name.rfind('.');
    // Example: "out/Photo.jpg" tries "out/Photo-1.jpg", then "-2" and so on; "out/.profile" and
    // "out/Photos" get the number at the end, as in "out/.profile-1".
    std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
    std::string stem = path.substr(0, path.size() - extension.size());
    auto free = [&](const std::string& candidate) {
        // A path in reserved counts as taken even when nothing exists there yet.
        return !exists(candidate) && (!reserved || !reserved->count(candidate));
    };
    if (free(path)) return path;
    // The loop ends only when a free name turns up.
    for (int n = 1;; n++) {
        std::string candidate = stem + "-" + std::to_string(n) + extension;
        if (free(candidate)) return candidate;
    }
}

bool StoSimpleUnarchiver::recursivelyMoveItem(
    const std::string& source, const std::string& target, bool overwrite)
{
    std::string destination = target;
    if (!overwrite) {
        std::optional<std::string> checked = checkPath(target, nullptr, true);
        // A declined target counts as success: the item is left where it is and the merge goes on.
        if (!checked) return true;
        destination = *checked;
    }
    if (exists(destination)) {
        if (!exists(source)) return false;
        bool sourceDirectory = isDirectory(source), targetDirectory = isDirectory(destination);
        // Two folders merge: each child is moved on its own, and the nested calls settle
        // collisions inside through checkPath.
        if (sourceDirectory && targetDirectory) {
            auto names = StoPlatform::contentsOfDirectoryAtPath(source);
            if (!names) return false;
            for (const std::string& name : *names) {
                if (!recursivelyMoveItem(StoJoinPath(source, name), StoJoinPath(destination, name), false))
                    return false;
            }
            return true;
        }
        // A file and a folder of the same name cannot be merged, so the move fails.
        if (sourceDirectory != targetDirectory) return false;
        // File onto file: the existing file is removed first so the move can take its place.
        StoPlatform::removeItemAtPath(destination);
    }
    return StoPlatform::moveItemAtPath(source, destination);
}

// ---- the drivers' other callbacks ----

void StoSimpleUnarchiver::unarchiverNeedsPassword(StoUnarchiver&)
{
    if (delegate_) delegate_->simpleUnarchiverNeedsPassword(*this);
}

void StoSimpleUnarchiver::unarchiverWillExtractEntryWithDictionary(
    StoUnarchiver& unarchiver, const StoDict& dict, const std::string& path)
{
    int style = unarchiver.macResourceForkStyle();
    // Written fork paths are remembered for checkPath and for the delete-and-create-directory
    // answer.
    if ((style == 1 || style == 4) && dict.boolForKey(StoIsResourceFork)) resourceforks_.insert(path);
    if (delegate_) delegate_->simpleUnarchiverWillExtractEntryWithDictionary(*this, dict, path);
}

void StoSimpleUnarchiver::unarchiverDidExtractEntryWithDictionary(
    StoUnarchiver&, const StoDict& dict, const std::string& path, int error)
{
    // Counts every finished entry, including ones reported with an error.
    numextracted_++;
    if (propagatemetadata_ && metadata_) StoPlatform::writeCloneableMetadata(metadata_, path);
    if (delegate_) delegate_->simpleUnarchiverDidExtractEntryWithDictionary(*this, dict, path, error);
}

bool StoSimpleUnarchiver::unarchiverShouldDeleteFileAndCreateDirectory(
    StoUnarchiver&, const std::string& path)
{
    // Only a path where a resource fork was written may be deleted to make room for a directory.
    return resourceforks_.count(path) > 0;
}

std::optional<std::string> StoSimpleUnarchiver::unarchiverDestinationForLink(
    StoUnarchiver&, const StoString& link, const std::string&)
{
    if (!delegate_) return std::nullopt;
    // Link targets are decoded only with an encoding the delegate chooses; otherwise none is
    // returned.
    std::optional<std::string> encoding = delegate_->simpleUnarchiverEncodingNameForStoString(*this, link);
    if (!encoding) return std::nullopt;
    return link.stringWithEncodingName(*encoding);
}

void StoSimpleUnarchiver::unarchiverExtractionProgressForEntryWithDictionary(
    StoUnarchiver&, const StoDict& dict, double fileFraction, double totalFraction)
{
    if (!delegate_) return;
    // A total of -1, from unknown sizes or a sub-archive, falls back to the fractions the driver
    // reports.
    if (totalsize_ == -1) {
        delegate_->simpleUnarchiverEstimatedExtractionProgressForEntryWithDictionary(
            *this, dict, fileFraction, totalFraction);
        return;
    }
    // Example: a currsize_ of 1000 and a fileFraction of 0.25 report 250 bytes of the entry, and
    // 250 plus the bytes of finished entries overall.
    int64_t fileBytes = static_cast<int64_t>(static_cast<double>(currsize_) * fileFraction);
    delegate_->simpleUnarchiverExtractionProgressForEntryWithDictionary(
        *this, dict, fileBytes, currsize_, fileBytes + totalprogress_, totalsize_);
}

void StoSimpleUnarchiver::unarchiverFindsFileInterestingForReason(StoUnarchiver&, const std::string& reason)
{
    // Reasons from the parser and from the driver are gathered in one list.
    reasonsforinterest_.push_back(reason);
}
