// Guesses the character encoding of the raw names of one archive, as an IANA name with a
// confidence from 0 to 1. Samples can be fed and the guess read in any order.
#pragma once

#include "platform/StoEncodings.h"
#include "reader/core/StoData.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class CharsetDetector {
public:
    // Confidence given to a statistical guess; the detector reports none of its own.
    static constexpr float guessConfidence = 0.8f;
    // Names with high bytes are kept up to this many bytes; later ones no longer change the guess.
    static constexpr size_t maxSampleBytes = 32 * 1024;
    // Up to this many bytes of samples, every new sample is taken into the guess at once.
    static constexpr size_t smallSampleBytes = 4 * 1024;

    static std::shared_ptr<CharsetDetector> detector() { return std::make_shared<CharsetDetector>(); }
    static const std::vector<std::string>& possibleMIMECharsets();

    void analyzeData(const StoData& data) { analyzeBytes(data.data(), data.size()); }
    void analyzeBytes(const void* bytes, size_t length);
    // Forgets the samples; the last answer stays readable until new samples arrive.
    void reset();
    // No further sample can change the statistical guess.
    bool done() const { return samplesFull_; }

    std::optional<std::string> MIMECharset();
    // The confidence that went with the last answer (computed now if there was none yet).
    float confidence();
    StoStringEncoding encoding();

private:
    struct Answer {
        std::optional<std::string> name;
        float confidence = 0;
    };
    Answer currentAnswer();
    const Answer& statisticalAnswer();

    std::vector<uint8_t> samples_;
    bool samplesFull_ = false;
    bool sawBytes_ = false;
    bool sawHighBytes_ = false;
    bool sawEscapes_ = false;
    bool highBytesAreUTF8_ = true;
    // The detector's verdict over the first detectedSize_ bytes of samples_.
    std::optional<Answer> statistical_;
    size_t detectedSize_ = 0;

    std::optional<std::string> charset_;
    float confidence_ = 0;
};
