// The parser base for formats that Macs fill with "._" AppleDouble companions and MacBinary
// files: it merges those into resource-fork (and data-fork) entries of the files they belong to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/core/StoArchiveParser.h"

// Keys of the fork entries made here.
inline constexpr const char* StoMacOriginalDictionary = "MacOriginalDictionary";
inline constexpr const char* StoMacDataOffset = "MacDataOffset";
inline constexpr const char* StoMacDataLength = "MacDataLength";

class StoMacArchiveParser : public StoArchiveParser {
public:
    StoMacArchiveParser() = default;

    // ---- overridden by formats ----
    // Formats parse here instead of in parse().
    virtual void parseWithSeparateMacForks() { }
    // The stream of an entry's stored data as the archive holds it.
    virtual std::shared_ptr<StoHandle> rawHandleForEntryWithDictionary(
        const StoDict& dict, bool wantChecksum);
    // Sees each fork entry made here just before it is handed on.
    virtual void inspectEntryDictionary(StoDict& dict);

    // ---- replacements of the parser base's operations ----
    void parse() override;
    // Entries must be added without retainPosition.
    void addEntryWithDictionary(const std::shared_ptr<StoDict>& dict, bool retainPosition) override;
    using StoArchiveParser::addEntryWithDictionary;
    std::shared_ptr<StoHandle> handleForEntryWithDictionary(const StoDict& dict, bool wantChecksum) override;
    using StoArchiveParser::handleForEntryWithDictionary;
    std::string descriptionOfKey(std::string_view key) const override;
    std::optional<std::string> descriptionOfValueInDictionary(
        const StoDict& dict, std::string_view key) const override;

    // 0 when the 128 header bytes are no MacBinary header, else its version: 1, 2 or 3.
    static int macBinaryVersionForHeader(const StoData& header);

protected:
    // Both answer true when they consumed the entry.
    bool parseAppleDoubleWithDictionary(const std::shared_ptr<StoDict>& dict, const StoPathRef& name);
    bool parseMacBinaryWithDictionary(const std::shared_ptr<StoDict>& dict, const StoPathRef& name);

    void setPreviousFilename(StoPathRef name) { previousname_ = std::move(name); }

    StoPathRef topOfDittoDirectoryStack() const;
    void pushDittoDirectory(StoPathRef directory) { dittodirectorystack_.push_back(std::move(directory)); }
    void popDittoDirectoryStackUntilCanonicalPrefixFor(const StoPath& path);

    void queueDittoDictionary(std::shared_ptr<StoDict> dict, StoData data);
    void addQueuedDittoDictionaryAndRetainPosition(bool retainPosition);
    void addQueuedDittoDictionaryWithName(const StoPathRef& name, bool isDirectory, bool retainPosition);

    // Hand on an entry whose fork the delegate may open during the hand-off from these bytes
    // or this open stream instead of from the archive.
    void addEntryWithDictionary(
        const std::shared_ptr<StoDict>& dict, bool retainPosition, const StoData& data);
    void addEntryWithDictionary(
        const std::shared_ptr<StoDict>& dict, bool retainPosition, const std::shared_ptr<StoHandle>& handle);

private:
    std::shared_ptr<StoDict> appleDoubleForkDictionary(const std::shared_ptr<StoDict>& dict,
        const StoData& contents, const StoPathRef& name, bool directoryFork);
    std::shared_ptr<StoDict> macBinaryCommonDictionary(
        const std::shared_ptr<StoDict>& dict, const StoData& header, const StoPathRef& name);
    void handOn(const std::shared_ptr<StoDict>& dict, bool retainPosition, std::optional<StoData> data,
        std::shared_ptr<StoHandle> handle);

    StoPathRef previousname_;
    std::vector<StoPathRef> dittodirectorystack_;
    std::shared_ptr<StoDict> queueddittoentry_;
    StoData queueddittodata_;
    // Valid only while one entry is being handed to the delegate.
    const StoDict* cachedentry_ = nullptr;
    std::optional<StoData> cacheddata_;
    std::shared_ptr<StoHandle> cachedhandle_;
};
