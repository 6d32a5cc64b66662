/*
 * Writes the entries of an archive to disk: the parser calls back once per entry, and each entry
 * passes the delegate's approval, then its parent folders, an optional nested unarchiving, the
 * write itself and its attributes. All disk access goes through the outermost unarchiver's
 * StoDiskWriter, and nested archives are unpacked by sub-unarchivers that inherit this one's
 * settings. Symbolic links whose targets leave their folder, and the attributes of directories,
 * are held back and applied by finishExtractions once parsing ends. extractedfiles_ maps archive
 * paths to written files so that hard links can be made to them.
 */
#include "reader/core/StoUnarchiver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "reader/core/StoAppleDouble.h"
#include "reader/core/StoDiskWriter.h"
#include "reader/core/StoException.h"
#include "reader/core/StoFileHandle.h"
#include "reader/core/StoPathStrings.h"
#include "reader/core/StoPlatform.h"

namespace {

// 0x40000 is 262144 bytes, the most read from an entry's handle in one call.
constexpr int32_t blockSize = 0x40000;
// Forks kept in memory on their way to an extended attribute; larger ones go to a "._" file.
constexpr size_t largestAttributeFork = 64 << 20;
const char* const resourceForkAttribute = "user.com.apple.ResourceFork";

// Puts the prefix before the last component only: "a/b.txt" with "._" gives "a/._b.txt".
std::string prefixedName(const std::string& path, const char* prefix)
{
    return StoJoinPath(StoParentPath(path), prefix + StoLastPathComponent(path));
}

// A target that stays inside the link's own folder can be made at once; anything that climbs
// out or is absolute waits for the end of the extraction.
bool isSafeLinkTarget(const std::string& target)
{
    // Refused: empty and absolute targets, "..", and anything starting "../", ending "/.." or
    // holding "/../"; so "sub/x" is made at once, while "a/../b" waits even though it stays
    // inside.
    if (target.empty() || target[0] == '/') return false;
    if (target == ".." || target.rfind("../", 0) == 0) return false;
    if (target.size() >= 3 && target.compare(target.size() - 3, 3, "/..") == 0) return false;
    return target.find("/../") == std::string::npos;
}

} // namespace

std::unique_ptr<StoUnarchiver> StoUnarchiver::unarchiverForArchiveParser(
    std::shared_ptr<StoArchiveParser> parser)
{
    return std::make_unique<StoUnarchiver>(std::move(parser));
}

std::unique_ptr<StoUnarchiver> StoUnarchiver::unarchiverForPath(const std::string& path, int* error)
{
    std::shared_ptr<StoArchiveParser> parser = StoArchiveParser::archiveParserForPath(path, error);
    if (!parser) return nullptr;
    return unarchiverForArchiveParser(std::move(parser));
}

StoUnarchiver::StoUnarchiver(std::shared_ptr<StoArchiveParser> parser)
    : parser_(std::move(parser))
{
}

StoUnarchiver::~StoUnarchiver() = default;

void StoUnarchiver::setDestination(std::optional<std::string> destination)
{
    destination_ = std::move(destination);
    // Dropping the writer makes the next writer() call build one rooted at the new destination.
    writer_.reset();
}

void StoUnarchiver::setOuterUnarchiver(StoUnarchiver* outer)
{
    outer_ = outer;
    writer_.reset();
}

// Nested extractions write through the outermost writer, whose root is the outermost destination.
StoDiskWriter& StoUnarchiver::writer()
{
    if (outer_) return outer_->writer();
    // Built on first use, rooted at "." when no destination is set.
    if (!writer_) writer_ = std::make_unique<StoDiskWriter>(destination_.value_or("."));
    return *writer_;
}

bool StoUnarchiver::shouldStop()
{
    // Once the delegate asks to stop, the answer sticks and the delegate is not asked again.
    if (shouldstop_) return true;
    if (!delegate_) return false;
    shouldstop_ = delegate_->extractionShouldStopForUnarchiver(*this);
    return shouldstop_;
}

// ---- parser delegate ----

void StoUnarchiver::archiveParserFoundEntryWithDictionary(
    StoArchiveParser&, const std::shared_ptr<StoDict>& dict)
{
    currententry_ = dict;
    // The entry's result is not returned to the parser; it reaches only the delegate's did-extract
    // callback.
    extractEntryWithDictionary(*dict);
    currententry_.reset();
}

void StoUnarchiver::archiveParserNeedsPassword(StoArchiveParser&)
{
    if (delegate_) delegate_->unarchiverNeedsPassword(*this);
}

void StoUnarchiver::archiveParserFindsFileInterestingForReason(StoArchiveParser&, const std::string& reason)
{
    if (delegate_) delegate_->unarchiverFindsFileInterestingForReason(*this, reason);
}

// ---- whole archives ----

int StoUnarchiver::parseAndUnarchive()
{
    StoArchiveParserDelegate* previous = parser_->delegate();
    parser_->setDelegate(this);
    int result = parser_->parseWithoutExceptions();
    parser_->setDelegate(previous);
    // A parse failure or a stop returns before finishExtractions, so deferred links and folder
    // attributes are then not applied.
    if (result != StoNoError) return result;
    if (shouldstop_) return StoBreakError;
    result = finishExtractions();
    // The archive's own checksum is tested only when everything else succeeded.
    if (result == StoNoError) result = parser_->testChecksumWithoutExceptions();
    return result;
}

int StoUnarchiver::finishExtractions()
{
    for (const DeferredLink& link : deferredlinks_) {
        // Links come before folder attributes, so making a link does not change a folder after its
        // attributes are set; the first failure returns at once and leaves both lists as they are.
        if (!writer().createSymbolicLink(link.path, link.target)) return StoLinkError;
        int result
            = writer().updateFileAttributes(link.path, *link.entry, *link.parser, preservepermissions_);
        if (result != StoNoError) return result;
    }
    deferredlinks_.clear();

    auto depthOf = [](const DeferredDirectory& d) {
        auto name = d.entry->pathForKey(StoFileName);
        // An entry without a name counts as depth 0 and so comes last.
        return name ? name->depth() : 0;
    };
    std::stable_sort(deferreddirectories_.begin(), deferreddirectories_.end(),
        [&](const DeferredDirectory& a, const DeferredDirectory& b) {
            int da = depthOf(a), db = depthOf(b);
            // Deepest folders come first, so a parent's attributes are set after everything inside
            // it; at equal depth non-fork entries precede fork ones, and stable_sort keeps archive
            // order otherwise.
            if (da != db) return da > db;
            return !a.entry->boolForKey(StoIsResourceFork) && b.entry->boolForKey(StoIsResourceFork);
        });
    for (const DeferredDirectory& directory : deferreddirectories_) {
        int result = setAttributes(directory.path, *directory.entry, false);
        if (result != StoNoError) return result;
    }
    deferreddirectories_.clear();
    return StoNoError;
}

std::unique_ptr<StoUnarchiver> StoUnarchiver::unarchiverForEntryWithDictionary(
    const StoDict& dict, bool wantChecksum, int* error)
{
    return unarchiverForEntryWithDictionary(dict, nullptr, wantChecksum, error);
}

std::unique_ptr<StoUnarchiver> StoUnarchiver::unarchiverForEntryWithDictionary(
    const StoDict& dict, const StoDict* resourceForkDict, bool wantChecksum, int* error)
{
    std::shared_ptr<StoArchiveParser> parser = StoArchiveParser::archiveParserForEntryWithDictionary(
        dict, resourceForkDict, *parser_, wantChecksum, error);
    if (!parser) return nullptr;
    auto sub = std::make_unique<StoUnarchiver>(std::move(parser));
    // Settings are copied but not the writer or the outer link; depth_ + 1 is what extractEntry
    // checks against maximumNestingDepth.
    sub->delegate_ = delegate_;
    sub->destination_ = destination_;
    sub->forkstyle_ = forkstyle_;
    sub->preservepermissions_ = preservepermissions_;
    sub->updateinterval_ = updateinterval_;
    sub->depth_ = depth_ + 1;
    return sub;
}

// ---- one entry ----

std::string StoUnarchiver::adjustPathString(const std::string& path, const StoDict& dict) const
{
    // Only fork entries are renamed: with "dir/file", style 2 gives "dir/._file", style 3
    // "dir/file.rsrc", style 4 "dir/%file"; other styles keep the data file's path.
    if (!dict.boolForKey(StoIsResourceFork)) return path;
    switch (forkstyle_) {
    case 2:
        return prefixedName(path, "._");
    case 3:
        return path + ".rsrc";
    case 4:
        return prefixedName(path, "%");
    default:
        return path;
    }
}

std::string StoUnarchiver::archivePathKey(const StoPath& path) const
{
    // extractFile and extractHardLink both key extractedfiles_ through this, so a link's target
    // and a written file's name are sanitised alike before they are compared.
    return path.sanitizedPathString();
}

int StoUnarchiver::extractEntryWithDictionary(const StoDict& dict, bool forceDirectories)
{
    return extractEntryWithDictionary(dict, std::nullopt, forceDirectories);
}

int StoUnarchiver::extractEntryWithDictionary(
    const StoDict& dict, const std::optional<std::string>& as, bool forceDirectories)
{
    std::string path;
    if (as) {
        path = *as;
    } else {
        auto name = dict.pathForKey(StoFileName);
        // An entry with no name becomes ".", which extractEntry then treats as the unpack folder.
        std::string relative = name ? name->sanitizedPathString() : std::string(".");
        path = adjustPathString(destination_ ? StoJoinPath(*destination_, relative) : relative, dict);
    }
    return extractEntry(dict, std::move(path), forceDirectories);
}

int StoUnarchiver::extractEntry(const StoDict& dict, std::string path, bool forceDirectories)
{
    // A delegate that declines the entry skips it with no error and no did-extract callback.
    if (delegate_ && !delegate_->unarchiverShouldExtractEntryWithDictionary(*this, dict, path))
        return StoNoError;
    // A name with no components ("", ".", "/") lands on the folder being unpacked into. That
    // folder is the caller's: a directory there is nothing to do, anything else is refused.
    bool unpackFolder = isUnpackFolder(path);
    if (unpackFolder && dict.boolForKey(StoIsDirectory)) return StoNoError;
    if (delegate_) delegate_->unarchiverWillExtractEntryWithDictionary(*this, dict, path);
    // Starting from StoFileDirectoryError is what refuses a non-directory aimed at the unpack
    // folder: for it the parent step is skipped and nothing below runs.
    int result = StoFileDirectoryError;
    try {
        if (!unpackFolder) result = ensureDirectoryExists(StoParentPath(path));
        bool handled = false;
        // An archive entry is unpacked only with a delegate that agrees and below
        // maximumNestingDepth; otherwise it is written out as its bytes.
        if (result == StoNoError && dict.boolForKey(StoIsArchive) && delegate_ && depth_ < maximumNestingDepth
            && delegate_->unarchiverShouldExtractArchiveEntryWithDictionary(
                *this, dict, StoParentPath(path))) {
            result = extractArchive(dict, path);
            // An archive nothing recognises is written as a plain file.
            handled = result != StoSubArchiveError;
            if (!handled) result = StoNoError;
        }
        if (result == StoNoError && !handled) {
            result = writeEntry(dict, path);
            // With forceDirectories false a directory's attributes wait for finishExtractions;
            // true applies them now.
            if (result == StoNoError) result = setAttributes(path, dict, !forceDirectories);
        }
    } catch (...) {
        // Any exception becomes an error code, so the delegate's did-extract callback still runs.
        result = StoException::parseException(std::current_exception());
    }
    if (delegate_) delegate_->unarchiverDidExtractEntryWithDictionary(*this, dict, path, result);
    return result;
}

// This extraction's own folder or the outermost one's, however the path spells it.
bool StoUnarchiver::isUnpackFolder(const std::string& path)
{
    // Compared as path component lists, not as raw strings.
    if (writer().isRoot(path)) return true;
    if (!destination_) return false;
    std::optional<std::string> own = writer().relativePath(*destination_),
                               relative = writer().relativePath(path);
    return own && relative && StoPathComponents(*own) == StoPathComponents(*relative);
}

int StoUnarchiver::writeEntry(const StoDict& dict, const std::string& path)
{
    bool directory = dict.boolForKey(StoIsDirectory);
    if (dict.boolForKey(StoIsResourceFork)) {
        switch (forkstyle_) {
        // Style 0 drops forks, style 1 drops only directory forks, styles 2 and 3 always write an
        // AppleDouble file, and an unknown style is refused.
        case 0:
            return StoNoError;
        case 1:
            return directory ? StoNoError : extractAppleDouble(dict, path);
        case 2:
        case 3:
            return extractAppleDouble(dict, path);
        case 4: {
            std::string name = StoLastPathComponent(path);
            // The data file's name drops the leading "%" that adjustPathString added: "%a" gives
            // "a", while a one-character name is kept as it is.
            std::string dataPath = StoJoinPath(StoParentPath(path), name.size() > 1 ? name.substr(1) : name);
            // The fork of "." would put its data file on the folder itself.
            if (!directory && !isUnpackFolder(dataPath)
                && writer().kindAt(dataPath) == StoDiskWriter::Kind::None) {
                int result = writePlaceholder(dataPath);
                if (result == StoNoError) result = setAttributes(dataPath, dict, false);
                if (result != StoNoError) return result;
            }
            return extractAppleDouble(dict, path);
        }
        default:
            return StoIllegalParametersError;
        }
    }
    if (directory) return ensureDirectoryExists(path);
    // The hard-link flag is tested before the link flag, so an entry carrying both becomes a hard
    // link.
    if (dict.boolForKey(StoIsHardLink)) return extractHardLink(dict, path);
    if (dict.boolForKey(StoIsLink)) return extractLink(dict, path);
    return extractFile(dict, path);
}

int StoUnarchiver::extractFile(const StoDict& dict, const std::string& path)
{
    int fd = writer().createFile(path);
    if (fd < 0) return StoOpenFileError;
    StoFileHandle output(fd, true, path, true);
    int result = runExtractorWithDictionary(dict, output);
    try {
        // A failed close returns StoOpenFileError whatever the extractor reported, and the file is
        // then not recorded.
        output.close();
    } catch (...) {
        return StoOpenFileError;
    }
    if (result == StoNoError) {
        // Only files written without error are recorded, so no hard link is made to a partly
        // written file.
        if (auto name = dict.pathForKey(StoFileName)) extractedfiles_[archivePathKey(*name)] = path;
    }
    return result;
}

// A resource fork: in fork style 1 as the data file's extended attribute where the file system
// takes it, else (and in styles 2 to 4) as an AppleDouble file, so that no fork is lost.
int StoUnarchiver::extractAppleDouble(const StoDict& dict, const std::string& path)
{
    std::string target = path;
    auto attributes = parser_->extendedAttributesForDictionary(dict);
    StoExtendedAttributeDictionary xattrs;
    // Only attribute values holding StoData go into the AppleDouble header; others are dropped.
    if (attributes) {
        for (const auto& [name, value] : *attributes)
            if (const StoData* bytes = value.getIf<StoData>()) xattrs[name.string()] = *bytes;
    }

    if (forkstyle_ == 1) {
        // The fork may come before its file: the file is made empty now and written over later.
        if (writer().kindAt(path) == StoDiskWriter::Kind::None) {
            int result = writePlaceholder(path);
            if (result != StoNoError) return result;
        }
        uint64_t size = dict.uint64ForKey(StoFileSize).value_or(0);
        if (size == 0) return StoNoError; // nothing but attributes, which go on the file itself
        // The fork goes into an attribute only when it is at most 64 MiB and the path is of
        // Kind::Other; otherwise it goes to the "._" file.
        if (size <= largestAttributeFork && writer().kindAt(path) == StoDiskWriter::Kind::Other) {
            std::vector<uint8_t> fork;
            int result = runExtractorWithDictionary(dict, [&](const uint8_t* bytes, int32_t length) {
                // StoNotSupportedError stops the extractor as soon as the fork outgrows the limit;
                // that code alone falls through to the "._" file, and any other error ends the
                // entry.
                if (fork.size() + length > largestAttributeFork)
                    return static_cast<int>(StoNotSupportedError);
                fork.insert(fork.end(), bytes, bytes + length);
                return static_cast<int>(StoNoError);
            });
            if (result != StoNoError && result != StoNotSupportedError) return result;
            // A refused attribute write also falls through to the "._" file, so the fork is still
            // kept.
            if (result == StoNoError && writer().setExtendedAttribute(path, resourceForkAttribute, fork))
                return StoNoError;
        }
        target = prefixedName(path, "._");
    }

    int fd = writer().createFile(target);
    if (fd < 0) return StoOpenFileError;
    StoFileHandle output(fd, true, target, true);
    try {
        uint64_t size = dict.uint64ForKey(StoFileSize).value_or(0);
        StoAppleDouble::writeAppleDoubleHeaderToHandle(
            output, static_cast<uint32_t>(size), xattrs.empty() ? nullptr : &xattrs);
        // A fork of size 0 gets the header alone and no entry handle is opened.
        int result = size ? runExtractorWithDictionary(dict, output) : StoNoError;
        output.close();
        return result;
    } catch (...) {
        return StoException::parseException(std::current_exception());
    }
}

// Replaces a file or link only: a directory in the way fails this entry and keeps what it holds.
int StoUnarchiver::writePlaceholder(const std::string& path)
{
    int fd = writer().createFile(path);
    // errno is read straight after createFile: EISDIR means a directory stands there and it is
    // never removed; anything else is removed once and creation retried.
    if (fd < 0 && errno != EISDIR && writer().removeFile(path)) fd = writer().createFile(path);
    if (fd < 0) return StoOpenFileError;
    ::close(fd);
    return StoNoError;
}

int StoUnarchiver::extractLink(const StoDict& dict, const std::string& path)
{
    int error = StoNoError;
    StoStringRef destination = parser_->linkDestinationForDictionary(dict, &error);
    if (!destination) return error;
    // Without a delegate, or when the delegate gives no target, the link is skipped with no error.
    if (!delegate_) return StoNoError;
    std::optional<std::string> target = delegate_->unarchiverDestinationForLink(*this, *destination, path);
    if (!target) return StoNoError;
    // A file written earlier under this name is about to give way to the link: no hard link
    // may be made to it any more.
    if (auto name = dict.pathForKey(StoFileName)) extractedfiles_.erase(archivePathKey(*name));
    if (isSafeLinkTarget(*target))
        return writer().createSymbolicLink(path, *target) ? StoNoError : StoLinkError;

    // An unsafe target gets an empty file at the link's path now, and finishExtractions makes the
    // link after all entries, using the copied entry and parser for its attributes.
    int result = writePlaceholder(path);
    if (result != StoNoError) return result;
    // Deferred links go to the outermost unarchiver's list, so links from nested archives also
    // wait for the whole extraction to end.
    outermost().deferredlinks_.push_back({path, *target, std::make_shared<StoDict>(dict), parser_});
    return StoNoError;
}

// A hard link points at a file this extraction already wrote, found by its archive path;
// anything else (a target outside, or not extracted) is refused, never turned into a symbolic link.
int StoUnarchiver::extractHardLink(const StoDict& dict, const std::string& path)
{
    auto destination = dict.StoStringForKey(StoLinkDestination);
    if (!destination) return StoLinkError;
    auto targetPath = StoPath::separatedPathWithString(destination->string());
    auto found = extractedfiles_.find(archivePathKey(*targetPath));
    // A target not written by this unarchiver, or one that is the link's own path, is refused.
    if (found == extractedfiles_.end() || found->second == path) return StoLinkError;
    if (!writer().createHardLink(path, found->second)) return StoLinkError;
    // The new link is recorded under its own name, so later hard links may point at it in turn.
    if (auto name = dict.pathForKey(StoFileName)) extractedfiles_[archivePathKey(*name)] = path;
    return StoNoError;
}

int StoUnarchiver::extractArchive(const StoDict& dict, const std::string& path)
{
    // An archive that holds nothing but itself would unpack forever.
    auto name = dict.pathForKey(StoFileName);
    // A matching last component and handle size count as the archive itself; StoSubArchiveError
    // then makes extractEntry write it as a plain file.
    if (name && name->lastPathComponent() == parser_->name()
        && dict.int64ForKey(StoFileSize) == parser_->handle()->fileSize())
        return StoSubArchiveError;

    int error = StoNoError;
    std::unique_ptr<StoUnarchiver> sub = unarchiverForEntryWithDictionary(dict, true, &error);
    // When no parser accepts the entry and no error was set, StoSubArchiveError again turns it
    // into a plain file.
    if (!sub) return error != StoNoError ? error : StoSubArchiveError;
    // Written while this archive is still being written: its links wait for the outermost end.
    sub->setOuterUnarchiver(this);
    std::string parent = StoParentPath(path);
    // The nested archive unpacks into the entry's parent folder, or "." for an entry at the top.
    sub->setDestination(parent.empty() ? std::string(".") : parent);
    // delegate_ is not null here, because extractEntry calls this only with a delegate.
    delegate_->unarchiverWillExtractArchiveEntryWithDictionary(*this, dict, *sub, path);
    int result = sub->parseAndUnarchive();
    delegate_->unarchiverDidExtractArchiveEntryWithDictionary(*this, dict, *sub, path, result);
    return result;
}

int StoUnarchiver::ensureDirectoryExists(const std::string& path)
{
    // An empty path is the parent of a bare name and needs no folder.
    if (path.empty()) return StoNoError;
    StoDiskWriter::Kind kind = writer().kindAt(path);
    if (kind == StoDiskWriter::Kind::Directory) return StoNoError;
    if (kind != StoDiskWriter::Kind::None) {
        // A file or link in the way is never followed; it is replaced only when the delegate agrees.
        if (!delegate_ || !delegate_->unarchiverShouldDeleteFileAndCreateDirectory(*this, path)
            || !writer().removeFile(path))
            return StoMakeDirectoryError;
    } else {
        // Missing parents are made first, recursively, and the delegate is asked about each new
        // folder as the recursion returns.
        int result = ensureDirectoryExists(StoParentPath(path));
        if (result != StoNoError) return result;
        if (delegate_ && !delegate_->unarchiverShouldCreateDirectory(*this, path))
            return StoMakeDirectoryError;
    }
    if (writer().makeDirectory(path)) return StoNoError;
    // A failed makeDirectory still counts as success when a directory stands at the path
    // afterwards.
    return writer().kindAt(path) == StoDiskWriter::Kind::Directory ? StoNoError : StoMakeDirectoryError;
}

int StoUnarchiver::setAttributes(const std::string& path, const StoDict& dict, bool deferDirectories)
{
    // Deferral keeps later writes inside a folder from disturbing its restored attributes until
    // finishExtractions applies them.
    if (deferDirectories && dict.boolForKey(StoIsDirectory)) {
        deferreddirectories_.push_back({path, std::make_shared<StoDict>(dict)});
        return StoNoError;
    }
    return writer().updateFileAttributes(path, dict, *parser_, preservepermissions_);
}

// ---- the extractor ----

void StoUnarchiver::reportProgress(const StoDict& dict, double fileFraction)
{
    if (!delegate_) return;
    // The overall fraction is the archive handle's own estimate, 0 when the parser has no handle.
    double total = parser_->handle() ? parser_->handle()->estimatedProgress() : 0;
    delegate_->unarchiverExtractionProgressForEntryWithDictionary(*this, dict, fileFraction, total);
}

int StoUnarchiver::runExtractorWithDictionary(const StoDict& dict, StoHandle& output)
{
    return runExtractorWithDictionary(dict, [&](const uint8_t* bytes, int32_t length) {
        try {
            output.writeBytes(length, bytes);
        } catch (...) {
            // Write failures become StoOutputError, which stops the extractor loop like any other
            // nonzero result.
            return static_cast<int>(StoOutputError);
        }
        return static_cast<int>(StoNoError);
    });
}

int StoUnarchiver::runExtractorWithDictionary(
    const StoDict& dict, const std::function<int(const uint8_t*, int32_t)>& output)
{
    try {
        reportProgress(dict, 0);
        std::optional<int64_t> size = dict.int64ForKey(StoFileSize);
        // A declared size of 0 calls output once with no bytes and opens no handle.
        if (size && *size == 0) return output(nullptr, 0);

        std::shared_ptr<StoHandle> handle = parser_->handleForEntryWithDictionary(dict, true);
        if (!handle) return StoNotSupportedError;
        // The buffer lives on the unarchiver, grows once to blockSize and is reused for every
        // entry.
        if (buffer_.size() < static_cast<size_t>(blockSize)) buffer_.resize(blockSize);

        int64_t done = 0;
        double lastReport = -1;
        for (;;) {
            // Stop is checked before each block, so a stop takes effect within one block.
            if (shouldStop()) return StoBreakError;
            int32_t got = handle->readAtMost(blockSize, buffer_.data());
            if (got <= 0) break;
            int result = output(buffer_.data(), got);
            if (result != StoNoError) return result;
            done += got;
            double now = StoPlatform::currentTimeInSeconds();
            // Progress is reported for the first block and then at most once per updateinterval_
            // seconds.
            if (lastReport < 0 || now - lastReport > updateinterval_) {
                lastReport = now;
                double fraction
                    = size && *size > 0 ? static_cast<double>(done) / *size : handle->estimatedProgress();
                reportProgress(dict, fraction);
            }
        }
        // A corrupted flag fails the entry even when every byte came through.
        if (dict.boolForKey(StoIsCorrupted)) return StoDecrunchError;
        // A checking handle decides alone; only without a checksum must the byte count match the
        // declared size.
        if (handle->hasChecksum()) {
            if (!handle->isChecksumCorrect()) return StoChecksumError;
        } else if (size && done != *size) {
            return StoDecrunchError;
        }
        reportProgress(dict, 1.0);
        return StoNoError;
    } catch (...) {
        return StoException::parseException(std::current_exception());
    }
}
