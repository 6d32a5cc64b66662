/*
 * Presents a compress (.Z) file as one entry named after the file without its extension. The
 * three-byte header is two fixed bytes and a flags byte; parse reads the flags into the entry
 * under CompressFlags, and handleForEntryWithDictionary passes them to StoCompressHandle along
 * with a handle that starts after the header.
 */
#include "reader/formats/mainstream/StoCompressParser.h"

#include "reader/codecs/StoCompressHandle.h"
#include "reader/formats/mainstream/StoCompressedFileName.h"

namespace {

// The magic and the flags byte come before the code stream.
constexpr int64_t compressHeaderSize = 3;

} // namespace

bool StoCompressParser::recognizeFileWithHandle(
    const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&)
{
    // The flags byte must be present too.
    return firstBytes.size() >= 3 && firstBytes[0] == 0x1F && firstBytes[1] == 0x9D;
}

void StoCompressParser::parse()
{
    std::shared_ptr<StoHandle> fh = handle();
    // The two fixed bytes were already checked during recognition.
    fh->skipBytes(2);
    int flags = fh->readUInt8();

    std::string entryName = StoCompressedFileName::deletingPathExtension(name());
    auto dict = std::make_shared<StoDict>();
    dict->set(StoFileName, StoPathWithUnseparatedString(entryName));
    dict->set(StoCompressionName, "Compress");
    dict->set(StoDataOffset, compressHeaderSize);
    dict->set(CompressFlags, flags);
    if (StoCompressedFileName::namesArchive(entryName)) dict->set(StoIsArchive, true);
    int64_t size = fh->fileSize();
    // The header is not compressed data: a 1000-byte file gives 997.
    if (size != StoUnknownSize) dict->set(StoCompressedSize, size - compressHeaderSize);
    addEntryWithDictionary(dict);
}

std::shared_ptr<StoHandle> StoCompressParser::handleForEntryWithDictionary(const StoDict& dict, bool)
{
    // An entry without CompressFlags decodes with flags 0.
    int flags = static_cast<int>(dict.int64ForKey(CompressFlags).value_or(0));
    return std::make_shared<StoCompressHandle>(handleAtDataOffsetForDictionary(dict), flags);
}
