/*
 * Presents an archive as numbered entries, each pairing the data-fork and resource-fork
 * dictionaries a parser reports under one name, and extracts them through an extraction driver
 * (StoUnarchiver). Parsing fills the entry vectors through parser callbacks. Queries read names,
 * sizes and flags from those dictionaries. Extraction makes parent directories, settles collisions
 * through the delegate, then hands each fork's dictionary to the driver. Nested archives open
 * either lazily from an entry's handle or as an immediate extraction that writes each entry as
 * soon as the parser finds it, with the nested archive using its parent as delegate. lasterror_
 * carries the latest failure code between these steps, and delegate actions (retry, skip, rename,
 * abort) steer each retry loop.
 */
#include "reader/core/StoArchive.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "reader/core/StoException.h"
#include "reader/core/StoMemoryHandle.h"
#include "reader/core/StoPathStrings.h"

namespace {

// Strips trailing slashes from root, then accepts path if it equals root or continues it past a
// slash. Example: root "/a/b/" becomes "/a/b", so "/a/b/c" is inside but "/a/bc" is not; root "/"
// accepts any absolute path.
bool isAtOrBelow(const std::string& path, std::string root)
{
    // The size check keeps a lone "/" from being stripped to an empty string.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (path == root) return true;
    std::string prefix = root == "/" ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// An entry marked as an archive that turned out not to be one is written as a plain file.
bool isNotAnArchive(int error)
{
    return error == StoDataFormatError || error == StoSubArchiveError;
}

// Only upward overflow is caught. Example: INT64_MAX - 5 plus 10 gives INT64_MAX instead of
// wrapping negative.
int64_t saturatingAdd(int64_t a, int64_t b)
{
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    return a + b;
}

// The fraction is clamped to 0..1, so 1.7 of 1000 gives 1000 and 0.25 gives 250. A product at or
// above 9.2e18, just under INT64_MAX, returns size itself so the cast cannot go out of range.
int64_t scaled(int64_t size, double fraction)
{
    double value = static_cast<double>(size) * std::clamp(fraction, 0.0, 1.0);
    return value >= 9.2e18 ? size : static_cast<int64_t>(value);
}

// The whole stream of a fork, with its checksum verified.
StoData checkedContents(StoArchiveParser& parser, const StoDict& dict)
{
    // A null handle raises a decrunch exception. The checksum is checked only after the whole
    // stream is read, and a handle without a checksum passes unchecked.
    std::shared_ptr<StoHandle> handle = parser.handleForEntryWithDictionary(dict, true);
    if (!handle) StoException::raiseDecrunchException();
    StoData data = handle->remainingFileContents();
    if (handle->hasChecksum() && !handle->isChecksumCorrect()) StoException::raiseChecksumException();
    return data;
}

} // namespace

// ---- StoArchiveDelegate defaults ----

StoStringEncoding StoArchiveDelegate::archiveEncodingForData(
    StoArchive& archive, const StoData& data, StoStringEncoding guess, float confidence)
{
    // The default hands the raw name bytes to the C-string variant, so a delegate that overrides
    // only archiveEncodingForName is still asked.
    std::string name(data.view());
    return archiveEncodingForName(archive, name.c_str(), guess, confidence);
}

// Same routing as above, to the byte-string variant of the name-decoding failure callback.
int StoArchiveDelegate::archiveNameDecodingDidFailForEntry(StoArchive& archive, int n, const StoData& data)
{
    std::string bytes(data.view());
    return archiveNameDecodingDidFailForEntryBytes(archive, n, bytes.c_str());
}

// ---- creating ----

StoArchive::~StoArchive()
{
    // Clears the parser's delegate only if it still points here, so a parser that outlives this
    // archive cannot call back into a destroyed object.
    if (parser_ && parser_->delegate() == static_cast<StoArchiveParserDelegate*>(this))
        parser_->setDelegate(nullptr);
}

// Same as initWithFile with the header's default delegate and error arguments.
std::shared_ptr<StoArchive> StoArchive::archiveForFile(const std::string& path)
{
    return initWithFile(path);
}

// Unwraps single-entry containers. While an archive has exactly one entry that opens as an
// archive, descend into it. Example: an outer archive holding one archive of five entries returns
// the inner one. The first entry that fails to open, or the nesting-depth limit, ends the loop
// with the last archive that opened.
std::shared_ptr<StoArchive> StoArchive::recursiveArchiveForFile(const std::string& path)
{
    std::shared_ptr<StoArchive> archive = initWithFile(path);
    while (archive && archive->numberOfEntries() == 1) {
        std::shared_ptr<StoArchive> inner = initWithArchive(archive, 0);
        if (!inner) break;
        archive = std::move(inner);
    }
    return archive;
}

// Only the given path is returned; no further volumes are looked for here.
std::vector<std::string> StoArchive::volumesForFile(const std::string& path)
{
    return {path};
}

std::shared_ptr<StoArchive> StoArchive::initWithFile(
    const std::string& path, StoArchiveDelegate* delegate, int* error)
{
    auto archive = std::make_shared<StoArchive>();
    archive->delegate_ = delegate;
    int code = StoNoError;
    // code keeps the parser's failure reason so openWithParser can report it.
    std::shared_ptr<StoArchiveParser> parser = StoArchiveParser::archiveParserForPath(path, &code);
    return openWithParser(std::move(archive), std::move(parser), code, error);
}

std::shared_ptr<StoArchive> StoArchive::initWithData(
    const StoData& data, StoArchiveDelegate* delegate, int* error)
{
    auto archive = std::make_shared<StoArchive>();
    archive->delegate_ = delegate;
    int code = StoNoError;
    // The data is read through an in-memory handle, and no file name is passed.
    std::shared_ptr<StoArchiveParser> parser = StoArchiveParser::archiveParserForHandle(
        StoMemoryHandle::memoryHandleForReadingData(data), "", &code);
    return openWithParser(std::move(archive), std::move(parser), code, error);
}

// Opens entry n as a nested archive read on demand. Depth is checked first, and too deep reports
// StoDataFormatError. The entry name goes to the parser. The child holds its parent by shared
// pointer, which keeps the parent and its parser alive while the child reads from the entry's
// handle.
std::shared_ptr<StoArchive> StoArchive::initWithArchive(
    const std::shared_ptr<StoArchive>& parent, int n, StoArchiveDelegate* delegate, int* error)
{
    if (error) *error = StoNoError;
    if (!parent || parent->depth_ >= StoUnarchiver::maximumNestingDepth) {
        if (error) *error = StoDataFormatError;
        return nullptr;
    }
    int code = StoNoError;
    std::shared_ptr<StoHandle> handle = parent->handleForEntry(n, &code);
    if (!handle) {
        if (error) *error = code;
        return nullptr;
    }
    std::shared_ptr<StoArchiveParser> parser
        = StoArchiveParser::archiveParserForHandle(handle, parent->nameOfEntry(n).value_or(""), &code);
    auto archive = std::make_shared<StoArchive>();
    archive->delegate_ = delegate;
    archive->parentarchive_ = parent;
    archive->depth_ = parent->depth_ + 1;
    return openWithParser(std::move(archive), std::move(parser), code, error);
}

// Parses entry n as a nested archive while writing each of its entries below immediateExtractionTo
// as the parser reports it. A child driver comes from the parent's driver, and the child archive
// takes the driver's parser. A null result means it never opened. An archive that opened is
// returned even when its extraction failed, so immediateExtractionFailed must be checked.
std::shared_ptr<StoArchive> StoArchive::initWithArchive(const std::shared_ptr<StoArchive>& parent, int n,
    const std::string& immediateExtractionTo, bool subArchives, int* error)
{
    if (error) *error = StoNoError;
    // dataSide is null for an invalid index or a resource-only entry.
    const StoDict* dict = parent ? parent->dataSide(n) : nullptr;
    // Too deep, the entry is written as a plain file, as the extraction driver does.
    if (!dict || !parent->unarchiver_ || parent->depth_ >= StoUnarchiver::maximumNestingDepth) {
        if (error) *error = StoSubArchiveError;
        return nullptr;
    }
    // A driver nested in the parent's: links that climb out wait for the outermost extraction.
    int code = StoNoError;
    std::unique_ptr<StoUnarchiver> driver
        = parent->unarchiver_->unarchiverForEntryWithDictionary(*dict, true, &code);
    if (!driver) {
        // A driver that fails without a code is reported as StoSubArchiveError, which extraction
        // treats as not an archive.
        if (error) *error = code != StoNoError ? code : StoSubArchiveError;
        return nullptr;
    }
    driver->setOuterUnarchiver(parent->unarchiver_.get());
    // The parent's destination is widened first, so files the child writes fall under it.
    parent->coverDestination(immediateExtractionTo);

    auto archive = std::make_shared<StoArchive>();
    archive->parentarchive_ = parent;
    archive->depth_ = parent->depth_ + 1;
    // The parent is the child's delegate, so the child's questions pass through the forwarding
    // methods below to the user's delegate.
    archive->delegate_ = parent.get();
    archive->immediatedestination_ = immediateExtractionTo;
    archive->immediatesubarchives_ = subArchives;
    // Used as the progress total when no extractEntries total is running.
    archive->immediatesize_ = parent->representativeSizeOfEntry(n);
    // With unarchiver_ already set, parse() keeps this driver instead of building a new one.
    archive->parser_ = driver->archiveParser();
    archive->unarchiver_ = std::move(driver);

    int parsed = archive->parse(error);
    if (!archive->opened()) return nullptr;
    // Runs only after the parse has opened the archive, so checksum and directory steps see every
    // entry the parser gave.
    archive->finishImmediateExtraction(parsed, error);
    return archive;
}

// Whether a failed parse still yields an archive is decided by opened(), not by the parse code.
std::shared_ptr<StoArchive> StoArchive::openWithParser(
    std::shared_ptr<StoArchive> archive, std::shared_ptr<StoArchiveParser> parser, int error, int* errorOut)
{
    if (errorOut) *errorOut = StoNoError;
    if (!parser) {
        // A file that cannot be opened keeps its own code.
        if (errorOut) *errorOut = error != StoNoError ? error : StoDataFormatError;
        return nullptr;
    }
    archive->parser_ = std::move(parser);
    archive->parse(errorOut);
    return archive->opened() ? archive : nullptr;
}

// Creates a driver from the parser when none exists, makes this archive the delegate of both, and
// parses. namedict_ lives only during the parse, so forks are paired by name only while entries
// arrive.
int StoArchive::parse(int* error)
{
    if (!unarchiver_) unarchiver_ = StoUnarchiver::unarchiverForArchiveParser(parser_);
    unarchiver_->setDelegate(this);
    parser_->setDelegate(this);
    namedict_.emplace();
    int code = parser_->parseWithoutExceptions();
    namedict_.reset();
    // The stop that a failed immediate extraction asked for keeps the failure's own code.
    bool ownStop = code == StoBreakError && immediatefailed_ && lasterror_ != StoNoError;
    if (code != StoNoError && !ownStop) lasterror_ = code;
    if (error && code != StoNoError) *error = code;
    if (error && immediatefailed_) *error = lasterror_;
    return code;
}

// The archive checksum is tested only when every entry so far succeeded. Deferred directory
// attributes are applied in every case. Clearing the destination stops later callbacks from
// extracting.
void StoArchive::finishImmediateExtraction(int parsed, int* error)
{
    // Entries lost to damage make the extraction incomplete, not successful.
    if (!immediatefailed_ && parsed != StoNoError) immediatefailed_ = true;
    if (!immediatefailed_) {
        int code = parser_->testChecksumWithoutExceptions();
        if (code != StoNoError) {
            lasterror_ = code;
            immediatefailed_ = true;
        }
    }
    if (!updateAttributesForDeferredDirectories()) immediatefailed_ = true;
    immediatedestination_.reset();
    if (error && immediatefailed_) *error = lasterror_;
}

// ---- pairing forks into numbered entries ----

void StoArchive::archiveParserFoundEntryWithDictionary(
    StoArchiveParser&, const std::shared_ptr<StoDict>& dict)
{
    // After an immediate-extraction failure, further entries are neither numbered nor written.
    // Example: data "a" becomes entry 0 with no resource fork. Resource "a" fills entry 0's empty
    // slot and only that fork is written. A second data "a" finds the slot taken, so it becomes
    // entry 1.
    if (immediatefailed_) return;
    bool rsrc = dict->boolForKey(StoIsResourceFork);
    StoPathRef name = dict->pathForKey(StoFileName);
    int number = -1;
    // These flags tell extractImmediately which fork just arrived, so a fork already written is
    // not written again.
    bool dataFork = true, resourceFork = true;
    if (name && namedict_) {
        auto found = namedict_->find(name);
        if (found != namedict_->end()) {
            int k = found->second;
            if (rsrc && !resourceentries_[k]) {
                resourceentries_[k] = dict;
                number = k;
                dataFork = false;
            } else if (!rsrc && !dataentries_[k]) {
                dataentries_[k] = dict;
                number = k;
                resourceFork = false;
            }
        }
    }
    if (number < 0) {
        number = numberOfEntries();
        dataentries_.push_back(rsrc ? nullptr : dict);
        resourceentries_.push_back(rsrc ? dict : nullptr);
        // The name now maps to the newest entry, so a later fork of the other kind pairs with it.
        if (name && namedict_) (*namedict_)[name] = number;
    }
    if (immediatedestination_) extractImmediately(number, dataFork, resourceFork);
}

// Writes entry n as soon as it is found. An archive entry is first opened and extracted as a
// nested archive, and it falls back to a plain file only on a not-an-archive code. On success,
// lasterror_ returns to its old value, so a skipped failure or a fallback code does not linger.
void StoArchive::extractImmediately(int n, bool dataFork, bool resourceFork)
{
    const std::string destination = *immediatedestination_;
    int previous = lasterror_;
    // Only a newly arrived data fork is tried as a nested archive. A resource fork alone goes
    // straight to extractEntry.
    if (dataFork && immediatesubarchives_ && entryIsArchive(n)) {
        if (extractArchiveEntryCatching(n, destination)) return;
        if (!isNotAnArchive(lasterror_)) {
            immediatefailed_ = true;
            return;
        }
    }
    if (!extractEntry(n, destination, true, dataFork, resourceFork)) {
        immediatefailed_ = true;
        return;
    }
    lasterror_ = previous;
}

void StoArchive::archiveParserNeedsPassword(StoArchiveParser&)
{
    if (delegate_) delegate_->archiveNeedsPassword(*this);
}

// ---- archive-wide queries ----

std::string StoArchive::filename() const
{
    return parser_ ? parser_->filename() : std::string();
}

std::vector<std::string> StoArchive::allFilenames() const
{
    return parser_ ? parser_->allFilenames() : std::vector<std::string>();
}

bool StoArchive::isEncrypted() const
{
    return parser_ && parser_->isEncrypted();
}

std::string StoArchive::password()
{
    return parser_ ? parser_->password() : std::string();
}

void StoArchive::setPassword(std::optional<std::string> password)
{
    if (parser_) parser_->setPassword(std::move(password));
}

std::string StoArchive::formatName() const
{
    std::string name = parser_ ? parser_->formatName() : std::string();
    // Each enclosing archive adds " in " and its own name, giving "X in Y in Z" for two levels of
    // nesting.
    if (parentarchive_) return name + " in " + parentarchive_->formatName();
    return name;
}

bool StoArchive::isSolid() const
{
    return parser_ && parser_->properties().boolForKey(StoIsSolid);
}

bool StoArchive::isCorrupted() const
{
    return parser_ && parser_->properties().boolForKey(StoIsCorrupted);
}

StoStringRef StoArchive::comment() const
{
    return parser_ ? parser_->properties().StoStringForKey(StoComment) : nullptr;
}

// Takes the first path component of entry 0 (or entry 0 itself if it is a directory with no slash)
// and requires every other entry to sit under it. Example: "top/a", "top/b/c" and directory "top"
// give "top". "top/a" with "other" gives nullopt, and a lone file "f" gives nullopt.
std::optional<std::string> StoArchive::commonTopDirectory()
{
    if (numberOfEntries() == 0) return std::nullopt;
    std::optional<std::string> first = nameOfEntry(0);
    if (!first) return std::nullopt;
    std::string candidate;
    size_t slash = first->find('/');
    if (slash != std::string::npos)
        candidate = first->substr(0, slash);
    else if (entryIsDirectory(0))
        candidate = *first;
    else
        return std::nullopt;

    std::string prefix = candidate + "/";
    for (int i = 1; i < numberOfEntries(); i++) {
        std::optional<std::string> name = nameOfEntry(i);
        if (!name) return std::nullopt;
        // The top directory's own entry may come after its contents.
        if (*name == candidate && entryIsDirectory(i)) continue;
        if (name->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    }
    return candidate;
}

StoStringEncoding StoArchive::nameEncoding() const
{
    return parser_ ? parser_->stringSource()->encoding() : StoInvalidStringEncoding;
}

void StoArchive::setNameEncoding(StoStringEncoding encoding)
{
    if (parser_) parser_->stringSource()->setFixedEncoding(encoding);
}

std::optional<std::string> StoArchive::describeError(int error) const
{
    return StoException::describeStoError(error);
}

std::string StoArchive::description() const
{
    return "StoArchive: " + filename() + " (" + formatName() + ", " + std::to_string(numberOfEntries())
        + " entries)";
}

// ---- per-entry queries ----

const StoDict* StoArchive::dataSide(int n) const
{
    // The pointer stays valid while the vector holds the entry's shared pointer. Growing the
    // vector moves the shared pointers, not the dictionaries.
    return isValidEntry(n) ? dataentries_[n].get() : nullptr;
}

const StoDict* StoArchive::resourceSide(int n) const
{
    return isValidEntry(n) ? resourceentries_[n].get() : nullptr;
}

std::shared_ptr<const StoDict> StoArchive::dataForkParserDictionaryForEntry(int n) const
{
    return isValidEntry(n) ? dataentries_[n] : nullptr;
}

std::shared_ptr<const StoDict> StoArchive::resourceForkParserDictionaryForEntry(int n) const
{
    return isValidEntry(n) ? resourceentries_[n] : nullptr;
}

// With both forks, the data dictionary is copied and the resource side's type, creator and Finder
// keys override it, giving a new dictionary per call. With one side only, that side is returned
// unchanged.
std::shared_ptr<const StoDict> StoArchive::combinedParserDictionaryForEntry(int n) const
{
    if (!isValidEntry(n)) return nullptr;
    const std::shared_ptr<StoDict>& data = dataentries_[n];
    const std::shared_ptr<StoDict>& rsrc = resourceentries_[n];
    if (!data) return rsrc;
    if (!rsrc) return data;
    auto combined = std::make_shared<StoDict>(*data);
    for (const char* key : {StoFileType, StoFileCreator, StoFinderFlags, StoFinderInfo})
        if (const StoValue* value = rsrc->find(key)) combined->set(key, *value);
    return combined;
}

// The data fork's name is preferred over the resource fork's. The delegate picks an encoding only
// when the name's encoding is not known. nullopt means an invalid index or no name on either side.
std::optional<std::string> StoArchive::nameOfEntry(int n)
{
    StoPathRef name;
    if (const StoDict* data = dataSide(n)) name = data->pathForKey(StoFileName);
    if (!name)
        if (const StoDict* rsrc = resourceSide(n)) name = rsrc->pathForKey(StoFileName);
    if (!name) return std::nullopt;
    if (!name->encodingIsKnown() && delegate_) {
        StoStringEncoding encoding
            = delegate_->archiveEncodingForData(*this, name->data(), name->encoding(), name->confidence());
        return name->sanitizedPathStringWithEncoding(encoding);
    }
    return name->sanitizedPathString();
}

bool StoArchive::entryHasSize(int n) const
{
    const StoDict* data = dataSide(n);
    return data && data->contains(StoFileSize);
}

int64_t StoArchive::uncompressedSizeOfEntry(int n) const
{
    const StoDict* data = dataSide(n);
    // A data side without a size reads as INT64_MAX, while a missing data side reads as 0.
    return data ? data->int64ForKey(StoFileSize).value_or(INT64_MAX) : 0;
}

int64_t StoArchive::compressedSizeOfEntry(int n) const
{
    const StoDict* data = dataSide(n);
    return data ? data->int64ForKey(StoCompressedSize).value_or(INT64_MAX) : 0;
}

// Entries of unknown size count as 1000 so they still move the progress totals. A resource-only
// entry counts as 0.
int64_t StoArchive::representativeSizeOfEntry(int n) const
{
    const StoDict* data = dataSide(n);
    if (!data) return 0;
    if (auto size = data->int64ForKey(StoFileSize)) return *size;
    if (auto size = data->int64ForKey(StoCompressedSize)) return *size;
    return 1000;
}

int StoArchive::sizeOfEntry(int n) const
{
    const StoDict* data = dataSide(n);
    if (!data) return 0;
    // Sizes beyond 32 bits read as the largest one rather than wrapping around.
    int64_t size = data->int64ForKey(StoFileSize).value_or(INT32_MAX);
    return static_cast<int>(std::clamp<int64_t>(size, 0, INT32_MAX));
}

bool StoArchive::entryIsDirectory(int n) const
{
    // When both forks exist, the directory flag comes from the data side only, since combining
    // does not copy it.
    std::shared_ptr<const StoDict> dict = combinedParserDictionaryForEntry(n);
    return dict && dict->boolForKey(StoIsDirectory);
}

bool StoArchive::entryIsLink(int n) const
{
    const StoDict* data = dataSide(n);
    return data && data->boolForKey(StoIsLink);
}

bool StoArchive::entryIsEncrypted(int n) const
{
    const StoDict* data = dataSide(n);
    return data && data->boolForKey(StoIsEncrypted);
}

bool StoArchive::entryIsArchive(int n) const
{
    const StoDict* data = dataSide(n);
    return data && data->boolForKey(StoIsArchive);
}

bool StoArchive::entryHasResourceFork(int n) const
{
    const StoDict* rsrc = resourceSide(n);
    // A resource fork counts only with a nonzero size, and a missing size counts as none.
    return rsrc && rsrc->int64ForKey(StoFileSize).value_or(0) != 0;
}

StoStringRef StoArchive::commentForEntry(int n) const
{
    const StoDict* data = dataSide(n);
    return data ? data->StoStringForKey(StoComment) : nullptr;
}

// Copies dates, type and creator codes, Finder flags, permissions and owner names under
// file-attribute keys. With withResourceFork, it also adds the checksum-verified resource fork
// contents.
std::optional<StoDict> StoArchive::attributesOfEntry(int n, bool withResourceFork)
{
    std::shared_ptr<const StoDict> dict = combinedParserDictionaryForEntry(n);
    if (!dict) return std::nullopt;
    StoDict attributes;
    static const std::pair<const char*, const char*> renamed[]
        = {{StoLastModificationDate, NSFileModificationDate}, {StoCreationDate, NSFileCreationDate},
            {StoFileType, NSFileHFSTypeCode}, {StoFileCreator, NSFileHFSCreatorCode},
            {StoFinderFlags, StoFinderFlags}, {StoPosixPermissions, NSFilePosixPermissions}};
    for (const auto& [from, to] : renamed)
        if (const StoValue* value = dict->find(from)) attributes.set(to, *value);
    if (auto user = dict->StoStringForKey(StoPosixUserName))
        attributes.set(NSFileOwnerAccountName, user->string());
    if (auto group = dict->StoStringForKey(StoPosixGroupName))
        attributes.set(NSFileGroupOwnerAccountName, group->string());

    const StoDict* rsrc = resourceSide(n);
    // Loops until the read succeeds. After a failure, Skip returns the attributes without resource
    // data, Retry reads again, and any other answer, or having no delegate, gives nullopt.
    while (withResourceFork && rsrc) {
        try {
            attributes.set(StoResourceData, checkedContents(*parser_, *rsrc));
            break;
        } catch (...) {
            lasterror_ = StoException::parseException(std::current_exception());
        }
        int action = delegate_
            ? delegate_->archiveExtractionOfResourceForkForEntryDidFail(*this, n, lasterror_)
            : StoArchiveActionAbort;
        if (action == StoArchiveActionSkip) break;
        if (action != StoArchiveActionRetry) return std::nullopt;
    }
    return attributes;
}

stoFileInfo StoArchive::stoFileInfoForEntry(int n) const
{
    stoFileInfo info;
    std::shared_ptr<const StoDict> dict = combinedParserDictionaryForEntry(n);
    // An invalid entry or one with no modification date gets noDateFlag, and a missing size leaves
    // uncompressedSize at 0.
    if (!dict || !dict->contains(StoLastModificationDate)) info.flags |= stoFileInfo::noDateFlag;
    if (dict) info.uncompressedSize = dict->uint64ForKey(StoFileSize).value_or(0);
    return info;
}

// ---- data access ----

std::shared_ptr<StoHandle> StoArchive::handleForEntry(int n, int* error)
{
    if (error) *error = StoNoError;
    if (!isValidEntry(n)) {
        if (error) *error = StoIllegalParametersError;
        return nullptr;
    }
    const StoDict* data = dataSide(n);
    // A resource-only entry gives an empty handle instead of null, so a reader sees an empty
    // stream.
    if (!data) return StoMemoryHandle::memoryHandleForReadingData(StoData());
    return parser_->handleForEntryWithDictionary(*data, true, error);
}

std::shared_ptr<StoHandle> StoArchive::resourceHandleForEntry(int n, int* error)
{
    // An invalid index sets the error and then yields null through resourceSide. A directory
    // resource fork yields null with no error.
    if (error) *error = isValidEntry(n) ? StoNoError : StoIllegalParametersError;
    const StoDict* rsrc = resourceSide(n);
    if (!rsrc || rsrc->boolForKey(StoIsDirectory)) return nullptr;
    return parser_->handleForEntryWithDictionary(*rsrc, true, error);
}

std::optional<StoData> StoArchive::contentsOfEntry(int n)
{
    if (!isValidEntry(n)) {
        fail(StoIllegalParametersError);
        return std::nullopt;
    }
    const StoDict* data = dataSide(n);
    // A resource-only entry has empty contents rather than a failure. Exceptions below become
    // lasterror_ and nullopt.
    if (!data) return StoData();
    try {
        return checkedContents(*parser_, *data);
    } catch (...) {
        lasterror_ = StoException::parseException(std::current_exception());
        return std::nullopt;
    }
}

std::optional<StoData> StoArchive::contentsOfEntry(int n, int64_t length)
{
    if (!isValidEntry(n)) {
        fail(StoIllegalParametersError);
        return std::nullopt;
    }
    const StoDict* data = dataSide(n);
    if (!data) return StoData();
    // No larger a buffer than the entry can fill.
    int64_t limit = std::min<int64_t>(length, INT32_MAX);
    if (auto size = data->int64ForKey(StoFileSize); size && *size >= 0) limit = std::min(limit, *size);
    if (limit <= 0) return std::nullopt;
    try {
        std::shared_ptr<StoHandle> handle = parser_->handleForEntryWithDictionary(*data, true);
        if (!handle) StoException::raiseDecrunchException();
        std::vector<uint8_t> bytes(static_cast<size_t>(limit));
        int32_t got = handle->readAtMost(static_cast<int32_t>(limit), bytes.data());
        if (got <= 0) return std::nullopt;
        bytes.resize(static_cast<size_t>(got));
        return StoData(std::move(bytes));
    } catch (...) {
        lasterror_ = StoException::parseException(std::current_exception());
        return std::nullopt;
    }
}

// ---- extraction ----

bool StoArchive::fail(int error)
{
    lasterror_ = error;
    return false;
}

void StoArchive::useDestination(const std::string& directory)
{
    if (unarchiver_ && unarchiver_->destination() != directory) unarchiver_->setDestination(directory);
}

// The driver's disk writer walks everything below its destination without following links;
// an immediate extraction writes through the outermost driver, so its destination must cover ours.
void StoArchive::coverDestination(const std::string& directory)
{
    const std::optional<std::string>& current = unarchiver_->destination();
    if (current && isAtOrBelow(directory, *current)) return;
    unarchiver_->setDestination(directory);
}

// Indices are inserted in ascending order at the end of the set.
bool StoArchive::extractTo(const std::string& directory, bool subArchives)
{
    std::set<int> all;
    for (int n = 0; n < numberOfEntries(); n++)
        all.insert(all.end(), n);
    return extractEntries(all, directory, subArchives);
}

bool StoArchive::extractEntries(const std::set<int>& entries, const std::string& directory, bool subArchives)
{
    // The guard zeroes totalsize_ on every return, so later progress callbacks fall back to the
    // immediate-extraction total or report no bytes.
    struct ResetTotal {
        int64_t& total;
        ~ResetTotal() { total = 0; }
    } reset {totalsize_};
    useDestination(directory);
    extractsize_ = 0;
    totalsize_ = 0;
    for (int n : entries)
        totalsize_ = saturatingAdd(totalsize_, representativeSizeOfEntry(n));
    int count = static_cast<int>(entries.size());
    if (delegate_) {
        delegate_->archiveExtractionProgressFiles(*this, 0, count);
        delegate_->archiveExtractionProgressBytes(*this, 0, totalsize_);
    }
    int done = 0;
    for (int n : entries) {
        int previous = lasterror_;
        bool extracted = false;
        if (subArchives && entryIsArchive(n)) {
            extracted = extractArchiveEntryCatching(n, directory);
            // A failure other than not-an-archive ends the whole run, skipping the deferred
            // directory attributes.
            if (!extracted && !isNotAnArchive(lasterror_)) return false;
        }
        if (!extracted) {
            if (!extractEntry(n, directory, true)) return false;
            // Restores the code, so a not-an-archive fallback or a skipped failure does not
            // survive the entry.
            lasterror_ = previous;
        }
        // Progress advances by the same representative sizes that made up totalsize_, so it ends
        // exactly at the total.
        extractsize_ = saturatingAdd(extractsize_, representativeSizeOfEntry(n));
        if (delegate_) {
            delegate_->archiveExtractionProgressFiles(*this, ++done, count);
            delegate_->archiveExtractionProgressBytes(*this, extractsize_, totalsize_);
        }
    }
    return updateAttributesForDeferredDirectories();
}

bool StoArchive::extractEntry(int n, const std::string& directory, bool deferDirectories)
{
    return extractEntry(n, directory, deferDirectories, true, true);
}

bool StoArchive::extractEntry(int n, const std::string& directory, bool deferDirectories, bool resourceFork)
{
    return extractEntry(n, directory, deferDirectories, true, resourceFork);
}

bool StoArchive::extractEntry(
    int n, const std::string& directory, bool deferDirectories, bool dataFork, bool resourceFork)
{
    useDestination(directory);
    // The entry's decoded name is joined onto directory to form the target path.
    return extractSingleEntry(n, directory, true, true, deferDirectories, dataFork, resourceFork);
}

bool StoArchive::extractEntry2(
    int n, const std::string& path, bool deferDirectories, bool dataFork, bool resourceFork)
{
    // path is the full target, and its parent becomes the driver's destination, with "." when the
    // path has no parent part.
    std::string parent = StoParentPath(path);
    useDestination(parent.empty() ? "." : parent);
    return extractSingleEntry(n, path, false, true, deferDirectories, dataFork, resourceFork);
}

bool StoArchive::extractContentsOfEntry(int n, const std::string& path)
{
    std::string parent = StoParentPath(path);
    useDestination(parent.empty() ? "." : parent);
    // The name is not decoded and directories are not deferred. The entry is written to path as
    // given.
    return extractSingleEntry(n, path, false, false, false, true, true);
}

bool StoArchive::updateAttributesForDeferredDirectories()
{
    if (!unarchiver_) return true;
    // Any failure code is kept in lasterror_, and having no driver counts as success.
    int code = unarchiver_->finishExtractions();
    return code == StoNoError || fail(code);
}

// `target` is the destination directory when joinName is set, else the entry's own path.
bool StoArchive::extractSingleEntry(int n, const std::string& target, bool joinName, bool decodeName,
    bool deferDirectories, bool dataFork, bool resourceFork)
{
    // The will-start and did-succeed callbacks fire only on passes that include the data fork, so
    // a resource fork written on its own reports nothing. A failure returns false directly on
    // StoBreakError, on a resource-only pass, or with no delegate. Otherwise the delegate chooses
    // Retry, Skip (true, with no success callback) or anything else (false).
    if (!isValidEntry(n)) return fail(StoIllegalParametersError);
    if (dataFork && delegate_) delegate_->archiveExtractionOfEntryWillStart(*this, n);
    std::string path = target;
    if (decodeName) {
        std::optional<std::string> name;
        if (!nameForExtraction(n, name)) return false;
        // Skipped, or a name with nothing left to write.
        if (!name || name->empty() || *name == ".") return true;
        if (joinName) path = StoJoinPath(target, *name);
    }
    for (;;) {
        if (writeEntry(n, path, deferDirectories, dataFork, resourceFork)) break;
        if (lasterror_ == StoBreakError || !dataFork || !delegate_) return false;
        int action = delegate_->archiveExtractionOfEntryDidFail(*this, n, lasterror_);
        if (action == StoArchiveActionRetry) continue;
        return action == StoArchiveActionSkip;
    }
    if (dataFork && delegate_) delegate_->archiveExtractionOfEntryDidSucceed(*this, n);
    return true;
}

// Returns true with a name, true with nullopt after a Skip, or false after failing with
// StoEncodingError (no delegate) or StoBreakError (abort).
bool StoArchive::nameForExtraction(int n, std::optional<std::string>& name)
{
    for (;;) {
        name = nameOfEntry(n);
        if (name) return true;
        if (!delegate_) return fail(StoEncodingError);
        StoPathRef raw;
        if (const StoDict* data = dataSide(n)) raw = data->pathForKey(StoFileName);
        if (!raw)
            if (const StoDict* rsrc = resourceSide(n)) raw = rsrc->pathForKey(StoFileName);
        // The delegate gets the undecoded name bytes, or empty data when neither fork has a name.
        int action = delegate_->archiveNameDecodingDidFailForEntry(*this, n, raw ? raw->data() : StoData());
        if (action == StoArchiveActionRetry) continue;
        if (action == StoArchiveActionSkip) return true;
        return fail(StoBreakError);
    }
}

// path is taken by value because resolveCollision may rename it. Without a delegate no collision
// check runs here. The data fork and then the resource fork go to the same path. Immediate
// directory handling is requested when directories are not deferred.
bool StoArchive::writeEntry(int n, std::string path, bool deferDirectories, bool dataFork, bool resourceFork)
{
    Step step = ensureParentDirectory(n, path);
    if (step == Step::Failed) return false;
    if (step == Step::Finished) return true;
    if (delegate_) {
        step = resolveCollision(n, path);
        if (step == Step::Failed) return false;
        if (step == Step::Finished) return true;
    }
    if (dataFork && dataentries_[n]) {
        // These tell the driver's progress callback which entry is running and whether to ignore
        // it.
        extractingentry_ = n;
        extractingresource_ = false;
        int code = unarchiver_->extractEntryWithDictionary(*dataentries_[n], path, !deferDirectories);
        if (code != StoNoError) return fail(code);
    }
    if (resourceFork && resourceentries_[n]) {
        extractingentry_ = n;
        extractingresource_ = true;
        int code = unarchiver_->extractEntryWithDictionary(*resourceentries_[n], path, !deferDirectories);
        // Cleared right after the resource fork, so progress for the next data fork is reported
        // again.
        extractingresource_ = false;
        if (code != StoNoError) return fail(code);
    }
    return true;
}

// Retries while the delegate says Retry. Skip finishes the entry without writing, and any other
// answer fails with StoBreakError.
StoArchive::Step StoArchive::ensureParentDirectory(int n, const std::string& path)
{
    std::string parent = StoParentPath(path);
    for (;;) {
        int code = ensureDirectoryExists(parent);
        if (code == StoNoError) return Step::Proceed;
        if (!delegate_) {
            fail(code);
            return Step::Failed;
        }
        int action = delegate_->archiveCreatingDirectoryDidFailForEntry(*this, n);
        if (action == StoArchiveActionRetry) continue;
        if (action == StoArchiveActionSkip) return Step::Finished;
        fail(StoBreakError);
        return Step::Failed;
    }
}

// Directories are made by the driver, through its disk writer, as for an entry of its own.
int StoArchive::ensureDirectoryExists(const std::string& path)
{
    struct stat st;
    // An empty parent, or an existing directory found through stat (which follows links), needs
    // nothing. Anything else is sent to the driver as a synthetic directory entry.
    if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return StoNoError;
    StoDict directory;
    directory.set(StoIsDirectory, true);
    return unarchiver_->extractEntryWithDictionary(directory, path, true);
}

// lstat inspects a link itself, not its target. A directory entry meeting an existing directory
// counts as finished, so neither fork is written. Rename joins the new name onto the same parent,
// and Retry or Rename loop back to check the new path.
StoArchive::Step StoArchive::resolveCollision(int n, std::string& path)
{
    for (;;) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return Step::Proceed;
        std::string newFilename;
        int action;
        if (S_ISDIR(st.st_mode)) {
            if (entryIsDirectory(n)) return Step::Finished;
            action = delegate_->archiveEntryCollidesWithDirectory(*this, n, path, newFilename);
            // A directory is never written over.
            if (action == StoArchiveActionOverwrite) action = StoArchiveActionAbort;
        } else {
            action = delegate_->archiveEntryCollidesWithFile(*this, n, path, newFilename);
            if (action == StoArchiveActionOverwrite) return Step::Proceed;
        }
        if (action == StoArchiveActionRetry) continue;
        if (action == StoArchiveActionRename) {
            path = StoJoinPath(StoParentPath(path), newFilename);
            continue;
        }
        if (action == StoArchiveActionSkip) return Step::Finished;
        fail(StoBreakError);
        return Step::Failed;
    }
}

// The archive must be owned by a shared pointer, because the child needs it as parent. Example:
// entry "sub/inner" extracted to "/out" gives "/out/sub" as the child's destination. A child that
// failed without a code is reported as StoUnknownError.
bool StoArchive::extractArchiveEntry(int n, const std::string& directory)
{
    if (!isValidEntry(n)) return fail(StoIllegalParametersError);
    std::shared_ptr<StoArchive> self = weak_from_this().lock();
    if (!self) return fail(StoIllegalParametersError);
    std::optional<std::string> name = nameOfEntry(n);
    std::string destination = name ? StoJoinPath(directory, StoParentPath(*name)) : directory;
    useDestination(directory);
    for (;;) {
        int error = StoNoError;
        std::shared_ptr<StoArchive> inner = initWithArchive(self, n, destination, true, &error);
        if (inner) {
            if (inner->lastError() != StoNoError) lasterror_ = inner->lastError();
            if (!inner->immediateExtractionFailed()) return true;
            if (lasterror_ == StoNoError) lasterror_ = StoUnknownError;
        } else {
            lasterror_ = error;
        }
        // StoBreakError and not-an-archive codes return false without asking the delegate, so the
        // caller can stop or fall back to a plain file.
        if (lasterror_ == StoBreakError || isNotAnArchive(lasterror_) || !delegate_) return false;
        int action = delegate_->archiveExtractionOfEntryDidFail(*this, n, lasterror_);
        if (action == StoArchiveActionRetry) continue;
        return action == StoArchiveActionSkip;
    }
}

bool StoArchive::extractArchiveEntryCatching(int n, const std::string& directory)
{
    try {
        return extractArchiveEntry(n, directory);
    } catch (...) {
        // Any exception becomes its error code and a false return.
        return fail(StoException::parseException(std::current_exception()));
    }
}

// ---- as the driver's delegate ----

bool StoArchive::extractionShouldStopForUnarchiver(StoUnarchiver&)
{
    return delegate_ && delegate_->archiveExtractionShouldStop(*this);
}

bool StoArchive::unarchiverShouldCreateDirectory(StoUnarchiver&, const std::string& path)
{
    return !delegate_ || delegate_->archiveShouldCreateDirectory(*this, path);
}

std::optional<std::string> StoArchive::unarchiverDestinationForLink(
    StoUnarchiver&, const StoString& link, const std::string&)
{
    // A link target with no known encoding is decoded with the encoding the delegate picks.
    if (!link.encodingIsKnown() && delegate_) {
        StoStringEncoding encoding
            = delegate_->archiveEncodingForData(*this, link.data(), link.encoding(), link.confidence());
        return link.stringWithEncoding(encoding);
    }
    return link.string();
}

void StoArchive::unarchiverExtractionProgressForEntryWithDictionary(
    StoUnarchiver&, const StoDict&, double fileFraction, double totalFraction)
{
    // Resource-fork progress is dropped. Example: a 2000-byte entry at fileFraction 0.5 gives
    // 1000. With extractsize_ 5000 and totalsize_ 10000, the bytes reported are 6000 of 10000.
    // With no total in an immediate extraction, immediatesize_ 4000 at totalFraction 0.25 gives
    // 1000 of 4000.
    if (extractingresource_ || !delegate_) return;
    int64_t size = representativeSizeOfEntry(extractingentry_);
    int64_t done = scaled(size, fileFraction);
    delegate_->archiveExtractionProgressForEntry(*this, extractingentry_, done, size);
    if (totalsize_ != 0)
        delegate_->archiveExtractionProgressBytes(*this, saturatingAdd(extractsize_, done), totalsize_);
    else if (immediatedestination_)
        delegate_->archiveExtractionProgressBytes(
            *this, scaled(immediatesize_, totalFraction), immediatesize_);
}

// ---- as the delegate of a contained archive ----

StoStringEncoding StoArchive::archiveEncodingForData(
    StoArchive& archive, const StoData& data, StoStringEncoding guess, float confidence)
{
    // As a contained archive's delegate, each question goes to this archive's own delegate with
    // the contained archive passed along, so the answer refers to the nested one. Without a
    // delegate, the base class defaults answer.
    return delegate_ ? delegate_->archiveEncodingForData(archive, data, guess, confidence)
                     : StoArchiveDelegate::archiveEncodingForData(archive, data, guess, confidence);
}

int StoArchive::archiveNameDecodingDidFailForEntry(StoArchive& archive, int n, const StoData& data)
{
    return delegate_ ? delegate_->archiveNameDecodingDidFailForEntry(archive, n, data)
                     : StoArchiveDelegate::archiveNameDecodingDidFailForEntry(archive, n, data);
}

bool StoArchive::archiveExtractionShouldStop(StoArchive& archive)
{
    // With no delegate, extraction never stops.
    return delegate_ && delegate_->archiveExtractionShouldStop(archive);
}

bool StoArchive::archiveShouldCreateDirectory(StoArchive& archive, const std::string& path)
{
    // With no delegate, directories are always created.
    return !delegate_ || delegate_->archiveShouldCreateDirectory(archive, path);
}

int StoArchive::archiveEntryCollidesWithFile(
    StoArchive& archive, int n, const std::string& path, std::string& newFilename)
{
    return delegate_ ? delegate_->archiveEntryCollidesWithFile(archive, n, path, newFilename)
                     : StoArchiveDelegate::archiveEntryCollidesWithFile(archive, n, path, newFilename);
}

int StoArchive::archiveEntryCollidesWithDirectory(
    StoArchive& archive, int n, const std::string& path, std::string& newFilename)
{
    return delegate_ ? delegate_->archiveEntryCollidesWithDirectory(archive, n, path, newFilename)
                     : StoArchiveDelegate::archiveEntryCollidesWithDirectory(archive, n, path, newFilename);
}

int StoArchive::archiveCreatingDirectoryDidFailForEntry(StoArchive& archive, int n)
{
    return delegate_ ? delegate_->archiveCreatingDirectoryDidFailForEntry(archive, n)
                     : StoArchiveDelegate::archiveCreatingDirectoryDidFailForEntry(archive, n);
}

void StoArchive::archiveNeedsPassword(StoArchive& archive)
{
    // Notifications are dropped when there is no delegate; there is no default to fall back to.
    if (delegate_) delegate_->archiveNeedsPassword(archive);
}

void StoArchive::archiveExtractionOfEntryWillStart(StoArchive& archive, int n)
{
    if (delegate_) delegate_->archiveExtractionOfEntryWillStart(archive, n);
}

void StoArchive::archiveExtractionProgressForEntry(StoArchive& archive, int n, int64_t bytes, int64_t of)
{
    if (delegate_) delegate_->archiveExtractionProgressForEntry(archive, n, bytes, of);
}

void StoArchive::archiveExtractionOfEntryDidSucceed(StoArchive& archive, int n)
{
    if (delegate_) delegate_->archiveExtractionOfEntryDidSucceed(archive, n);
}

int StoArchive::archiveExtractionOfEntryDidFail(StoArchive& archive, int n, int error)
{
    return delegate_ ? delegate_->archiveExtractionOfEntryDidFail(archive, n, error)
                     : StoArchiveDelegate::archiveExtractionOfEntryDidFail(archive, n, error);
}

int StoArchive::archiveExtractionOfResourceForkForEntryDidFail(StoArchive& archive, int n, int error)
{
    return delegate_ ? delegate_->archiveExtractionOfResourceForkForEntryDidFail(archive, n, error)
                     : StoArchiveDelegate::archiveExtractionOfResourceForkForEntryDidFail(archive, n, error);
}

void StoArchive::archiveExtractionProgressBytes(StoArchive& archive, int64_t bytes, int64_t of)
{
    if (delegate_) delegate_->archiveExtractionProgressBytes(archive, bytes, of);
}
