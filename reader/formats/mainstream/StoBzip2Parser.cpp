/*
 * Presents a bzip2 file as one entry whose name is the file name without its extension.
 * Recognition needs the "BZh" header with a level digit from 1 to 9, followed by either of two
 * fixed six-byte values. parse only describes the entry; handleForEntryWithDictionary rewinds the
 * file and hands it whole to the bzip2 decoder.
 */
#include "reader/formats/mainstream/StoBzip2Parser.h"

#include <cstring>

#include "reader/codecs/StoBzip2Handle.h"
#include "reader/formats/mainstream/StoCompressedFileName.h"

bool StoBzip2Parser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&)
{
    static const uint8_t blockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    // An empty file: the end-of-stream marker right after the header.
    static const uint8_t endMagic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    // Four header bytes plus the six compared after them.
    if (firstBytes.size() < 10) return false;
    const uint8_t* b = firstBytes.data();
    if (b[0] != 'B' || b[1] != 'Z' || b[2] != 'h' || b[3] < '1' || b[3] > '9') return false;
    return std::memcmp(b + 4, blockMagic, 6) == 0 || std::memcmp(b + 4, endMagic, 6) == 0;
}

void StoBzip2Parser::parse()
{
    using namespace StoCompressedFileName;
    std::string archiveName = name();
    std::string extension = lowercased(pathExtension(archiveName));
    std::string entryName = deletingPathExtension(archiveName);
    // "x.tbz2" becomes "x.tar", so the entry is named as the tar it holds.
    if (extension == "tbz" || extension == "tbz2") entryName += ".tar";

    auto dict = std::make_shared<StoDict>();
    dict->set(StoFileName, StoPathWithUnseparatedString(entryName));
    dict->set(StoCompressionName, "Bzip2");
    if (namesArchive(entryName)) dict->set(StoIsArchive, true);
    int64_t size = handle()->fileSize();
    // Left out when the handle cannot tell the file's size.
    if (size != StoUnknownSize) dict->set(StoCompressedSize, size);
    addEntryWithDictionary(dict);
}

std::shared_ptr<StoHandle> StoBzip2Parser::handleForEntryWithDictionary(const StoDict&, bool)
{
    // The decoder reads from offset 0, so it sees the stream header itself.
    handle()->seekToFileOffset(0);
    return StoBzip2Handle::bzip2HandleWithHandle(handle());
}
