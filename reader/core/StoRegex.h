// POSIX extended regular expressions over the UTF-8 bytes of strings: step-by-step matching
// within a byte range, one-call questions, and patterns made from literals and globs.
#pragma once

#include <regex.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class StoRegex {
public:
    // Compilation flags are POSIX ones (2 = REG_ICASE); the extended syntax is always on.
    // Raises "StoRegexException" when the pattern does not compile.
    StoRegex(std::string_view pattern, int options = 0);
    ~StoRegex();
    StoRegex(const StoRegex&) = delete;
    StoRegex& operator=(const StoRegex&) = delete;

    static std::shared_ptr<StoRegex> regexWithPattern(std::string_view pattern, int options = 0);

    static std::string patternForLiteralString(std::string_view string);
    static std::string patternForGlob(std::string_view glob);
    // The placeholder allMatches() gives for a group that took no part.
    static const std::string& null();

    void beginMatchingString(std::string_view string);
    void beginMatchingData(std::string_view data) { beginMatchingData(data, 0, data.size()); }
    void beginMatchingData(std::string_view data, size_t location, size_t length);
    bool matchNext();
    void finishMatching();

    // Group i of the last match (0 = the whole match); nothing for a group that took no part.
    std::optional<std::string> stringForMatch(int i) const;
    std::vector<std::string> allMatches() const;
    // Byte offsets of group i of the last match in the data, (-1, -1) when it took no part.
    std::pair<int64_t, int64_t> rangeForMatch(int i) const;

    bool matchesString(std::string_view string);
    std::optional<std::string> matchedSubstringOfString(std::string_view string);
    std::optional<std::vector<std::string>> capturedSubstringsOfString(std::string_view string);
    std::vector<std::string> allMatchedSubstringsOfString(std::string_view string);
    std::vector<std::vector<std::string>> allCapturedSubstringsOfString(std::string_view string);
    std::vector<std::string> componentsOfSeparatedString(std::string_view string);

    const std::string& pattern() const { return patternstring_; }
    const std::string& description() const { return patternstring_; }

private:
    void checkIndex(int i) const;

    std::string patternstring_;
    regex_t preg_ {};
    std::vector<std::pair<int64_t, int64_t>> matches_;
    size_t rangeStart_ = 0;
    size_t rangeEnd_ = 0;
    bool lastMatchWasEmpty_ = false;
    std::string currdata_;
    bool matching_ = false;
};

// One-call questions about a string, each through a regex compiled with `options`.
bool matchedByPattern(std::string_view string, std::string_view pattern, int options = 0);
std::optional<std::string> substringMatchedByPattern(
    std::string_view string, std::string_view pattern, int options = 0);
std::optional<std::vector<std::string>> substringsCapturedByPattern(
    std::string_view string, std::string_view pattern, int options = 0);
std::vector<std::string> allSubstringsMatchedByPattern(
    std::string_view string, std::string_view pattern, int options = 0);
std::vector<std::vector<std::string>> allSubstringsCapturedByPattern(
    std::string_view string, std::string_view pattern, int options = 0);
std::vector<std::string> componentsSeparatedByPattern(
    std::string_view string, std::string_view pattern, int options = 0);
std::string escapedPattern(std::string_view string);
