// File and memory handles: independent copies, closing, opening failures, memory bounds.
#include <gtest/gtest.h>

#include <thread>

#include "reader/core/StoFileHandle.h"
#include "support/TestHandles.h"

TEST(StoFileHandle, CopiesReadFromTheirOwnPositions)
{
    TemporaryFolder folder;
    auto bytes = countingBytes(300000);
    auto original = StoFileHandle::fileHandleForReadingAtPath(folder.write("f", bytes));
    // The copy keeps its own read position, so both start at 0 and each moves forward only by its
    // own reads.
    auto copy = original->copy();
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(original->readUInt8(), bytes[i]);
        EXPECT_EQ(copy->readUInt8(), bytes[i]);
    }
    copy->seekToFileOffset(200000);
    std::vector<uint8_t> big(100000);
    EXPECT_EQ(copy->readAtMost(100000, big.data()), 100000);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), bytes.begin() + 200000));
    // The copy's seek and 100000-byte read leave the original's offset at 4.
    EXPECT_EQ(original->offsetInFile(), 4);
    // The read ran from 200000 to 300000, the file's end, so a further readAtMost returns 0
    // instead of raising.
    EXPECT_TRUE(copy->atEndOfFile());
    EXPECT_EQ(copy->readAtMost(10, big.data()), 0);

    // Closing the copy leaves the original open; it goes on reading big-endian from offset 4.
    copy->close();
    EXPECT_EQ(
        original->readUInt32BE(), (uint32_t(bytes[4]) << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7]);
}

TEST(StoFileHandle, CopiesWorkFromSeveralThreads)
{
    TemporaryFolder folder;
    auto bytes = countingBytes(1 << 20);
    auto original = StoFileHandle::fileHandleForReadingAtPath(folder.write("f", bytes));
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; t++) {
        // Each thread captures its own copy by value, so seeks in one thread never move another's
        // position. The furthest byte read, 3000 + 99999, stays well inside the 1 MiB file.
        threads.emplace_back([&, t, h = original->copy()] {
            h->seekToFileOffset(t * 1000);
            bool same = true;
            for (int i = 0; i < 100000; i++)
                same &= h->readUInt8() == bytes[t * 1000 + i];
            ok[t] = same;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ok, std::vector<int>(4, 1));
}

TEST(StoFileHandle, OpeningFailuresAndMissingPaths)
{
    // An empty path gives a null handle. A missing path, by contrast, raises
    // IoCannotOpenFileException, whose reason quotes the path and mode and which parses to code
    // 11.
    EXPECT_EQ(StoFileHandle::fileHandleForPath("", "rb"), nullptr);
    try {
        StoFileHandle::fileHandleForReadingAtPath("/nonexistent/stowly");
        FAIL();
    } catch (const StoException& e) {
        EXPECT_EQ(e.name(), "IoCannotOpenFileException");
        EXPECT_EQ(e.reason(), "Error attempting to open file \"/nonexistent/stowly\" in mode \"rb\".");
        EXPECT_EQ(StoException::parseException(e), 11);
    }
}

TEST(StoFileHandle, WritesThenReadsBackWithPushBack)
{
    TemporaryFolder folder;
    std::string path = folder.file("w");
    auto w = StoFileHandle::fileHandleForWritingAtPath(path);
    w->writeUInt32BE(0x01020304);
    w->writeBytes(3, "abc");
    // Four bytes from the 32-bit value and three from "abc" bring both offset and size to 7.
    EXPECT_EQ(w->offsetInFile(), 7);
    EXPECT_EQ(w->fileSize(), 7);
    w->close();
    // Writing after close raises a file error instead of being ignored.
    EXPECT_EQ(raisedName([&] { w->writeUInt8(1); }), "IoFileErrorException");

    auto r = StoFileHandle::fileHandleForReadingAtPath(path);
    EXPECT_EQ(r->readUInt8(), 1);
    // pushBackByte steps back over the byte just read, so the offset returns to 0. The pushed 0x55
    // comes out next, followed by the file's second byte 0x02.
    r->pushBackByte(0x55);
    EXPECT_EQ(r->offsetInFile(), 0);
    EXPECT_EQ(r->readUInt16BE(), 0x5502);
    r->seekToEndOfFile();
    EXPECT_TRUE(r->atEndOfFile());
    EXPECT_EQ(raisedName([&] { r->readUInt8(); }), "IoEndOfFileException");
}

TEST(StoMemoryHandle, SeeksWithinBoundsOnly)
{
    auto h = memoryHandle(countingBytes(10));
    // A seek to exactly the size is allowed and lands at the end. One byte past raises end of
    // file, a negative offset is not supported, and this handle refuses writes.
    h->seekToFileOffset(10);
    EXPECT_TRUE(h->atEndOfFile());
    EXPECT_EQ(raisedName([&] { h->seekToFileOffset(11); }), "IoEndOfFileException");
    EXPECT_EQ(raisedName([&] { h->seekToFileOffset(-1); }), "IoNotSupportedException");
    EXPECT_EQ(raisedName([&] { h->writeUInt8(1); }), "IoNotSupportedException");
    h->seekToFileOffset(7);
    // Reading 5 bytes with only 3 left raises and leaves the offset at 7. fileContents then
    // returns all 10 bytes without moving it.
    EXPECT_EQ(raisedName([&] { h->readDataOfLength(5); }), "IoEndOfFileException");
    EXPECT_EQ(h->offsetInFile(), 7);
    EXPECT_EQ(h->fileContents().size(), 10u);
    EXPECT_EQ(h->offsetInFile(), 7);
}

TEST(StoMemoryHandle, WritingGrowsTheData)
{
    auto w = StoMemoryHandle::memoryHandleForWriting();
    w->writeBytes(10, countingBytes(10).data());
    // The four-byte write at 8 overwrites bytes 8 and 9 and grows the data to 12 bytes;
    // little-endian order puts 0xDD first.
    w->seekToFileOffset(8);
    w->writeUInt32LE(0xAABBCCDD);
    EXPECT_EQ(w->fileSize(), 12);
    EXPECT_EQ(w->data()[8], 0xDD);

    // The copy starts at the writer's position, 12, not at 0.
    auto copy = w->copy();
    EXPECT_EQ(copy->offsetInFile(), 12);
    copy->seekToFileOffset(0);
    EXPECT_EQ(copy->readUInt8(), countingBytes(10)[0]);
}

TEST(StoMemoryHandle, MapsFilesAndWrapsBuffers)
{
    TemporaryFolder folder;
    auto bytes = countingBytes(5000);
    auto mapped = StoMemoryHandle::memoryHandleForReadingMappedFile(folder.write("m", bytes));
    EXPECT_EQ(mapped->fileContents().bytes(), bytes);
    // Mapping a missing file gives an empty handle instead of raising.
    EXPECT_EQ(StoMemoryHandle::memoryHandleForReadingMappedFile(folder.file("missing"))->fileSize(), 0);
    // The wrapper covers only the 16 bytes asked for, not the whole vector.
    auto wrapped = StoMemoryHandle::memoryHandleForReadingBuffer(bytes.data(), 16);
    EXPECT_EQ(wrapped->fileSize(), 16);
    EXPECT_EQ(wrapped->readUInt8(), bytes[0]);
}
