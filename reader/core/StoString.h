// Entry names and comments: text already decoded, or raw bytes whose decoding waits until it
// is asked for, following the encoding that the archive's string source settles on.
#pragma once

#include "platform/StoEncodings.h"
#include "reader/core/CharsetDetector.h"
#include "reader/core/StoData.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Decides the encoding of the raw names of one archive: a fixed one, or the detector's guess.
class StoStringSource {
public:
    void analyzeData(const StoData& data) { analyzeBytes(data.data(), data.size()); }
    void analyzeBytes(const void* bytes, size_t length);
    bool hasAnalyzedData() const;

    std::string encodingName();
    float confidence();
    StoStringEncoding encoding();
    // The detector may only be used while no other thread uses this source.
    CharsetDetector& detector() { return detector_; }

    void setFixedEncodingName(std::optional<std::string> name);
    // 0 removes the fixed encoding.
    void setFixedEncoding(StoStringEncoding encoding);
    bool hasFixedEncoding() const;
    void setPrefersMacEncodings(bool mac);

private:
    mutable std::mutex lock_;
    CharsetDetector detector_;
    std::optional<std::string> fixedencodingname_;
    bool mac_ = false;
    bool hasanalyzeddata_ = false;
};

class StoString {
public:
    explicit StoString(std::string string)
        : string_(std::move(string))
    {
    }
    StoString(StoData data, std::shared_ptr<StoStringSource> source)
        : data_(std::move(data))
        , source_(std::move(source))
    {
    }

    // Encoding names and conversions. An unknown name converts to 0 and decodes nothing.
    static std::string encodingNameForEncoding(StoStringEncoding encoding);
    static StoStringEncoding encodingForEncodingName(std::string_view name);
    static bool canDecodeBytes(const void* bytes, size_t length, std::string_view encodingName);
    static bool canDecodeData(const StoData& data, std::string_view encodingName);
    static std::optional<std::string> stringForBytes(
        const void* bytes, size_t length, std::string_view encodingName);
    static std::optional<std::string> stringForData(const StoData& data, std::string_view encodingName);
    static std::optional<StoData> dataForString(std::string_view string, std::string_view encodingName);
    // (display name, IANA name) for each encoding offered to a person, in order.
    static std::vector<std::pair<std::string, std::string>> availableEncodingNames();

    static std::shared_ptr<const StoString> StoStringWithString(std::string string);
    // Feeds the bytes to the source; empty and ASCII names are decoded at once.
    static std::shared_ptr<const StoString> analyzedStoStringWithData(
        const StoData& data, const std::shared_ptr<StoStringSource>& source);
    // Bytes that do not decode in the named encoding keep their escaped form as text.
    static std::shared_ptr<const StoString> decodedStoStringWithData(
        const StoData& data, std::string_view encodingName);

    // The decoded text, or the escaped form of bytes that do not decode.
    static std::string escapedStringForData(const StoData& data, std::string_view encodingName);
    static std::string escapedStringForBytes(const void* bytes, size_t length, std::string_view encodingName);
    // ASCII as is, every other byte as "%xx".
    static std::string escapedASCIIStringForBytes(const void* bytes, size_t length);
    // UTF-16 units up to 127 as bytes, every other unit as "%uxxxx".
    static StoData escapedASCIIDataForString(std::string_view string);

    bool isRaw() const { return source_ != nullptr; }
    std::string string() const;
    std::string stringWithEncodingName(std::string_view encodingName) const;
    bool canDecodeWithEncodingName(std::string_view encodingName) const;
    StoData data() const;
    bool encodingIsKnown() const;
    std::string encodingName() const;
    float confidence() const;
    const std::shared_ptr<StoStringSource>& source() const { return source_; }
    StoStringEncoding encoding() const;
    bool canDecodeWithEncoding(StoStringEncoding encoding) const;
    std::string stringWithEncoding(StoStringEncoding encoding) const;

    bool hasASCIIPrefix(std::string_view prefix) const;
    std::shared_ptr<const StoString> StoStringByStrippingASCIIPrefixOfLength(size_t n) const;

    bool isEqual(const StoString& other) const;
    bool isEqual(std::string_view text) const { return string() == text; }
    size_t hash() const;
    std::string description() const { return string(); }

private:
    struct Decoded {
        std::string encodingName;
        std::string text;
    };

    StoData data_;
    std::string string_;
    std::shared_ptr<StoStringSource> source_;
    // The last decoding of raw bytes, so that reading a name again costs nothing.
    mutable std::atomic<std::shared_ptr<const Decoded>> decoded_;
};
