#include "reader/core/CharsetDetector.h"

#include <uchardet/uchardet.h>

#include <algorithm>
#include <cstring>

namespace {

struct UchardetDeleter {
    void operator()(uchardet* detector) const { uchardet_delete(detector); }
};

// The detector freezes its answer at the end of data, so each question runs a fresh one.
std::optional<std::string> detectCharset(const std::vector<uint8_t>& samples)
{
    std::unique_ptr<uchardet, UchardetDeleter> detector(uchardet_new());
    if (!detector) return std::nullopt;
    if (uchardet_handle_data(detector.get(), reinterpret_cast<const char*>(samples.data()), samples.size())
        != 0) {
        return std::nullopt;
    }
    uchardet_data_end(detector.get());
    const char* name = uchardet_get_charset(detector.get());
    if (!name || !*name) return std::nullopt;
    return StoEncodings::canonicalName(name);
}

} // namespace

const std::vector<std::string>& CharsetDetector::possibleMIMECharsets()
{
    static const std::vector<std::string> names = {
        "UTF-8",
        "UTF-16BE",
        "UTF-16LE",
        "UTF-32BE",
        "UTF-32LE",
        "ISO-8859-2",
        "ISO-8859-5",
        "ISO-8859-7",
        "ISO-8859-8",
        "ISO-8859-8-I",
        "windows-1250",
        "windows-1251",
        "windows-1252",
        "windows-1253",
        "windows-1255",
        "KOI8-R",
        "Shift_JIS",
        "EUC-JP",
        "EUC-KR",
        "x-euc-tw",
        "ISO-2022-JP",
        "ISO-2022-CN",
        "ISO-2022-KR",
        "Big5",
        "GB2312",
        "HZ-GB-2312",
        "gb18030",
        "GB18030",
        "IBM855",
        "IBM866",
        "TIS-620",
        "X-ISO-10646-UCS-4-2143",
        "X-ISO-10646-UCS-4-3412",
        "x-mac-cyrillic",
        "x-mac-hebrew",
    };
    return names;
}

void CharsetDetector::analyzeBytes(const void* bytes, size_t length)
{
    if (length == 0) return;
    sawBytes_ = true;
    bool ascii = StoIsASCII(bytes, length);
    bool escapes = ascii && std::memchr(bytes, 0x1B, length) != nullptr;
    if (!ascii) {
        sawHighBytes_ = true;
        if (highBytesAreUTF8_ && !StoIsValidUTF8(bytes, length)) highBytesAreUTF8_ = false;
    }
    sawEscapes_ = sawEscapes_ || escapes;
    if ((ascii && !escapes) || samplesFull_) return;

    // Samples are kept whole (a cut could split a character), except a first one that alone
    // exceeds the limit.
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t room = maxSampleBytes - samples_.size();
    if (length + 1 > room) {
        samplesFull_ = true;
        if (!samples_.empty()) return;
        length = room - 1;
    }
    samples_.insert(samples_.end(), p, p + length);
    samples_.push_back('\n');
}

void CharsetDetector::reset()
{
    samples_.clear();
    samplesFull_ = sawBytes_ = sawHighBytes_ = sawEscapes_ = false;
    highBytesAreUTF8_ = true;
    statistical_.reset();
    detectedSize_ = 0;
}

const CharsetDetector::Answer& CharsetDetector::statisticalAnswer()
{
    // While the samples are few every new one can change the guess, so detection runs again
    // on each; beyond that only once they have grown by a quarter, so that a parser that reads
    // every name back as it makes it costs a bounded multiple of one run over all samples.
    size_t size = samples_.size();
    bool grown = size < smallSampleBytes || size >= detectedSize_ + detectedSize_ / 4
        || (samplesFull_ && size != detectedSize_);
    if (!statistical_ || (size != detectedSize_ && grown)) {
        detectedSize_ = size;
        Answer answer;
        answer.name = detectCharset(samples_);
        if (answer.name) answer.confidence = *answer.name == "US-ASCII" ? 0.0f : guessConfidence;
        statistical_ = answer;
    }
    return *statistical_;
}

CharsetDetector::Answer CharsetDetector::currentAnswer()
{
    if (!sawBytes_) return {};
    if (!sawHighBytes_ && !sawEscapes_) return {"US-ASCII", 0.0f};
    if (sawHighBytes_ && highBytesAreUTF8_) return {"UTF-8", 1.0f};
    return statisticalAnswer();
}

std::optional<std::string> CharsetDetector::MIMECharset()
{
    Answer answer = currentAnswer();
    confidence_ = answer.confidence;
    if (!answer.name) return std::nullopt;
    // Korean names are mostly in the Windows superset of EUC-KR.
    charset_ = *answer.name == "EUC-KR" ? "CP949" : *answer.name;
    return charset_;
}

float CharsetDetector::confidence()
{
    if (!charset_) MIMECharset();
    return confidence_;
}

StoStringEncoding CharsetDetector::encoding()
{
    auto name = MIMECharset();
    return name ? StoEncodings::encodingForName(*name) : StoInvalidStringEncoding;
}
