// The parser base through a format of the tests' own: numbering and derived flags, solid
// chaining and slicing, stop requests, passwords, retained positions and the error twins.
#include <gtest/gtest.h>

#include "reader/core/StoMultiHandle.h"
#include "reader/core/StoStreamHandle.h"
#include "support/FixtureParser.h"
#include "support/TestHandles.h"

namespace {

// Delegate that records every callback so tests can inspect what the parser reported. A stopAfter
// of -1 disables stopping; any other value asks the parser to stop once that many entries have
// arrived. A set passwordToGive is handed back through setPassword on each request, and onEntry
// lets a test act on an entry from inside the parse.
struct Collector : StoArchiveParserDelegate {
    std::vector<std::shared_ptr<StoDict>> entries;
    int stopAfter = -1;
    std::optional<std::string> passwordToGive;
    int passwordRequests = 0;
    std::vector<std::string> reasons;
    std::function<void(StoArchiveParser&, const std::shared_ptr<StoDict>&)> onEntry;

    void archiveParserFoundEntryWithDictionary(
        StoArchiveParser& parser, const std::shared_ptr<StoDict>& dict) override
    {
        entries.push_back(dict);
        if (onEntry) onEntry(parser, dict);
    }
    bool archiveParsingShouldStop(StoArchiveParser&) override
    {
        // With stopAfter = 1 this turns true right after the first entry is recorded.
        return stopAfter >= 0 && static_cast<int>(entries.size()) >= stopAfter;
    }
    void archiveParserNeedsPassword(StoArchiveParser& parser) override
    {
        // Counted even when no password is given, so tests can see how often the parser asked.
        passwordRequests++;
        if (passwordToGive) parser.setPassword(passwordToGive);
    }
    void archiveParserFindsFileInterestingForReason(StoArchiveParser&, const std::string& reason) override
    {
        reasons.push_back(reason);
    }
};

// Byte stream over another handle, giving the parser a source that is read strictly forward.
struct Stream final : StoByteStreamProducer<Stream> {
    explicit Stream(std::shared_ptr<StoHandle> p)
        : StoByteStreamProducer(std::move(p))
    {
    }
    // The offset is ignored: bytes come out in order from the input buffer, which is refilled when
    // it runs low, and StoByteStreamEnd is called once the current position reaches the buffered
    // byte count.
    uint8_t produceByteAtOffset(int64_t)
    {
        if (IoInputBufferFewBytesLeft(input_.get())) IoInputBufferRefill(input_.get());
        if (input_->currbyte >= input_->bufbytes) StoByteStreamEnd();
        return IoInputBufferNextByte(input_.get());
    }
};

// Reads whatever the handle has left as a string, so an entry handle compares directly with its
// expected text.
std::string contents(const std::shared_ptr<StoHandle>& handle)
{
    return handle->remainingFileContents().string();
}

} // namespace

TEST(StoArchiveParser, NumbersEntriesAndDerivesFlagsFromModes)
{
    // The high octal digits of each mode are the POSIX file-type bits, so "link" is flagged as a
    // link from its mode alone even though it is added through file().
    auto bytes = FixtureArchive()
                     .file("plain", "x", 0100644)
                     .file("link", "", 0120755)
                     .file("fifo", "", 0010644)
                     .file("chardev", "", 0020644)
                     .file("blockdev", "", 0060644)
                     .symlink("sym", "target")
                     .bytes();
    auto parser = fixtureParser(bytes);
    Collector collector;
    parser->setDelegate(&collector);
    EXPECT_EQ(parser->parseWithoutExceptions(), 0);
    ASSERT_EQ(collector.entries.size(), 6u);

    // One expected flag per entry in order; nullptr for the plain file, which must carry none of
    // the four.
    struct Expected {
        const char* flag;
    } expected[]
        = {{nullptr}, {StoIsLink}, {StoIsFIFO}, {StoIsCharacterDevice}, {StoIsBlockDevice}, {StoIsLink}};
    const char* flags[] = {StoIsLink, StoIsFIFO, StoIsCharacterDevice, StoIsBlockDevice};
    // Each entry must carry its position as StoIndex and exactly its expected flag among the four
    // checked.
    for (size_t i = 0; i < 6; i++) {
        const StoDict& dict = *collector.entries[i];
        EXPECT_EQ(dict.int64ForKey(StoIndex), static_cast<int64_t>(i));
        for (const char* flag : flags)
            EXPECT_EQ(dict.boolForKey(flag), expected[i].flag && std::string(flag) == expected[i].flag)
                << i << flag;
    }
    EXPECT_EQ(parser->linkDestinationForDictionary(*collector.entries[5])->string(), "target");
    // A plain file has no link destination, so the lookup gives nullptr rather than an empty
    // string.
    EXPECT_EQ(parser->linkDestinationForDictionary(*collector.entries[0]), nullptr);
}

TEST(StoArchiveParser, HiddenFinderInfoAndCommentFlags)
{
    auto parser = fixtureParser(FixtureArchive().bytes());
    Collector collector;
    parser->setDelegate(&collector);
    // addEntryWithDictionary fills derived keys into the same dictionary, so the checks below read
    // them through the returned pointer.
    auto add = [&](std::function<void(StoDict&)> fill) {
        auto dict = std::make_shared<StoDict>();
        fill(*dict);
        parser->addEntryWithDictionary(dict);
        return dict;
    };
    // 0x22 includes the 0x02 bit that the next case also sets, and here marks the entry hidden.
    auto hidden = add([](StoDict& d) { d.set(StoWindowsFileAttributes, 0x22); });
    auto dosWins = add([](StoDict& d) {
        // A DOS attribute value of 0 is present, so the hidden bit in the Windows attributes is
        // not used.
        d.set(StoDOSFileAttributes, 0);
        d.set(StoWindowsFileAttributes, 0x02);
    });
    std::vector<uint8_t> info(10, 0);
    // Ten zero bytes of Finder info yield neither a type nor flags.
    auto zeroInfo = add([&](StoDict& d) { d.set(StoFinderInfo, StoData(info)); });
    auto shortInfo = add([](StoDict& d) {
        d.set(StoFinderInfo, StoData(bytesOf({'T', 'E', 'X', 'T', 'a', 'b'})));
    });
    std::vector<uint8_t> full = bytesOf({'T', 'E', 'X', 'T', 't', 't', 'x', 't', 0x01, 0x00});
    // For a directory no file type is taken, but bytes 8 and 9 (0x01, 0x00) are read big-endian as
    // flags 0x100.
    auto directory = add([&](StoDict& d) {
        d.set(StoIsDirectory, true);
        d.set(StoFinderInfo, StoData(full));
    });
    // Finder info found in the extended attributes gives type 'TEXT' and creator 'ttxt' as
    // big-endian numbers, and the comment plist has its &amp; entity decoded.
    auto withComment = add([&](StoDict& d) {
        StoDict xattrs;
        xattrs.set("com.apple.FinderInfo", StoData(full));
        std::string plist
            = "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>A &amp; B</string></plist>";
        xattrs.set("com.apple.metadata:kMDItemFinderComment", StoData(plist));
        d.set(StoExtendedAttributes, xattrs);
    });

    EXPECT_TRUE(hidden->boolForKey(StoIsHidden));
    EXPECT_FALSE(dosWins->boolForKey(StoIsHidden)) << "the DOS attributes win over the Windows ones";
    EXPECT_FALSE(zeroInfo->contains(StoFileType) || zeroInfo->contains(StoFinderFlags));
    EXPECT_FALSE(shortInfo->contains(StoFileType));
    EXPECT_FALSE(directory->contains(StoFileType));
    EXPECT_EQ(directory->int64ForKey(StoFinderFlags), 0x100);
    EXPECT_EQ(withComment->int64ForKey(StoFileType), 0x54455854);
    EXPECT_EQ(withComment->int64ForKey(StoFileCreator), 0x74747874);
    EXPECT_EQ(withComment->StoStringForKey(StoComment)->string(), "A & B");

    // The six-byte Finder info comes back padded to 32 bytes.
    auto finder = parser->finderInfoForDictionary(*shortInfo);
    ASSERT_TRUE(finder.has_value());
    EXPECT_EQ(finder->size(), 32u);
    EXPECT_FALSE(parser->finderInfoForDictionary(StoDict()).has_value());
    // With only a type, Finder info is built from it; 0x41424344 stored big-endian puts 'A' first,
    // and the same data appears under com.apple.FinderInfo in the extended attributes.
    StoDict typed;
    typed.set(StoFileType, 0x41424344);
    auto made = parser->finderInfoForDictionary(typed);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ((*made)[0], 'A');
    auto xattrs = parser->extendedAttributesForDictionary(typed);
    ASSERT_TRUE(xattrs);
    EXPECT_TRUE(xattrs->contains("com.apple.FinderInfo"));
}

TEST(StoArchiveParser, SolidRunsChainAndSliceOneStream)
{
    // A solid run of three files followed by an ordinary file, so the chaining keys can be checked
    // at both edges of the run.
    auto bytes = FixtureArchive()
                     .solid({{"a", "alpha"}, {"b", "bravo!"}, {"c", "charlie"}})
                     .file("d", "delta")
                     .bytes();
    auto parser = fixtureParser(bytes);
    Collector collector;
    parser->setDelegate(&collector);
    ASSERT_EQ(parser->parseWithoutExceptions(), 0);
    ASSERT_EQ(collector.entries.size(), 4u);
    auto& e = collector.entries;
    // The first entry of a run is not flagged solid but points to the next one; later members
    // carry the index of the first.
    EXPECT_FALSE(e[0]->boolForKey(StoIsSolid));
    EXPECT_TRUE(e[1]->boolForKey(StoIsSolid));
    EXPECT_TRUE(e[2]->boolForKey(StoIsSolid));
    EXPECT_EQ(e[0]->int64ForKey(StoNextSolidIndex), 1);
    EXPECT_EQ(e[1]->int64ForKey(StoNextSolidIndex), 2);
    EXPECT_EQ(e[1]->int64ForKey(StoFirstSolidIndex), 0);
    EXPECT_EQ(e[2]->int64ForKey(StoFirstSolidIndex), 0);
    // entryForReference follows the stored references back to the same shared dictionaries.
    EXPECT_EQ(StoArchiveParser::entryForReference(*e[2], StoFirstSolidEntry), e[0]);
    EXPECT_EQ(StoArchiveParser::entryForReference(*e[0], StoNextSolidEntry), e[1]);
    EXPECT_FALSE(e[3]->contains(StoFirstSolidIndex));
    EXPECT_TRUE(parser->properties().boolForKey(StoIsSolid));

    // Reading the run in order with retained positions slices each file out of one stream.
    EXPECT_EQ(contents(parser->handleForEntryWithDictionary(*e[0], true)), "alpha");
    EXPECT_EQ(contents(parser->handleForEntryWithDictionary(*e[1], true)), "bravo!");
    EXPECT_EQ(contents(parser->handleForEntryWithDictionary(*e[2], true)), "charlie");
    EXPECT_EQ(parser->solidStreamsOpened, 1) << "one stream serves the whole run";
    // Asking for an earlier entry restarts the run from its start.
    EXPECT_EQ(contents(parser->handleForEntryWithDictionary(*e[0], true)), "alpha")
        << "going back restarts it";
    // Across the rewind above and this password change the open counter rises by only one, to 2.
    parser->setPassword("new");
    EXPECT_EQ(contents(parser->handleForEntryWithDictionary(*e[1], true)), "bravo!");
    EXPECT_EQ(parser->solidStreamsOpened, 2) << "a new password reopens the stream";
    // The entry outside the run reads on its own.
    EXPECT_EQ(contents(parser->handleForEntryWithDictionary(*e[3], true)), "delta");
}

TEST(StoArchiveParser, StreamSourcesMakeEveryEntrySolid)
{
    // Two ordinary files, but fed through a forward-only byte stream with retained positions
    // turned off.
    auto inner = memoryHandle(FixtureArchive().file("a", "1").file("b", "2").bytes());
    auto parser = std::make_shared<FixtureParser>();
    parser->setHandle(std::make_shared<Stream>(inner)->nonCopiedSubHandleToEndOfFileFrom(0));
    parser->retainPositions = false;
    Collector collector;
    parser->setDelegate(&collector);
    ASSERT_EQ(parser->parseWithoutExceptions(), 0);
    ASSERT_EQ(collector.entries.size(), 2u);
    // The second entry is marked solid even though the archive was built with no solid run.
    EXPECT_TRUE(collector.entries[1]->boolForKey(StoIsSolid));
}

TEST(StoArchiveParser, StopRequestsArePermanent)
{
    auto bytes = FixtureArchive().file("a", "1").file("b", "2").file("c", "3").bytes();
    auto parser = fixtureParser(bytes);
    Collector collector;
    collector.stopAfter = 1;
    parser->setDelegate(&collector);
    // One entry arrives, then the stop request makes the parse end with code 13.
    EXPECT_EQ(parser->parseWithoutExceptions(), 13);
    EXPECT_EQ(collector.entries.size(), 1u);
    EXPECT_TRUE(parser->wasStopped());
    // Clearing the delegate's request does not resume parsing: the stopped state stays set.
    collector.stopAfter = -1;
    EXPECT_FALSE(parser->shouldKeepParsing());
}

TEST(StoArchiveParser, DelegateReadsDataWhileParsingWithRetainedPosition)
{
    auto bytes = FixtureArchive().file("a", "first").file("b", "second").bytes();
    auto parser = fixtureParser(bytes);
    Collector collector;
    std::vector<std::string> read;
    // Reads each entry's data from inside the entry callback while the parser is still
    // mid-archive; with retained positions both reads return their text in order.
    collector.onEntry = [&](StoArchiveParser& p, const std::shared_ptr<StoDict>& dict) {
        read.push_back(contents(p.handleForEntryWithDictionary(*dict, true)));
    };
    parser->setDelegate(&collector);
    ASSERT_EQ(parser->parseWithoutExceptions(), 0);
    EXPECT_EQ(read, (std::vector<std::string> {"first", "second"}));
}

TEST(StoArchiveParser, PasswordsAndEncodings)
{
    auto parser = fixtureParser(FixtureArchive().bytes());
    Collector collector;
    parser->setDelegate(&collector);
    // With no password to give, the delegate is asked once, the parser answers with an empty
    // string and still reports no password.
    EXPECT_EQ(parser->password(), "");
    EXPECT_EQ(collector.passwordRequests, 1);
    EXPECT_FALSE(parser->hasPassword());
    collector.passwordToGive = "h\xC3\xA9";
    // The delegate now supplies a password; the first call asks and stores it, the second answers
    // from storage.
    EXPECT_EQ(parser->password(), "h\xC3\xA9");
    EXPECT_EQ(parser->password(), "h\xC3\xA9");
    EXPECT_EQ(collector.passwordRequests, 2) << "a stored password is not asked for again";

    // Setting an encoding name makes the parser care about password encoding; ISO-8859-1 turns the
    // two-byte sequence into the single byte 0xE9, the C-string form adds a trailing NUL, and
    // UTF-8 gives back the original bytes.
    EXPECT_FALSE(parser->caresAboutPasswordEncoding());
    parser->setPasswordEncodingName("ISO-8859-1");
    EXPECT_EQ(parser->encodedPassword().bytes(), bytesOf({'h', 0xE9}));
    EXPECT_TRUE(parser->caresAboutPasswordEncoding());
    EXPECT_EQ(parser->encodedCStringPassword().bytes(), bytesOf({'h', 0xE9, 0}));
    parser->setPasswordEncodingName("UTF-8");
    EXPECT_EQ(parser->encodedPassword().bytes(), bytesOf({'h', 0xC3, 0xA9}));

    // Name bytes are decoded with the archive encoding, here Shift_JIS, into UTF-8.
    parser->setEncodingName("Shift_JIS");
    auto name = parser->StoStringWithBytes("\x95\x5C", 2);
    EXPECT_EQ(name->string(), "\xE8\xA1\xA8"); // 表
}

TEST(StoArchiveParser, ErrorTwinsReturnCodes)
{
    auto parser = fixtureParser(FixtureArchive().file("a", "1").corrupt().bytes());
    Collector collector;
    parser->setDelegate(&collector);
    // The entry before the corruption is still delivered before the parse fails with code 6.
    EXPECT_EQ(parser->parseWithoutExceptions(), 6);
    EXPECT_EQ(collector.entries.size(), 1u);

    int error = -1;
    // A parser with no handle cannot open any entry; the error twin returns null and writes 7
    // through the out-pointer.
    StoArchiveParser bare;
    EXPECT_EQ(bare.handleForEntryWithDictionary(StoDict(), true, &error), nullptr);
    EXPECT_EQ(error, 7);

    // Dropping two trailing bytes from a one-file archive makes the parse report code 2.
    auto truncated = FixtureArchive().file("a", "12345").bytes();
    truncated.pop_back();
    truncated.pop_back();
    EXPECT_EQ(fixtureParser(truncated)->parseWithoutExceptions(), 2);

    // The reason reaches the delegate prefixed with "Fixture: ".
    parser->reportInterestingFileWithReason("odd header");
    EXPECT_EQ(collector.reasons, std::vector<std::string> {"Fixture: odd header"});
}

TEST(StoArchiveParser, VolumeOffsetsAndNames)
{
    // Volumes of 100, 200 and 300 bytes joined into one handle.
    std::vector<std::shared_ptr<StoHandle>> parts = {
        memoryHandle(countingBytes(100)), memoryHandle(countingBytes(200)), memoryHandle(countingBytes(300))};
    StoArchiveParser parser;
    parser.setHandle(StoMultiHandle::multiHandleWithHandleArray(parts));
    // Volume 2 starts after 100 + 200 bytes, so offset 10 maps to 310; volume 0 adds nothing;
    // volume 7 is past the last, and 610 is the total 600 plus 10.
    EXPECT_EQ(parser.offsetForVolume(2, 10), 310);
    EXPECT_EQ(parser.offsetForVolume(0, 10), 10);
    EXPECT_EQ(parser.offsetForVolume(7, 10), 610);
    EXPECT_EQ(parser.volumes().size(), 3u);

    // name() is the last component of the first filename and filename() the full first path.
    parser.setAllFilenames({"/x/archive.part1.rar", "/x/archive.part2.rar"});
    EXPECT_EQ(parser.name(), "archive.part1.rar");
    EXPECT_EQ(parser.filename(), "/x/archive.part1.rar");
    EXPECT_EQ(parser.allFilenames().size(), 2u);
}
