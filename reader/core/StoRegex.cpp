/*
 * Wraps a POSIX regex_t compiled with REG_EXTENDED and runs it over a private copy of the data.
 * beginMatchingString or beginMatchingData copies the bytes and sets a byte range. Each matchNext
 * then searches from the end of the previous match and stores every group's offsets in matches_.
 * stringForMatch, rangeForMatch and allMatches read those offsets back against the copy.
 * finishMatching, or a failed search, ends the run, so further matchNext calls return false; the
 * one-call helpers and free functions are all built on this begin, match, finish sequence.
 */
#include "reader/core/StoRegex.h"

#include "reader/core/StoException.h"

#include <cstring>

namespace {

bool isSpecial(char c)
{
    // strchr also finds the string's terminating null, so the explicit check keeps '\0' from
    // counting as special.
    return std::strchr("$()*+.?[^{|\\", c) != nullptr && c != '\0';
}

void appendEscaped(std::string& pattern, char c)
{
    // Example: '.' is appended as "\." while 'a' is appended unchanged.
    if (isSpecial(c)) pattern += '\\';
    pattern += c;
}

} // namespace

StoRegex::StoRegex(std::string_view pattern, int options)
    : patternstring_(pattern)
{
    // REG_EXTENDED is ORed into whatever the caller passes, so options can only add flags such as
    // the case-insensitive one.
    int error = regcomp(&preg_, patternstring_.c_str(), options | REG_EXTENDED);
    if (error != 0) {
        char message[256];
        // The message is cut to fit the 256-byte buffer.
        regerror(error, &preg_, message, sizeof(message));
        throw StoException(
            "StoRegexException", "Could not compile regex \"" + patternstring_ + "\": " + message);
    }
    // One slot per group plus one for the whole match, all set to (-1, -1), so before any
    // successful match every group reads as taking no part.
    matches_.assign(preg_.re_nsub + 1, {-1, -1});
}

StoRegex::~StoRegex()
{
    // Copying is deleted, so each compiled regex_t is freed exactly once.
    regfree(&preg_);
}

std::shared_ptr<StoRegex> StoRegex::regexWithPattern(std::string_view pattern, int options)
{
    return std::make_shared<StoRegex>(pattern, options);
}

// Example: "a.b*" becomes "a\.b\*".
std::string StoRegex::patternForLiteralString(std::string_view string)
{
    std::string pattern;
    for (char c : string)
        appendEscaped(pattern, c);
    return pattern;
}

// Example: "*.tx?" becomes "^.*\.tx.$", anchored at both ends so the glob must cover the whole
// string; '[' and ']' pass through unescaped so bracket expressions keep their meaning.
std::string StoRegex::patternForGlob(std::string_view glob)
{
    std::string pattern = "^";
    for (size_t i = 0; i < glob.size(); i++) {
        char c = glob[i];
        if (c == '*') {
            pattern += ".*";
        } else if (c == '?') {
            pattern += '.';
        } else if (c == '[' || c == ']') {
            pattern += c;
        } else if (c == '\\' && i + 1 < glob.size()) {
            // A backslash makes the next character literal: "\*" in the glob becomes "\*" in the
            // pattern rather than ".*".
            appendEscaped(pattern, glob[++i]);
        } else if (c == '\\') {
            // A trailing backslash stands for itself.
            pattern += "\\\\";
        } else {
            appendEscaped(pattern, c);
        }
    }
    return pattern + "$";
}

const std::string& StoRegex::null()
{
    // A single static, default-constructed string shared by every call, so callers can hold it by
    // reference.
    static const std::string placeholder;
    return placeholder;
}

void StoRegex::beginMatchingString(std::string_view string)
{
    beginMatchingData(string);
}

void StoRegex::beginMatchingData(std::string_view data, size_t location, size_t length)
{
    // The data is copied, so the view passed in need not outlive the run, and all match offsets
    // index this copy.
    currdata_.assign(data);
    // Location and length are clamped to the data: with 10 bytes, location 4 and length 100 give
    // the range 4..10, and location 12 gives the empty range 10..10.
    rangeStart_ = std::min(location, currdata_.size());
    rangeEnd_ = rangeStart_ + std::min(length, currdata_.size() - rangeStart_);
    lastMatchWasEmpty_ = false;
    matching_ = true;
}

bool StoRegex::matchNext()
{
    if (!matching_) return false;
    size_t start = rangeStart_;
    // After an empty match the search moves on by one character, so that it always ends.
    if (lastMatchWasEmpty_) {
        start++;
        // Skips UTF-8 continuation bytes (10xxxxxx) so the next search never starts inside a
        // multibyte character.
        while (start < rangeEnd_ && (static_cast<uint8_t>(currdata_[start]) & 0xC0) == 0x80)
            start++;
    }
    // start passes rangeEnd_ only through the step after an empty match at the very end; a search
    // starting exactly at rangeEnd_ is still tried, so a trailing empty match is still found.
    if (start > rangeEnd_) {
        finishMatching();
        return false;
    }
    std::vector<regmatch_t> found(matches_.size());
    found[0].rm_so = 0;
    // With REG_STARTEND, regexec reads only rm_so..rm_eo of the string it is given, so the search
    // stops at rangeEnd_ and not at a null byte.
    found[0].rm_eo = static_cast<regoff_t>(rangeEnd_ - start);
    // The range is passed as its own string so that anchors refer to its start.
    if (regexec(&preg_, currdata_.data() + start, found.size(), found.data(), REG_STARTEND) != 0) {
        finishMatching();
        return false;
    }
    for (size_t i = 0; i < found.size(); i++) {
        if (found[i].rm_so < 0) {
            matches_[i] = {-1, -1};
        } else {
            // regexec reports offsets relative to data + start; adding start turns them into
            // offsets within currdata_.
            matches_[i] = {int64_t(start) + found[i].rm_so, int64_t(start) + found[i].rm_eo};
        }
    }
    // Trace of "a*" over "ba": an empty match at 0..0, then the forced step to 1 finds "a" at
    // 1..2, then an empty match at 2..2, then start 3 passes the end and the run finishes.
    rangeStart_ = static_cast<size_t>(matches_[0].second);
    lastMatchWasEmpty_ = matches_[0].first == matches_[0].second;
    return true;
}

void StoRegex::finishMatching()
{
    matching_ = false;
}

void StoRegex::checkIndex(int i) const
{
    // Valid indices run from 0 (the whole match) to re_nsub; anything else raises
    // NSRangeException.
    if (i < 0 || static_cast<size_t>(i) >= matches_.size()) {
        throw StoException("NSRangeException",
            "Index " + std::to_string(i) + " out of range for regex \"" + patternstring_ + "\"");
    }
}

std::pair<int64_t, int64_t> StoRegex::rangeForMatch(int i) const
{
    checkIndex(i);
    return matches_[i];
}

std::optional<std::string> StoRegex::stringForMatch(int i) const
{
    auto [start, end] = rangeForMatch(i);
    if (start < 0) return std::nullopt;
    // The offsets point into currdata_, so the text comes from the data given to the latest begin
    // call.
    return currdata_.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::vector<std::string> StoRegex::allMatches() const
{
    std::vector<std::string> result;
    for (size_t i = 0; i < matches_.size(); i++)
        result.push_back(stringForMatch(int(i)).value_or(null()));
    return result;
}

bool StoRegex::matchesString(std::string_view string)
{
    beginMatchingString(string);
    bool found = matchNext();
    // Ends the run, so a later matchNext without a new begin call returns false.
    finishMatching();
    return found;
}

std::optional<std::string> StoRegex::matchedSubstringOfString(std::string_view string)
{
    beginMatchingString(string);
    std::optional<std::string> result;
    if (matchNext()) result = stringForMatch(0);
    finishMatching();
    return result;
}

std::optional<std::vector<std::string>> StoRegex::capturedSubstringsOfString(std::string_view string)
{
    beginMatchingString(string);
    std::optional<std::vector<std::string>> result;
    if (matchNext()) result = allMatches();
    finishMatching();
    return result;
}

std::vector<std::string> StoRegex::allMatchedSubstringsOfString(std::string_view string)
{
    std::vector<std::string> result;
    beginMatchingString(string);
    // No finishMatching is needed here, because the failing matchNext that ends the loop has
    // already finished the run.
    while (matchNext())
        result.push_back(*stringForMatch(0));
    return result;
}

std::vector<std::vector<std::string>> StoRegex::allCapturedSubstringsOfString(std::string_view string)
{
    std::vector<std::vector<std::string>> result;
    beginMatchingString(string);
    while (matchNext())
        result.push_back(allMatches());
    return result;
}

std::vector<std::string> StoRegex::componentsOfSeparatedString(std::string_view string)
{
    std::vector<std::string> result;
    beginMatchingString(string);
    size_t pieceStart = 0;
    while (matchNext()) {
        auto [start, end] = matches_[0];
        // beginMatchingString starts at offset 0, so match offsets index string directly: "a,b,,c"
        // split by "," gives "a", "b", "" and "c".
        result.emplace_back(string.substr(pieceStart, static_cast<size_t>(start) - pieceStart));
        pieceStart = static_cast<size_t>(end);
    }
    // The piece after the last separator is always added, so a string without any match comes back
    // as one piece.
    result.emplace_back(string.substr(pieceStart));
    return result;
}

bool matchedByPattern(std::string_view string, std::string_view pattern, int options)
{
    // Each free function compiles a new StoRegex per call; one reused object avoids recompiling a
    // pattern that is used many times.
    return StoRegex(pattern, options).matchesString(string);
}

std::optional<std::string> substringMatchedByPattern(
    std::string_view string, std::string_view pattern, int options)
{
    return StoRegex(pattern, options).matchedSubstringOfString(string);
}

std::optional<std::vector<std::string>> substringsCapturedByPattern(
    std::string_view string, std::string_view pattern, int options)
{
    return StoRegex(pattern, options).capturedSubstringsOfString(string);
}

std::vector<std::string> allSubstringsMatchedByPattern(
    std::string_view string, std::string_view pattern, int options)
{
    return StoRegex(pattern, options).allMatchedSubstringsOfString(string);
}

std::vector<std::vector<std::string>> allSubstringsCapturedByPattern(
    std::string_view string, std::string_view pattern, int options)
{
    return StoRegex(pattern, options).allCapturedSubstringsOfString(string);
}

std::vector<std::string> componentsSeparatedByPattern(
    std::string_view string, std::string_view pattern, int options)
{
    return StoRegex(pattern, options).componentsOfSeparatedString(string);
}

std::string escapedPattern(std::string_view string)
{
    return StoRegex::patternForLiteralString(string);
}
