// LZSS windows and the two decoder bases: match semantics (overlap repeats, matches reaching
// before the output read zeros), wrapping copies, and that request sizes and backward seeks
// do not change the output.
#include <gtest/gtest.h>

#include "reader/codecs/StoLZSSHandle.h"
#include "support/TestHandles.h"

namespace {

// One decoder step: a literal byte value, or, with literal -1, a match copying `length` bytes from
// `offset` back. offset and length are ignored for literals.
struct Token {
    int literal; // -1 for a match
    int32_t offset;
    int32_t length;
};

// Plays a fixed token list through StoLZSSHandle.
class TokenStream final : public StoLZSSHandle {
public:
    TokenStream(std::vector<Token> tokens, int32_t windowSize)
        : StoLZSSHandle("tokens", windowSize)
        , tokens_(std::move(tokens))
    {
    }

protected:
    // Rewinds the token list, so a restart from the beginning, as after a backward seek, replays
    // the same tokens.
    void resetLZSSHandle() override { next_ = 0; }
    // Returns the literal's byte value, LZSSResultEnd after the last token, or LZSSResultMatch
    // with offset and length filled in. The position argument is unused.
    int32_t nextLiteralOrOffset(int32_t* offset, int32_t* length, int64_t) override
    {
        if (next_ >= tokens_.size()) return LZSSResultEnd;
        const Token& t = tokens_[next_++];
        if (t.literal >= 0) return t.literal;
        *offset = t.offset;
        *length = t.length;
        return LZSSResultMatch;
    }

private:
    std::vector<Token> tokens_;
    size_t next_ = 0;
};

// The same tokens through StoFastLZSSHandle, expanded straight into the window.
class FastTokenStream final : public StoFastLZSSHandle {
public:
    FastTokenStream(std::vector<Token> tokens, int32_t windowSize)
        : StoFastLZSSHandle("tokens", windowSize)
        , tokens_(std::move(tokens))
    {
    }
    // Counts calls to expandFromPosition, so a test can tell whether a read needed new expansion.
    int expansions = 0;

protected:
    void resetLZSSHandle() override { next_ = 0; }
    void expandFromPosition(int64_t) override
    {
        expansions++;
        // Emits whole tokens until the window position reaches bufferend. A match is emitted in
        // full, so the position may stop past bufferend.
        while (lzss.position < bufferend) {
            if (next_ >= tokens_.size()) {
                // Marks the end of output once the tokens run out.
                endLZSSHandle();
                return;
            }
            const Token& t = tokens_[next_++];
            if (t.literal >= 0)
                FastLZSSEmitLiteral(static_cast<uint8_t>(t.literal));
            else
                FastLZSSEmitMatch(t.offset, t.length);
        }
    }

private:
    std::vector<Token> tokens_;
    size_t next_ = 0;
};

// The output of the tokens, played one byte at a time into an unbounded history.
std::vector<uint8_t> reference(const std::vector<Token>& tokens)
{
    std::vector<uint8_t> out;
    for (const Token& t : tokens) {
        if (t.literal >= 0) {
            out.push_back(static_cast<uint8_t>(t.literal));
            continue;
        }
        for (int32_t i = 0; i < t.length; i++) {
            // A match reaching before the first output byte reads 0. Because out grows inside this
            // loop, an offset shorter than the length re-reads bytes just written: offset 2 after
            // 1, 2 continues 1, 2, 1, and so on.
            int64_t from = static_cast<int64_t>(out.size()) - t.offset;
            out.push_back(from < 0 ? 0 : out[from]);
        }
    }
    return out;
}

std::vector<Token> mixedTokens()
{
    std::vector<Token> tokens;
    for (int i = 0; i < 3000; i++) {
        tokens.push_back({(i * 37) & 0xFF, 0, 0});
        // Offsets span 1 to 4096, the whole window used in these tests, and lengths 1 to 300.
        // Since 17 and 300 share no factor, the lengths sum to 451,500, and the 454,500-byte
        // output covers the seeks below. Example: i=0 gives literal 0, then offset 1, length 1.
        tokens.push_back({-1, 1 + (i * 131) % 4096, 1 + (i * 17) % 300}); // long, short, overlapping, far
    }
    return tokens;
}

} // namespace

TEST(LZSSWindow, CopyOutWrapsAround)
{
    LZSS lzss;
    ASSERT_TRUE(LZSSWindowAlloc(&lzss, 4096));
    for (int i = 0; i < 4096; i++)
        lzss.window[i] = static_cast<uint8_t>(i);
    uint8_t out[4];
    // Starting at 4094 in a 4096-byte window takes two bytes from the end, then two from the
    // start.
    LZSSWindowCopyOut(&lzss, out, 4094, 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), bytesOf({0xFE, 0xFF, 0x00, 0x01}));
    EXPECT_FALSE(LZSSWindowAlloc(&lzss, 3000));
}

TEST(StoLZSSHandle, MatchesRepeatAndReachBeforeTheStart)
{
    struct Case {
        const char* name;
        std::vector<Token> tokens;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"run", {{0x61, 0, 0}, {-1, 1, 5}}, bytesOf({0x61, 0x61, 0x61, 0x61, 0x61, 0x61})},
        {"period two", {{1, 0, 0}, {2, 0, 0}, {-1, 2, 5}}, bytesOf({1, 2, 1, 2, 1, 2, 1})},
        {"before the start", {{7, 0, 0}, {-1, 3, 4}}, bytesOf({7, 0, 0, 7, 0})},
    };
    for (const Case& c : cases) {
        TokenStream slow(c.tokens, 4096);
        FastTokenStream fast(c.tokens, 4096);
        EXPECT_EQ(readAllOf(slow, 100), c.expected) << c.name;
        EXPECT_EQ(readAllOf(fast, 100), c.expected) << c.name;
    }
}

TEST(StoLZSSHandle, RequestSizesAndSeeksKeepTheOutput)
{
    std::vector<Token> tokens = mixedTokens();
    std::vector<uint8_t> expected = reference(tokens);
    // Request sizes run from single bytes to more than the whole output; every one must yield the
    // same bytes.
    for (int32_t chunk : {1, 7, 4096, 1 << 20}) {
        TokenStream slow(tokens, 4096);
        FastTokenStream fast(tokens, 4096);
        EXPECT_EQ(readAllOf(slow, chunk), expected) << chunk;
        EXPECT_EQ(readAllOf(fast, chunk), expected) << chunk;
    }
    for (bool useFast : {false, true}) {
        std::shared_ptr<StoHandle> handle;
        if (useFast)
            handle = std::make_shared<FastTokenStream>(tokens, 4096);
        else
            handle = std::make_shared<TokenStream>(tokens, 4096);
        std::vector<uint8_t> part(5000);
        handle->seekToFileOffset(100000);
        handle->readBytes(5000, part.data());
        EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin() + 100000));
        // Going back from 100,000 to 3 must rewind through resetLZSSHandle and replay the tokens
        // from the start.
        handle->seekToFileOffset(3);
        handle->readBytes(5000, part.data());
        EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin() + 3)) << useFast;
    }
}

TEST(StoFastLZSSHandle, SmallRequestsAreServedFromTheWindow)
{
    FastTokenStream fast({{1, 0, 0}, {-1, 1, 200}}, 4096);
    uint8_t byte;
    ASSERT_EQ(fast.readAtMost(1, &byte), 1);
    ASSERT_EQ(fast.readAtMost(1, &byte), 1); // expands the whole match
    int after = fast.expansions;
    ASSERT_EQ(fast.readAtMost(1, &byte), 1);
    // The second read ran the 200-byte match into the window, so the third byte is already there
    // and no new expansion runs.
    EXPECT_EQ(fast.expansions, after);
}
