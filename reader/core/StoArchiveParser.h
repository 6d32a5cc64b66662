// The base of every archive format reader. A format overrides parse(), which hands one
// entry dictionary per file to addEntryWithDictionary(), and handleForEntryWithDictionary(),
// which turns such a dictionary back into a stream of the entry's contents. The base owns
// the source handle, names and volumes, passwords and encodings, the numbering and flags of
// entries, solid streams, and the delegate with its stop request. The class side (the
// registry of formats and the factories that open files) is in StoArchiveParserRegistry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/core/StoDict.h"
#include "reader/core/StoEntryKeys.h"
#include "reader/core/StoHandle.h"
#include "reader/core/StoPath.h"
#include "reader/core/StoString.h"

class StoArchiveParser;
class StoRegex;
class StoResourceFork;
class StoSkipHandle;
struct StoParserClass;

// Informal delegate: every message has a do-nothing default.
class StoArchiveParserDelegate {
public:
    virtual ~StoArchiveParserDelegate() = default;
    virtual void archiveParserFoundEntryWithDictionary(StoArchiveParser&, const std::shared_ptr<StoDict>&) { }
    virtual bool archiveParsingShouldStop(StoArchiveParser&) { return false; }
    // The delegate answers by calling setPassword() on the parser.
    virtual void archiveParserNeedsPassword(StoArchiveParser&) { }
    virtual void archiveParserFindsFileInterestingForReason(StoArchiveParser&, const std::string&) { }
};

using StoPathRef = std::shared_ptr<const StoPath>;
using StoStringRef = std::shared_ptr<const StoString>;

// Formats describe their own keys and values by overriding the describer's operations.
class StoArchiveParser : public StoEntryDescriber {
public:
    StoArchiveParser();
    ~StoArchiveParser() override;
    StoArchiveParser(const StoArchiveParser&) = delete;
    StoArchiveParser& operator=(const StoArchiveParser&) = delete;

    // ---- class side, overridden by formats as static functions of the same names ----
    static int requiredHeaderSize() { return 0; }
    static std::optional<std::vector<std::string>> volumesForHandle(
        const std::shared_ptr<StoHandle>&, const StoData&, const std::string&)
    {
        return std::nullopt;
    }
    // The volume paths beside `filename` whose full paths `regex` matches, sorted with those ending
    // in `firstFileExtension` first.
    static std::vector<std::string> scanForVolumesWithFilename(
        const std::string& filename, StoRegex& regex, const std::optional<std::string>& firstFileExtension);

    // ---- the registry's factories (StoArchiveParserRegistry.cpp) ----
    static const StoParserClass* archiveParserClassForHandle(const std::shared_ptr<StoHandle>& handle,
        const StoData& firstBytes, const std::shared_ptr<StoResourceFork>& fork, const std::string& name,
        StoDict& propertiesToAdd);
    static std::shared_ptr<StoArchiveParser> archiveParserForHandle(const std::shared_ptr<StoHandle>& handle,
        const StoData& firstBytes, const std::shared_ptr<StoResourceFork>& fork, const std::string& name);
    static std::shared_ptr<StoArchiveParser> archiveParserForHandle(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);
    // These read the first bytes from the handle's current position.
    static std::shared_ptr<StoArchiveParser> archiveParserForHandle(const std::shared_ptr<StoHandle>& handle,
        const std::shared_ptr<StoResourceFork>& fork, const std::string& name);
    static std::shared_ptr<StoArchiveParser> archiveParserForHandle(
        const std::shared_ptr<StoHandle>& handle, const std::string& name);
    static std::shared_ptr<StoArchiveParser> archiveParserForHandle(
        const std::shared_ptr<StoHandle>& handle, const std::string& name, int* error);
    static std::shared_ptr<StoArchiveParser> archiveParserForPath(const std::string& path);
    static std::shared_ptr<StoArchiveParser> archiveParserForPath(const std::string& path, int* error);
    // An archive stored as an entry of `outer`, with its password and encodings handed down.
    static std::shared_ptr<StoArchiveParser> archiveParserForEntryWithDictionary(
        const StoDict& dict, const StoDict* resourceForkDict, StoArchiveParser& outer, bool wantChecksum);
    static std::shared_ptr<StoArchiveParser> archiveParserForEntryWithDictionary(
        const StoDict& dict, StoArchiveParser& outer, bool wantChecksum);
    static std::shared_ptr<StoArchiveParser> archiveParserForEntryWithDictionary(const StoDict& dict,
        const StoDict* resourceForkDict, StoArchiveParser& outer, bool wantChecksum, int* error);

    // ---- overridden by formats ----
    virtual void parse() { }
    virtual std::shared_ptr<StoHandle> handleForEntryWithDictionary(const StoDict& dict, bool wantChecksum);
    virtual std::string formatName() { return std::string(); }
    virtual std::shared_ptr<StoHandle> handleForSolidStreamWithObject(
        const StoObject& object, bool wantChecksum);
    virtual std::shared_ptr<StoHandle> handleAtDataOffsetForDictionary(const StoDict& dict);
    virtual void addEntryWithDictionary(const std::shared_ptr<StoDict>& dict, bool retainPosition);
    virtual void setPassword(std::optional<std::string> password);

    // ---- set-up ----
    void setHandle(std::shared_ptr<StoHandle> handle);
    const std::shared_ptr<StoHandle>& handle() const { return sourcehandle_; }
    void setResourceFork(std::shared_ptr<StoResourceFork> fork) { resourcefork_ = std::move(fork); }
    const std::shared_ptr<StoResourceFork>& resourceFork() const { return resourcefork_; }
    void setName(const std::string& path);
    std::string name() const;
    void setFilename(const std::string& path);
    std::string filename() const;
    void setAllFilenames(const std::vector<std::string>& paths);
    std::vector<std::string> allFilenames() const;
    std::string currentFilename();
    void setDelegate(StoArchiveParserDelegate* delegate) { delegate_ = delegate; }
    StoArchiveParserDelegate* delegate() const { return delegate_; }
    StoDict& properties() { return properties_; }
    void setObject(StoValue value, const std::string& key) { properties_.set(key, std::move(value)); }
    void addPropertiesFromDictionary(const StoDict& dict);
    void setIsMacArchive(bool mac) { stringsource_->setPrefersMacEncodings(mac); }
    const std::shared_ptr<StoStringSource>& stringSource() const { return stringsource_; }

    // ---- passwords and encodings ----
    // The stored password; asks the delegate while none is stored; never absent.
    std::string password();
    bool hasPassword() const { return password_.has_value(); }
    std::string encodingName() { return stringsource_->encodingName(); }
    float encodingConfidence() { return stringsource_->confidence(); }
    void setEncodingName(const std::optional<std::string>& name)
    {
        stringsource_->setFixedEncodingName(name);
    }
    std::string passwordEncodingName();
    void setPasswordEncodingName(std::optional<std::string> name) { passwordencodingname_ = std::move(name); }
    const std::optional<std::string>& explicitPasswordEncodingName() const { return passwordencodingname_; }
    bool caresAboutPasswordEncoding() const { return caresaboutpasswordencoding_; }
    StoData encodedPassword();
    // The same bytes with one zero byte after them.
    StoData encodedCStringPassword();
    bool isEncrypted() const { return properties_.boolForKey(StoIsEncrypted); }

    // ---- names ----
    StoStringRef StoStringWithString(std::string string);
    StoStringRef StoStringWithData(const StoData& data);
    StoStringRef StoStringWithBytes(const void* bytes, int32_t length);
    StoStringRef StoStringWithCString(const char* string);
    StoStringRef StoStringWithData(const StoData& data, const std::string& encodingName);
    StoStringRef StoStringWithBytes(const void* bytes, int32_t length, const std::string& encodingName);
    StoStringRef StoStringWithCString(const char* string, const std::string& encodingName);
    StoPathRef emptyPath();
    StoPathRef StoPathWithString(const std::string& string);
    StoPathRef StoPathWithUnseparatedString(const std::string& string);
    StoPathRef StoPathWithData(const StoData& data, const char* separators);
    StoPathRef StoPathWithBytes(const void* bytes, int32_t length, const char* separators);
    StoPathRef StoPathWithCString(const char* string, const char* separators);
    StoPathRef StoPathWithData(const StoData& data, const std::string& encodingName, const char* separators);
    StoPathRef StoPathWithBytes(
        const void* bytes, int32_t length, const std::string& encodingName, const char* separators);
    StoPathRef StoPathWithCString(
        const char* string, const std::string& encodingName, const char* separators);

    // ---- entries ----
    bool shouldKeepParsing();
    void addEntryWithDictionary(const std::shared_ptr<StoDict>& dict) { addEntryWithDictionary(dict, false); }
    void reportInterestingFileWithReason(const std::string& reason);

    // ---- handles ----
    std::shared_ptr<StoSkipHandle> skipHandle();
    std::shared_ptr<StoHandle> zeroLengthHandleWithChecksum(bool checksum);
    std::shared_ptr<StoHandle> subHandleFromSolidStreamForEntryWithDictionary(const StoDict& dict);
    std::vector<std::shared_ptr<StoHandle>> volumes();
    int64_t offsetForVolume(int volume, int64_t offset);

    // ---- queries ----
    bool wasStopped() const { return shouldstop_; }
    bool hasChecksum() { return sourcehandle_ && sourcehandle_->hasChecksum(); }
    bool testChecksum();
    int testChecksumWithoutExceptions();
    StoStringRef linkDestinationForDictionary(const StoDict& dict);
    StoStringRef linkDestinationForDictionary(const StoDict& dict, int* error);
    std::shared_ptr<const StoDict> extendedAttributesForDictionary(const StoDict& dict);
    std::optional<StoData> finderInfoForDictionary(const StoDict& dict);
    int parseWithoutExceptions();
    // A missing handle without an exception is code 7.
    std::shared_ptr<StoHandle> handleForEntryWithDictionary(
        const StoDict& dict, bool wantChecksum, int* error);

    // Entries of a solid run refer to each other without owning each other.
    static StoValue referenceToEntry(const std::shared_ptr<StoDict>& entry);
    static std::shared_ptr<StoDict> entryForReference(const StoDict& dict, const std::string& key);

    // The class this parser was made from by the registry, when it was.
    const StoParserClass* parserClass() const { return parserclass_; }
    void setParserClass(const StoParserClass* parserClass) { parserclass_ = parserClass; }

private:
    void deriveFlags(StoDict& dict);
    void chainSolidEntry(const std::shared_ptr<StoDict>& dict);

    std::shared_ptr<StoHandle> sourcehandle_;
    std::shared_ptr<StoSkipHandle> skiphandle_;
    std::shared_ptr<StoResourceFork> resourcefork_;
    StoArchiveParserDelegate* delegate_ = nullptr;
    std::optional<std::string> password_;
    std::optional<std::string> passwordencodingname_;
    bool caresaboutpasswordencoding_ = false;
    StoDict properties_;
    std::shared_ptr<StoStringSource> stringsource_;
    int32_t currindex_ = 0;
    StoObject parsersolidobj_;
    std::shared_ptr<StoDict> firstsoliddict_;
    std::shared_ptr<StoDict> prevsoliddict_;
    StoObject currsolidobj_;
    std::shared_ptr<StoHandle> currsolidhandle_;
    bool forcesolid_ = false;
    bool shouldstop_ = false;
    const StoParserClass* parserclass_ = nullptr;
};
