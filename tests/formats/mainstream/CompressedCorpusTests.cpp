// The peer corpus rows of gzip, bzip2 and compress files: single streams must yield their
// content (sizes, digests and texts where the row gives them) or fail cleanly when the row
// expects an error; for streams wrapping another archive only the outer layer is checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "formats/mainstream/CompressedFileTestSupport.h"
#include "reader/codecs/StoSHA.h"
#include "reader/core/StoRegex.h"

namespace {

struct CorpusRow {
    std::string path;
    std::string format;
    std::string expect;
    std::string details;
};

std::vector<CorpusRow> compressedRows(const std::string& manifest)
{
    std::vector<CorpusRow> rows;
    std::ifstream in(manifest);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        if (fields.size() < 5) continue;
        const std::string& format = fields[1];
        bool ours = format.find("gzip") != std::string::npos || format.find("bzip2") != std::string::npos
            || format.find("compress") != std::string::npos || format.find(".Z name") != std::string::npos;
        if (ours) rows.push_back({fields[0], format, fields[3], fields[4]});
    }
    return rows;
}

// Rows whose .Z files use other compressors than LZW under the same name; no parser reads them.
bool isForeignZ(const CorpusRow& row)
{
    return row.format.find("not classic LZW") != std::string::npos;
}

bool isSingleStream(const CorpusRow& row)
{
    return row.format.find("single stream") != std::string::npos;
}

// The two halves of one tiny file (1F 9D, then 00), meant to be read joined: alone neither is a
// compress file, and joined their flags byte would name the code width 0.
bool isFilePiece(const CorpusRow& row)
{
    return row.path.find("test_read_files_compressed.part") != std::string::npos;
}

// A bzip2 file of a bzip2 file: its entry is the inner file, whose text the peer shows after
// expanding both layers.
bool isCompressedTwice(const CorpusRow& row)
{
    return row.path == "bzip2/test_expand.bz2";
}

// Gzip inside gzip, many times over: a valid file whose error row is the peer's own limit on
// nested filters. We unwrap one layer, which must decode.
bool isPeerNestingLimit(const CorpusRow& row)
{
    return row.path == "gzip/test_read_too_many_filters.gz";
}

std::string sha256Hex(const std::vector<uint8_t>& data)
{
    SHA_CTX context;
    SHA256_Start(&context);
    SHA256_Update(&context, data.data(), data.size());
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &context);
    std::string hex;
    for (uint8_t b : digest) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Checks the size, digest and text a row's details promise for a single decoded file.
void expectPromisedContents(const CorpusRow& row, const std::vector<uint8_t>& data)
{
    const std::string& d = row.details;
    if (auto m = substringsCapturedByPattern(d, "([0-9]+) bytes, sha256=([0-9a-f]{64})")) {
        EXPECT_EQ(data.size(), std::stoull((*m)[1]));
        EXPECT_EQ(sha256Hex(data), (*m)[2]);
    } else if (auto m = substringsCapturedByPattern(d, "1 MiB .*sha256=([0-9a-f]{64})")) {
        EXPECT_EQ(data.size(), 1u << 20);
        EXPECT_EQ(sha256Hex(data), (*m)[1]);
    } else if (auto m = substringsCapturedByPattern(d, "content=\"([^\"]*)\"")) {
        std::string expected = (*m)[1];
        for (size_t at; (at = expected.find("\\n")) != std::string::npos;)
            expected.replace(at, 2, "\n");
        EXPECT_EQ(std::string(data.begin(), data.end()), expected);
    } else if (auto m = substringsCapturedByPattern(d, "containing '([^']*)'")) {
        EXPECT_NE(std::string(data.begin(), data.end()).find((*m)[1]), std::string::npos);
    }
}

struct Outcome {
    bool recognized = false;
    std::string formatName;
    int parseError = 0;
    size_t entries = 0;
    Extraction extraction;
    bool failed() const
    {
        return !recognized || parseError != 0 || entries != 1 || extraction.error != 0
            || !extraction.checksumCorrect;
    }
};

Outcome readRow(const std::string& path)
{
    Outcome outcome;
    int openError = 0;
    auto parser = StoArchiveParser::archiveParserForPath(path, &openError);
    if (!parser) return outcome;
    outcome.recognized = true;
    outcome.formatName = parser->formatName();
    auto entries = parseEntries(*parser, &outcome.parseError);
    outcome.entries = entries.size();
    if (entries.size() == 1) outcome.extraction = extractEntry(*parser, *entries[0], int64_t(256) << 20);
    return outcome;
}

} // namespace

TEST(CompressedFileCorpus, PeerRowsYieldTheirContentOrFailCleanly)
{
    std::string corpus = STOWLY_CORPUS;
    if (!std::filesystem::exists(corpus + "/MANIFEST.tsv")) GTEST_SKIP() << "no peer corpus at " << corpus;
    std::vector<CorpusRow> rows = compressedRows(corpus + "/MANIFEST.tsv");
    ASSERT_FALSE(rows.empty());
    const std::vector<std::string> ourFormats = {"Gzip", "Gzip (Self-extracting)", "Bzip2", "Compress"};
    for (const CorpusRow& row : rows) {
        SCOPED_TRACE(row.path + " (" + row.format + ", " + row.expect + ")");
        Outcome outcome = readRow(corpus + "/" + row.path);
        if (isForeignZ(row) || isFilePiece(row)) {
            // Another compressor's data: it must not pass for a compress file's contents.
            EXPECT_TRUE(outcome.failed());
            continue;
        }
        if (row.expect == "error" && !isPeerNestingLimit(row)) {
            // A wrapped archive's error lies inside; the outer layer only has to end.
            if (isSingleStream(row)) {
                EXPECT_TRUE(outcome.failed());
            }
            continue;
        }
        ASSERT_TRUE(outcome.recognized);
        EXPECT_NE(std::find(ourFormats.begin(), ourFormats.end(), outcome.formatName), ourFormats.end());
        EXPECT_EQ(outcome.parseError, 0);
        EXPECT_EQ(outcome.entries, 1u);
        EXPECT_EQ(outcome.extraction.error, 0);
        EXPECT_TRUE(outcome.extraction.checksumCorrect);
        std::vector<uint8_t> contents = outcome.extraction.data;
        if (isCompressedTwice(row)) {
            auto inner = parserForBytes(contents, "inner");
            ASSERT_TRUE(inner);
            auto entries = parseEntries(*inner);
            ASSERT_EQ(entries.size(), 1u);
            contents = extractEntry(*inner, *entries[0]).data;
        }
        if (isSingleStream(row)) expectPromisedContents(row, contents);
    }
}
