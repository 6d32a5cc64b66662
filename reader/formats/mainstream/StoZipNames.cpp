/*
 * Picks one encoding for the names of an archive that carry no UTF-8 flag, then decodes those
 * names in it. StoZipLegacyNames collects the raw bytes of each name passed to addName, up to a
 * sample limit. When encodingNameFor is asked for the archive's own guessed encoding, it runs a
 * charset detector over that sample, caches the result, and judges again only as the sample grows.
 * StoZipLegacyPath wraps an already analysed path and sends every decoding query through the
 * shared StoZipLegacyNames, so all names of one archive agree. One mutex guards the sample and the
 * cached verdict.
 */
#include "reader/formats/mainstream/StoZipNames.h"

#include <algorithm>

namespace {

// The encoding used whenever the detector's guess is rejected in verdict.
constexpr const char* zipOriginalEncoding = "IBM437";
// Enough names to judge a guess; more would only cost time.
constexpr size_t maxSampleBytes = 32 * 1024;
// Below this many bytes a fresh judgement costs next to nothing.
constexpr size_t freshJudgementBytes = 4096;

// No DOS or Windows machine wrote its names in a Mac encoding.
bool isMacEncoding(const std::string& name)
{
    // Prefix test: rfind from position 0 matches only at the start, so a name such as
    // "x-mac-roman" is caught.
    return name.rfind("x-mac", 0) == 0 || name == "macintosh";
}

bool hasControlRangeByte(const StoData& data)
{
    // Any single byte from 0x80 to 0x9F marks the whole name for the control-range check.
    return std::any_of(data.begin(), data.end(), [](uint8_t b) { return b >= 0x80 && b <= 0x9F; });
}

// U+0080-U+009F in UTF-8 are C2 80 to C2 9F.
bool hasC1Control(const std::string& text)
{
    // The loop stops one byte early because each test needs a byte pair; a text shorter than two
    // bytes returns false.
    for (size_t i = 0; i + 1 < text.size(); i++) {
        auto lead = static_cast<uint8_t>(text[i]);
        auto next = static_cast<uint8_t>(text[i + 1]);
        if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    }
    return false;
}

} // namespace

// ---- StoZipLegacyNames ----

StoZipLegacyNames::StoZipLegacyNames(std::shared_ptr<StoStringSource> source)
    : source(std::move(source))
{
}

// Called once per legacy name while entries are built; decoding queries may run at the same time,
// hence the lock.
void StoZipLegacyNames::addName(const StoData& name)
{
    std::lock_guard guard(lock_);
    // A name that would push the sample past the limit is dropped, but a later shorter one can
    // still fit: at 32700 bytes, a 100-byte name is skipped and a 60-byte one is kept.
    if (samplebytes_ + name.size() > maxSampleBytes) return;
    names_.push_back(name);
    samplebytes_ += name.size();
    // These names are also joined with '/' into one buffer, so misreadsControlRange can decode
    // them all in a single call.
    if (hasControlRangeByte(name)) {
        controlrange_.insert(controlrange_.end(), name.begin(), name.end());
        controlrange_.push_back('/');
    }
}

// Returns `requested` unchanged unless it is the string source's own guess; only that case is
// replaced by the verdict over these names.
std::string StoZipLegacyNames::encodingNameFor(std::string_view requested)
{
    // A chosen encoding, or one that is not the archive's guess, is the caller's decision.
    if (source->hasFixedEncoding()) return std::string(requested);
    // The lock is taken only after these checks, so requests for other encodings never wait on
    // detection.
    if (requested != source->encodingName()) return std::string(requested);
    std::lock_guard guard(lock_);
    return verdict();
}

// The archive-wide guess may have been taken before all names were seen; these names are
// judged afresh while they are few, and again whenever they have grown by a quarter.
std::string StoZipLegacyNames::verdict()
{
    // Stale when nothing was judged yet, or when the sample changed and is either still under 4096
    // bytes or has grown by a quarter. Judged at 8000 bytes, 9000 is not stale (under 10000), but
    // 10000 is.
    bool stale = verdict_.empty()
        || (samplebytes_ != judgedbytes_
            && (samplebytes_ < freshJudgementBytes || samplebytes_ >= judgedbytes_ + judgedbytes_ / 4));
    if (!stale) return verdict_;
    // Recorded before detection, so the same sample size is never judged twice.
    judgedbytes_ = samplebytes_;
    CharsetDetector detector;
    for (const StoData& name : names_)
        detector.analyzeData(name);
    std::optional<std::string> guess = detector.MIMECharset();
    // A guess is kept only if it exists, has positive confidence, is not a Mac encoding and
    // decodes the 0x80-0x9F names without C1 controls.
    bool trusted
        = guess && detector.confidence() > 0 && !isMacEncoding(*guess) && !misreadsControlRange(*guess);
    verdict_ = trusted ? *guess : zipOriginalEncoding;
    return verdict_;
}

bool StoZipLegacyNames::misreadsControlRange(const std::string& guess) const
{
    // With no name holding bytes 0x80-0x9F, no guess can be rejected by this test.
    if (controlrange_.empty()) return false;
    // A guess that cannot decode these bytes at all counts as misreading them.
    auto text = StoString::stringForBytes(controlrange_.data(), controlrange_.size(), guess);
    return !text || hasC1Control(*text);
}

// ---- StoZipLegacyPath ----

StoZipLegacyPath::StoZipLegacyPath(Ref raw, std::shared_ptr<StoZipLegacyNames> names, Ref parent)
    : StoPath(std::move(parent))
    , raw_(std::move(raw))
    , names_(std::move(names))
{
}

// Builds the path for one legacy name and feeds the same name to the shared sample, so the verdict
// covers every wrapped name.
StoPath::Ref StoZipLegacyPath::pathWithData(
    const StoData& data, const std::shared_ptr<StoZipLegacyNames>& names, std::string_view separators)
{
    // Plain names (and the decision for them) need no detour.
    Ref analyzed = StoPath::analyzedPathWithData(data, names->source, separators);
    // A path with no string source needs no encoding, so it is returned bare and its bytes stay
    // out of the sample.
    if (!analyzed->source()) return analyzed;
    names->addName(data);
    return std::make_shared<StoZipLegacyPath>(analyzed, names);
}

StoPath::Ref StoZipLegacyPath::copyWithParent(Ref parent) const
{
    return std::make_shared<StoZipLegacyPath>(raw_, names_, std::move(parent));
}

bool StoZipLegacyPath::isPartEqual(const StoPath& other) const
{
    const auto* path = dynamic_cast<const StoZipLegacyPath*>(&other);
    // Equal only when both wrap equal raw paths and share the same StoZipLegacyNames object, so
    // names from two archives never compare equal.
    return path && path->names_ == names_ && path->raw_->isEqual(*raw_);
}

int StoZipLegacyPath::depthOfPartWithEncodingName(std::string_view encodingName) const
{
    return raw_->depthWithEncodingName(effective(encodingName));
}

void StoZipLegacyPath::addPathComponentsOfPartToArray(
    std::vector<std::string>& components, std::string_view encodingName) const
{
    auto own = raw_->pathComponentsWithEncodingName(effective(encodingName));
    components.insert(components.end(), own.begin(), own.end());
}

std::string StoZipLegacyPath::lastPathComponentOfPartWithEncodingName(std::string_view encodingName) const
{
    return raw_->lastPathComponentWithEncodingName(effective(encodingName));
}

std::string StoZipLegacyPath::firstPathComponentOfPartWithEncodingName(std::string_view encodingName) const
{
    return raw_->firstPathComponentWithEncodingName(effective(encodingName));
}

StoPath::Ref StoZipLegacyPath::wrapped(const Ref& raw) const
{
    // A deletion that leaves nothing yields nullptr instead of an empty wrapper; otherwise the
    // result keeps this part's parent and shared names.
    if (!raw || raw->isEmpty()) return nullptr;
    return std::make_shared<StoZipLegacyPath>(raw, names_, parent());
}

StoPath::Ref StoZipLegacyPath::pathByDeletingLastPathComponentOfPartWithEncodingName(
    std::string_view encodingName) const
{
    return wrapped(raw_->pathByDeletingLastPathComponentWithEncodingName(effective(encodingName)));
}

StoPath::Ref StoZipLegacyPath::pathByDeletingFirstPathComponentOfPartWithEncodingName(
    std::string_view encodingName) const
{
    return wrapped(raw_->pathByDeletingFirstPathComponentWithEncodingName(effective(encodingName)));
}

bool StoZipLegacyPath::canDecodePartWithEncodingName(std::string_view encodingName) const
{
    return raw_->canDecodeWithEncodingName(effective(encodingName));
}

void StoZipLegacyPath::appendPathForPartToData(std::vector<uint8_t>& bytes) const
{
    // The undecoded bytes are appended, so the chosen encoding has no effect on the data form of
    // the path.
    StoData data = raw_->data();
    bytes.insert(bytes.end(), data.begin(), data.end());
}
