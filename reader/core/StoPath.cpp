/*
 * Builds paths as chains of nodes: each holds one part and an optional parent. Walks recurse into
 * parent_ first, so components come out root to leaf. A StoStringPath part holds decoded text. A
 * StoRawPath part holds name bytes, a StoStringSource and separator bytes, and splits and decodes
 * them in whichever encoding is asked for. The base class walks the chain and calls per-part
 * virtuals that subclasses override. Canonical components, with "." removed and ".." folded, are
 * cached with the encoding that made them, and they back the equality, prefix and sanitized-string
 * methods.
 */
#include "reader/core/StoPath.h"

#include "reader/core/StoPlatform.h"
#include "reader/core/StoString.h"

#include <cstdio>
#include <functional>

namespace {

// Longest file name component the common file systems take, in bytes.
constexpr size_t kMaxComponentBytes = 255;

// Half-open byte offsets [start, end) into a name.
struct ByteRange {
    size_t start, end;
};

bool isSeparator(uint8_t byte, std::string_view separators)
{
    return separators.find(static_cast<char>(byte)) != std::string_view::npos;
}

// Components of raw bytes. A separator splits only where the bytes before it decode on their
// own, so the second byte of a double-byte character is never taken for a separator.
std::vector<ByteRange> splitComponents(
    const uint8_t* bytes, size_t length, std::string_view separators, StoStringEncoding encoding)
{
    std::vector<ByteRange> ranges;
    size_t end = 0;
    // A leading separator becomes its own one-byte range, which componentText turns into the root
    // "/".
    if (length > 0 && isSeparator(bytes[0], separators)) {
        ranges.push_back({0, 1});
        end = 1;
    }
    while (end < length) {
        size_t start = end;
        // Runs of separators are skipped, so doubled separators make no empty components and
        // trailing ones make none at all.
        while (start < length && isSeparator(bytes[start], separators))
            start++;
        if (start == length) break;
        // If no separator has decodable bytes before it, the rest of the data is one component.
        end = length;
        for (size_t i = start; i < length; i++) {
            if (isSeparator(bytes[i], separators)
                && StoEncodings::canDecode(bytes + start, i - start, encoding)) {
                // Example with "/" as separator: "/ab/c" gives {0,1}, {1,3}, {4,5}.
                end = i;
                break;
            }
        }
        ranges.push_back({start, end});
    }
    return ranges;
}

std::string componentText(
    const uint8_t* bytes, ByteRange range, std::string_view separators, std::string_view encodingName)
{
    // Only the leading one-byte root range becomes "/"; all other ranges go through the byte
    // escaper.
    if (range.start == 0 && range.end == 1 && isSeparator(bytes[0], separators)) return "/";
    return StoString::escapedStringForBytes(bytes + range.start, range.end - range.start, encodingName);
}

// A component as a file name: no "/" and no NUL, and short enough for the file system.
std::string sanitizedPathComponent(const std::string& name)
{
    std::string component = StoPlatform::sanitizedPathComponent(name);
    if (component.size() > kMaxComponentBytes) {
        size_t cut = kMaxComponentBytes;
        // UTF-8 continuation bytes are 10xxxxxx, so backing up to a lead byte keeps a character
        // whole. Example: a 3-byte character at 253 to 255 cuts at 253, leaving 253 bytes.
        while (cut > 0 && (static_cast<uint8_t>(component[cut]) & 0xC0) == 0x80)
            cut--;
        component.resize(cut);
    }
    return component;
}

StoPath::Ref chainOfComponents(const std::vector<std::string>& components)
{
    StoPath::Ref path;
    // Each component becomes the child of the one before, so the last is the leaf returned. An
    // empty list gives the shared empty path.
    for (const auto& component : components)
        path = std::make_shared<StoStringPath>(component, path);
    return path ? path : StoPath::emptyPath();
}

} // namespace

// An empty parent is stored as null, so no chain contains an empty node.
StoPath::StoPath(Ref parent)
    : parent_(parent && parent->isEmpty() ? nullptr : std::move(parent))
{
}

// ---- creating paths ----

StoPath::Ref StoPath::emptyPath()
{
    static const Ref empty = std::make_shared<StoPath>();
    return empty;
}

StoPath::Ref StoPath::pathWithString(std::string string)
{
    // The whole string is one part; "/" inside it is not split.
    return std::make_shared<StoStringPath>(std::move(string));
}

StoPath::Ref StoPath::pathWithStringComponents(const std::vector<std::string>& components)
{
    return chainOfComponents(components);
}

StoPath::Ref StoPath::separatedPathWithString(std::string_view string)
{
    std::vector<std::string> components;
    // Example: "/a//b/" gives "/", "a", "b".
    if (string.starts_with('/')) components.emplace_back("/");
    size_t start = 0;
    while (start < string.size()) {
        size_t end = string.find('/', start);
        if (end == std::string_view::npos) end = string.size();
        if (end > start) components.emplace_back(string.substr(start, end - start));
        start = end + 1;
    }
    return chainOfComponents(components);
}

StoPath::Ref StoPath::decodedPathWithData(
    const StoData& data, std::string_view encodingName, std::string_view separators)
{
    auto ranges
        = splitComponents(data.data(), data.size(), separators, StoEncodings::encodingForName(encodingName));
    std::vector<std::string> components;
    for (auto range : ranges)
        components.push_back(componentText(data.data(), range, separators, encodingName));
    return chainOfComponents(components);
}

StoPath::Ref StoPath::analyzedPathWithData(
    const StoData& data, const std::shared_ptr<StoStringSource>& source, std::string_view separators)
{
    // The source sees every name's bytes before the ASCII test.
    source->analyzeData(data);
    bool plain = true;
    for (uint8_t byte : data) {
        // Separator bytes never count against plain ASCII. Plain names decode now as string paths;
        // others stay raw for later decoding.
        if (byte >= 0x80 && !isSeparator(byte, separators)) {
            plain = false;
            break;
        }
    }
    if (plain) return decodedPathWithData(data, "US-ASCII", separators);
    return std::make_shared<StoRawPath>(data, source, std::string(separators));
}

// ---- queries ----

bool StoPath::isAbsolute() const
{
    // Only the root-most node decides whether the path is absolute.
    return parent_ ? parent_->isAbsolute() : isPartAbsolute();
}

bool StoPath::isEmpty() const
{
    return !parent_ && isPartEmpty();
}

int StoPath::depthWithEncodingName(std::string_view encodingName) const
{
    int depth = depthOfPartWithEncodingName(encodingName);
    return parent_ ? depth + parent_->depthWithEncodingName(encodingName) : depth;
}

void StoPath::addPathComponentsToArray(
    std::vector<std::string>& components, std::string_view encodingName) const
{
    // The parent goes first, so components come out root to leaf.
    if (parent_) parent_->addPathComponentsToArray(components, encodingName);
    addPathComponentsOfPartToArray(components, encodingName);
}

std::vector<std::string> StoPath::pathComponentsWithEncodingName(std::string_view encodingName) const
{
    std::vector<std::string> components;
    addPathComponentsToArray(components, encodingName);
    return components;
}

std::vector<std::string> StoPath::canonicalPathComponents() const
{
    return canonicalPathComponentsWithEncodingName(encodingName());
}

std::vector<std::string> StoPath::canonicalPathComponentsWithEncodingName(std::string_view encodingName) const
{
    // Only one encoding is cached; asking for another recomputes and replaces it. The atomic load
    // and store let concurrent callers see either the old or the new cache whole.
    auto cached = cache_.load(std::memory_order_acquire);
    if (cached && cached->encodingName == encodingName) return cached->components;

    auto components = pathComponentsWithEncodingName(encodingName);
    std::erase(components, ".");
    // A ".." removes the name before it, unless that is itself a ".."; the root counts as a name.
    size_t i = 1;
    // Starting at 1 means a first ".." is never folded. Example: "a", "b", "..", "..", "c" folds
    // to "c", and "/", ".." folds to nothing.
    while (i < components.size()) {
        if (components[i] == ".." && components[i - 1] != "..") {
            components.erase(components.begin() + static_cast<ptrdiff_t>(i - 1),
                components.begin() + static_cast<ptrdiff_t>(i + 1));
            if (i > 1) i--;
        } else {
            i++;
        }
    }
    cache_.store(
        std::make_shared<const CanonicalCache>(CanonicalCache {std::string(encodingName), components}),
        std::memory_order_release);
    return components;
}

std::string StoPath::lastPathComponentWithEncodingName(std::string_view encodingName) const
{
    // Only this node's own part is consulted, so a part with no components gives "".
    return lastPathComponentOfPartWithEncodingName(encodingName);
}

std::string StoPath::firstPathComponentWithEncodingName(std::string_view encodingName) const
{
    return parent_ ? parent_->firstPathComponentWithEncodingName(encodingName)
                   : firstPathComponentOfPartWithEncodingName(encodingName);
}

std::string StoPath::firstCanonicalPathComponent() const
{
    return firstCanonicalPathComponentWithEncodingName(encodingName());
}

std::string StoPath::firstCanonicalPathComponentWithEncodingName(std::string_view encodingName) const
{
    auto components = canonicalPathComponentsWithEncodingName(encodingName);
    return components.empty() ? std::string() : components.front();
}

bool StoPath::isCanonicallyEqual(const StoPath& other) const
{
    return isCanonicallyEqual(other, encodingName());
}

bool StoPath::isCanonicallyEqual(const StoPath& other, std::string_view encodingName) const
{
    return canonicalPathComponentsWithEncodingName(encodingName)
        == other.canonicalPathComponentsWithEncodingName(encodingName);
}

bool StoPath::hasCanonicalPrefix(const StoPath& other) const
{
    return hasCanonicalPrefix(other, encodingName());
}

bool StoPath::hasCanonicalPrefix(const StoPath& other, std::string_view encodingName) const
{
    auto mine = canonicalPathComponentsWithEncodingName(encodingName);
    auto prefix = other.canonicalPathComponentsWithEncodingName(encodingName);
    // The test compares whole components: "ab" is not a prefix of "abc".
    return prefix.size() <= mine.size() && std::equal(prefix.begin(), prefix.end(), mine.begin());
}

std::string StoPath::sanitizedPathStringWithEncodingName(std::string_view encodingName) const
{
    auto components = canonicalPathComponentsWithEncodingName(encodingName);
    std::string result;
    size_t first = !components.empty() && components.front() == "/" ? 1 : 0;
    for (size_t i = first; i < components.size(); i++) {
        // Empty names would merge with their neighbours; leading ".." must not climb out.
        std::string part = components[i] == ".." ? "__Parent__" : sanitizedPathComponent(components[i]);
        if (part.empty()) continue;
        if (!result.empty()) result += '/';
        result += part;
    }
    return result.empty() ? "." : result;
}

std::string StoPath::sanitizedPathStringWithEncoding(StoStringEncoding encoding) const
{
    return sanitizedPathStringWithEncodingName(StoString::encodingNameForEncoding(encoding));
}

StoPath::Ref StoPath::safePath() const
{
    std::fprintf(stderr,
        "Warning: -[StoPath safePath] is deprecated. Use -[StoPath "
        "sanitizedPathStringWithEncodingName:] instead.\n");
    auto components = canonicalPathComponents();
    size_t dropped = 0;
    // Example: "/", "..", "a" becomes the relative path "a".
    while (dropped < components.size() && (components[dropped] == ".." || components[dropped] == "/"))
        dropped++;
    if (dropped == 0) return shared_from_this();
    if (dropped == components.size()) return nullptr;
    return chainOfComponents({components.begin() + static_cast<ptrdiff_t>(dropped), components.end()});
}

// ---- deriving paths ----

StoPath::Ref StoPath::pathByDeletingLastPathComponent() const
{
    return pathByDeletingLastPathComponentWithEncodingName(encodingName());
}

StoPath::Ref StoPath::pathByDeletingLastPathComponentWithEncodingName(std::string_view encodingName) const
{
    // When the part cannot drop its own last component, such as a single name, the parent is what
    // remains.
    if (auto path = pathByDeletingLastPathComponentOfPartWithEncodingName(encodingName)) return path;
    return parent_ ? parent_ : emptyPath();
}

StoPath::Ref StoPath::pathByDeletingFirstPathComponent() const
{
    return pathByDeletingFirstPathComponentWithEncodingName(encodingName());
}

StoPath::Ref StoPath::pathByDeletingFirstPathComponentWithEncodingName(std::string_view encodingName) const
{
    // The first component lives in the root-most node, so each node above is rebuilt over the
    // shortened parent.
    if (parent_)
        return copyWithParent(parent_->pathByDeletingFirstPathComponentWithEncodingName(encodingName));
    if (auto path = pathByDeletingFirstPathComponentOfPartWithEncodingName(encodingName)) return path;
    return emptyPath();
}

StoPath::Ref StoPath::pathByAppendingStoStringComponent(const StoString& component) const
{
    // Empty separators keep a raw component's bytes from ever being split.
    if (component.isRaw())
        return std::make_shared<StoRawPath>(component.data(), component.source(), "", shared_from_this());
    return std::make_shared<StoStringPath>(component.string(), shared_from_this());
}

StoPath::Ref StoPath::pathByAppendingPath(const Ref& path) const
{
    if (!path || path->isEmpty()) return shared_from_this();
    return appendingPartsOf(*path);
}

StoPath::Ref StoPath::appendingPartsOf(const StoPath& path) const
{
    // Each node of the appended path is rebuilt from its root down on top of this path; none of
    // its nodes are shared.
    Ref base = path.parent_ ? appendingPartsOf(*path.parent_) : shared_from_this();
    return path.copyWithParent(base);
}

StoPath::Ref StoPath::copyWithParent(Ref parent) const
{
    return std::make_shared<StoPath>(std::move(parent));
}

// ---- the name protocol ----

std::shared_ptr<StoStringSource> StoPath::source() const
{
    // The nearest node that has its own source wins.
    if (auto source = sourceForPart()) return source;
    return parent_ ? parent_->source() : nullptr;
}

std::string StoPath::encodingName() const
{
    auto source = this->source();
    return source ? source->encodingName() : "UTF-8";
}

bool StoPath::encodingIsKnown() const
{
    auto source = this->source();
    return !source || source->hasFixedEncoding();
}

float StoPath::confidence() const
{
    auto source = this->source();
    return source ? source->confidence() : 1.0f;
}

StoStringEncoding StoPath::encoding() const
{
    auto source = this->source();
    return source ? source->encoding() : StoUTF8StringEncoding;
}

bool StoPath::canDecodeWithEncodingName(std::string_view encodingName) const
{
    // Every node in the chain must decode.
    return canDecodePartWithEncodingName(encodingName)
        && (!parent_ || parent_->canDecodeWithEncodingName(encodingName));
}

bool StoPath::canDecodeWithEncoding(StoStringEncoding encoding) const
{
    return canDecodeWithEncodingName(StoString::encodingNameForEncoding(encoding));
}

std::string StoPath::stringWithEncodingName(std::string_view encodingName) const
{
    auto components = pathComponentsWithEncodingName(encodingName);
    if (components.empty()) return ".";
    if (components.size() == 1) return components.front();
    std::string result;
    for (size_t i = 0; i < components.size(); i++) {
        // Example: "/", "a", "b" gives "/a/b". A single component is returned as is, so the root
        // alone gives "/".
        if (i == 0 && components[i] == "/") continue;
        if (i > 0) result += '/';
        // A "/" inside a name becomes ":" so that it cannot read as a separator.
        for (char c : components[i])
            result += c == '/' ? ':' : c;
    }
    return result;
}

std::string StoPath::stringWithEncoding(StoStringEncoding encoding) const
{
    return stringWithEncodingName(StoString::encodingNameForEncoding(encoding));
}

StoData StoPath::data() const
{
    std::vector<uint8_t> bytes;
    appendPathToData(bytes);
    return StoData(std::move(bytes));
}

void StoPath::appendPathToData(std::vector<uint8_t>& bytes) const
{
    // Example: root string part then "a" writes "/a", since the root part writes nothing itself.
    if (parent_) {
        parent_->appendPathToData(bytes);
        bytes.push_back('/');
    }
    appendPathForPartToData(bytes);
}

bool StoPath::isEqual(const StoPath& other) const
{
    if (!isPartEqual(other)) return false;
    // Both chains must end at the same depth.
    if (!parent_ || !other.parent_) return !parent_ && !other.parent_;
    return parent_->isEqual(*other.parent_);
}

bool StoPath::isPartEqual(const StoPath& other) const
{
    // The base part matches only another node of exactly the base type.
    return typeid(other) == typeid(StoPath);
}

size_t StoPath::hash() const
{
    // XOR ignores the order of parts, and two equal parts cancel.
    return partHash() ^ (parent_ ? parent_->hash() : 0);
}

// ---- StoStringPath ----

StoPath::Ref StoStringPath::copyWithParent(Ref parent) const
{
    return std::make_shared<StoStringPath>(string_, std::move(parent));
}

bool StoStringPath::isPartEqual(const StoPath& other) const
{
    const auto* path = dynamic_cast<const StoStringPath*>(&other);
    return path && path->string_ == string_;
}

size_t StoStringPath::partHash() const
{
    return std::hash<std::string>()(string_);
}

void StoStringPath::appendPathForPartToData(std::vector<uint8_t>& bytes) const
{
    // The root is written by the separator that its child puts after it.
    if (!parent() && isPartAbsolute()) return;
    // The string is written as escaped ASCII, not as its raw bytes.
    StoData escaped = StoString::escapedASCIIDataForString(string_);
    bytes.insert(bytes.end(), escaped.begin(), escaped.end());
}

// ---- StoRawPath ----

StoRawPath::StoRawPath(
    StoData data, std::shared_ptr<StoStringSource> source, std::string separators, Ref parent)
    : StoPath(std::move(parent))
    , data_(std::move(data))
    , source_(std::move(source))
    , separators_(std::move(separators))
{
}

std::shared_ptr<const StoRawPath::Components> StoRawPath::components(std::string_view encodingName) const
{
    auto cached = components_.load(std::memory_order_acquire);
    if (cached && cached->encodingName == encodingName) return cached;
    auto fresh = std::make_shared<Components>();
    fresh->encodingName = encodingName;
    for (auto range : splitComponents(
             data_.data(), data_.size(), separators_, StoEncodings::encodingForName(encodingName))) {
        fresh->ranges.push_back({range.start, range.end});
        fresh->texts.push_back(componentText(data_.data(), range, separators_, encodingName));
    }
    components_.store(fresh, std::memory_order_release);
    return fresh;
}

StoPath::Ref StoRawPath::copyWithParent(Ref parent) const
{
    return std::make_shared<StoRawPath>(data_, source_, separators_, std::move(parent));
}

bool StoRawPath::isPartEqual(const StoPath& other) const
{
    const auto* path = dynamic_cast<const StoRawPath*>(&other);
    // Sources are compared by pointer, not by content.
    return path && path->data_ == data_ && path->source_ == source_ && path->separators_ == separators_;
}

size_t StoRawPath::partHash() const
{
    // Only the bytes are hashed, and equal parts always have equal bytes.
    return std::hash<std::string_view>()(data_.view());
}

bool StoRawPath::isPartAbsolute() const
{
    return !data_.empty() && isSeparator(data_[0], separators_);
}

int StoRawPath::depthOfPartWithEncodingName(std::string_view encodingName) const
{
    return static_cast<int>(components(encodingName)->ranges.size());
}

void StoRawPath::addPathComponentsOfPartToArray(
    std::vector<std::string>& components, std::string_view encodingName) const
{
    auto parts = this->components(encodingName);
    components.insert(components.end(), parts->texts.begin(), parts->texts.end());
}

std::string StoRawPath::lastPathComponentOfPartWithEncodingName(std::string_view encodingName) const
{
    auto parts = components(encodingName);
    return parts->texts.empty() ? std::string() : parts->texts.back();
}

std::string StoRawPath::firstPathComponentOfPartWithEncodingName(std::string_view encodingName) const
{
    auto parts = components(encodingName);
    return parts->texts.empty() ? std::string() : parts->texts.front();
}

StoPath::Ref StoRawPath::pathByDeletingLastPathComponentOfPartWithEncodingName(
    std::string_view encodingName) const
{
    auto parts = components(encodingName);
    if (parts->ranges.empty()) return nullptr;
    // Example with "/" as separator: "a/b/c" backs over the separator before "c" and keeps "a/b",
    // and "/a" keeps "/". A lone name reaches 0 and gives null.
    size_t start = parts->ranges.back().start;
    size_t root = isPartAbsolute() ? 1 : 0;
    while (start > root && isSeparator(data_[start - 1], separators_))
        start--;
    if (start == 0) return nullptr;
    return std::make_shared<StoRawPath>(data_.subdata(0, start), source_, separators_, parent());
}

StoPath::Ref StoRawPath::pathByDeletingFirstPathComponentOfPartWithEncodingName(
    std::string_view encodingName) const
{
    auto parts = components(encodingName);
    if (parts->ranges.empty()) return nullptr;
    size_t end = parts->ranges.front().end;
    // Example: "/a" ends its first range at 1, so "a" is left; if only separators follow, the
    // result is null.
    while (end < data_.size() && isSeparator(data_[end], separators_))
        end++;
    if (end >= data_.size()) return nullptr;
    return std::make_shared<StoRawPath>(
        data_.subdata(end, data_.size() - end), source_, separators_, parent());
}

bool StoRawPath::canDecodePartWithEncodingName(std::string_view encodingName) const
{
    // The whole byte string is checked, separators included.
    return StoString::canDecodeData(data_, encodingName);
}

void StoRawPath::appendPathForPartToData(std::vector<uint8_t>& bytes) const
{
    // Written whole, a leading separator included, so that the name's bytes are never lost.
    bytes.insert(bytes.end(), data_.begin(), data_.end());
}
