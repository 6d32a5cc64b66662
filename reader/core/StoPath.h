// The immutable path of an archive entry: a chain of parts, each one decoded component or a
// run of raw bytes split at separator bytes and decoded lazily through a string source.
// Renders the sanitized relative path under which an entry is written to disk.
#pragma once

#include "platform/StoEncodings.h"
#include "reader/core/StoData.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class StoString;
class StoStringSource;

// Paths form a chain of immutable parts linked from the last part back to the first through
// parent_. Each part answers for itself through the protected virtuals, and the public methods
// combine those answers along the chain. Copying is deleted, so a new path can only reuse parts by
// copyWithParent.
class StoPath : public std::enable_shared_from_this<StoPath> {
public:
    using Ref = std::shared_ptr<const StoPath>;

    // A default-constructed node is an empty part: it is not absolute, has depth 0 and adds no
    // components.
    StoPath() = default;
    explicit StoPath(Ref parent);
    virtual ~StoPath() = default;
    StoPath(const StoPath&) = delete;
    StoPath& operator=(const StoPath&) = delete;

    static Ref emptyPath();
    // The whole text as one component, "/" included.
    static Ref pathWithString(std::string string);
    static Ref pathWithStringComponents(const std::vector<std::string>& components);
    // Split at "/": a leading "/" is the root; runs of "/" count as one.
    static Ref separatedPathWithString(std::string_view string);
    static Ref decodedPathWithData(
        const StoData& data, std::string_view encodingName, std::string_view separators);
    // Feeds the bytes to the source; paths of ASCII and separators are decoded at once.
    static Ref analyzedPathWithData(
        const StoData& data, const std::shared_ptr<StoStringSource>& source, std::string_view separators);

    const Ref& parent() const { return parent_; }
    bool isAbsolute() const;
    bool isEmpty() const;
    // These forms use the path's own encodingName(); the WithEncodingName variants decode raw
    // parts under a name the caller picks.
    int depth() const { return depthWithEncodingName(encodingName()); }
    int depthWithEncodingName(std::string_view encodingName) const;
    std::vector<std::string> pathComponents() const { return pathComponentsWithEncodingName(encodingName()); }
    std::vector<std::string> pathComponentsWithEncodingName(std::string_view encodingName) const;
    std::vector<std::string> canonicalPathComponents() const;
    std::vector<std::string> canonicalPathComponentsWithEncodingName(std::string_view encodingName) const;
    std::string lastPathComponent() const { return lastPathComponentWithEncodingName(encodingName()); }
    std::string lastPathComponentWithEncodingName(std::string_view encodingName) const;
    std::string firstPathComponent() const { return firstPathComponentWithEncodingName(encodingName()); }
    std::string firstPathComponentWithEncodingName(std::string_view encodingName) const;
    std::string firstCanonicalPathComponent() const;
    std::string firstCanonicalPathComponentWithEncodingName(std::string_view encodingName) const;

    bool isCanonicallyEqual(const StoPath& other) const;
    bool isCanonicallyEqual(const StoPath& other, std::string_view encodingName) const;
    bool hasCanonicalPrefix(const StoPath& other) const;
    bool hasCanonicalPrefix(const StoPath& other, std::string_view encodingName) const;
    // A prefix test therefore compares canonical components rather than raw bytes or spelling.
    bool hasPrefix(const StoPath& other) const { return hasCanonicalPrefix(other); }

    // A relative path that stays inside the destination, whatever the archive holds.
    std::string sanitizedPathString() const { return sanitizedPathStringWithEncodingName(encodingName()); }
    std::string sanitizedPathStringWithEncodingName(std::string_view encodingName) const;
    std::string sanitizedPathStringWithEncoding(StoStringEncoding encoding) const;
    [[deprecated("use sanitizedPathStringWithEncodingName")]] Ref safePath() const;

    Ref pathByDeletingLastPathComponent() const;
    Ref pathByDeletingLastPathComponentWithEncodingName(std::string_view encodingName) const;
    Ref pathByDeletingFirstPathComponent() const;
    Ref pathByDeletingFirstPathComponentWithEncodingName(std::string_view encodingName) const;
    Ref pathByAppendingStoStringComponent(const StoString& component) const;
    Ref pathByAppendingPath(const Ref& path) const;

    // The name protocol shared with StoString.
    std::shared_ptr<StoStringSource> source() const;
    std::string encodingName() const;
    bool encodingIsKnown() const;
    float confidence() const;
    StoStringEncoding encoding() const;
    bool canDecodeWithEncodingName(std::string_view encodingName) const;
    bool canDecodeWithEncoding(StoStringEncoding encoding) const;
    std::string string() const { return stringWithEncodingName(encodingName()); }
    std::string stringWithEncodingName(std::string_view encodingName) const;
    std::string stringWithEncoding(StoStringEncoding encoding) const;
    StoData data() const;

    bool isEqual(const StoPath& other) const;
    size_t hash() const;
    std::string description() const { return string(); }

protected:
    // What each kind of part answers for itself; the chain operations combine them.
    virtual Ref copyWithParent(Ref parent) const;
    virtual bool isPartEqual(const StoPath& other) const;
    virtual size_t partHash() const { return 0; }
    virtual bool isPartAbsolute() const { return false; }
    virtual bool isPartEmpty() const { return true; }
    virtual int depthOfPartWithEncodingName(std::string_view) const { return 0; }
    virtual void addPathComponentsOfPartToArray(std::vector<std::string>&, std::string_view) const { }
    virtual std::string lastPathComponentOfPartWithEncodingName(std::string_view) const { return {}; }
    virtual std::string firstPathComponentOfPartWithEncodingName(std::string_view) const { return {}; }
    // Of the part kinds shown, only StoRawPath overrides these two deleting hooks; the base part
    // and StoStringPath return null.
    virtual Ref pathByDeletingLastPathComponentOfPartWithEncodingName(std::string_view) const
    {
        return nullptr;
    }
    virtual Ref pathByDeletingFirstPathComponentOfPartWithEncodingName(std::string_view) const
    {
        return nullptr;
    }
    // A decoded part or an empty part can be rendered under any encoding name.
    virtual bool canDecodePartWithEncodingName(std::string_view) const { return true; }
    virtual void appendPathForPartToData(std::vector<uint8_t>&) const { }
    virtual std::shared_ptr<StoStringSource> sourceForPart() const { return nullptr; }

private:
    // Canonical components, tagged with the encoding name they were computed under, so a request
    // under a different name cannot reuse them.
    struct CanonicalCache {
        std::string encodingName;
        std::vector<std::string> components;
    };

    void addPathComponentsToArray(std::vector<std::string>& components, std::string_view encodingName) const;
    void appendPathToData(std::vector<uint8_t>& bytes) const;
    Ref appendingPartsOf(const StoPath& path) const;

    // Null for the first part of a chain.
    Ref parent_;
    // Mutable so const queries can fill it; the atomic shared pointer to a const cache lets one
    // thread publish a new cache while others keep reading the snapshot they loaded.
    mutable std::atomic<std::shared_ptr<const CanonicalCache>> cache_;
};

// One decoded component.
class StoStringPath final : public StoPath {
public:
    // An empty string makes an empty part, and exactly "/" makes the absolute root part.
    StoStringPath(std::string string, Ref parent = nullptr)
        : StoPath(std::move(parent))
        , string_(std::move(string))
    {
    }
    const std::string& componentString() const { return string_; }

protected:
    Ref copyWithParent(Ref parent) const override;
    bool isPartEqual(const StoPath& other) const override;
    size_t partHash() const override;
    bool isPartAbsolute() const override { return string_ == "/"; }
    bool isPartEmpty() const override { return string_.empty(); }
    // Always counts as one component, under every encoding name.
    int depthOfPartWithEncodingName(std::string_view) const override { return 1; }
    void addPathComponentsOfPartToArray(std::vector<std::string>& components, std::string_view) const override
    {
        components.push_back(string_);
    }
    std::string lastPathComponentOfPartWithEncodingName(std::string_view) const override { return string_; }
    std::string firstPathComponentOfPartWithEncodingName(std::string_view) const override { return string_; }
    void appendPathForPartToData(std::vector<uint8_t>& bytes) const override;

private:
    std::string string_;
};

// Raw bytes of one or more components, split at any of the separator bytes.
class StoRawPath final : public StoPath {
public:
    // The separators are a set of byte values, and any one of them ends a component.
    StoRawPath(
        StoData data, std::shared_ptr<StoStringSource> source, std::string separators, Ref parent = nullptr);

protected:
    Ref copyWithParent(Ref parent) const override;
    bool isPartEqual(const StoPath& other) const override;
    size_t partHash() const override;
    bool isPartAbsolute() const override;
    // Empty exactly when there are no bytes, whatever the separators.
    bool isPartEmpty() const override { return data_.empty(); }
    int depthOfPartWithEncodingName(std::string_view encodingName) const override;
    void addPathComponentsOfPartToArray(
        std::vector<std::string>& components, std::string_view encodingName) const override;
    std::string lastPathComponentOfPartWithEncodingName(std::string_view encodingName) const override;
    std::string firstPathComponentOfPartWithEncodingName(std::string_view encodingName) const override;
    Ref pathByDeletingLastPathComponentOfPartWithEncodingName(std::string_view encodingName) const override;
    Ref pathByDeletingFirstPathComponentOfPartWithEncodingName(std::string_view encodingName) const override;
    bool canDecodePartWithEncodingName(std::string_view encodingName) const override;
    void appendPathForPartToData(std::vector<uint8_t>& bytes) const override;
    // Only raw parts carry a string source; the other part kinds return null.
    std::shared_ptr<StoStringSource> sourceForPart() const override { return source_; }

private:
    // Byte offsets into data_ of one component.
    struct Range {
        size_t start, end;
    };
    // One split of data_ under one encoding name, kept both as byte ranges and as decoded texts.
    struct Components {
        std::string encodingName;
        std::vector<Range> ranges;
        std::vector<std::string> texts;
    };

    // Split and decoded once per encoding name asked.
    std::shared_ptr<const Components> components(std::string_view encodingName) const;

    StoData data_;
    std::shared_ptr<StoStringSource> source_;
    std::string separators_;
    // A single slot, so it holds at most one encoding name's split at a time; being atomic, a
    // const call can replace it while other threads still read the old one.
    mutable std::atomic<std::shared_ptr<const Components>> components_;
};
