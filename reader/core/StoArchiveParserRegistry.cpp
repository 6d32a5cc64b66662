/*
 * Finds which parser class reads a file and builds a parser of that class. Every factory funnels
 * into archiveParserClassForHandle, which offers the handle and its first headerSize() bytes to
 * each registered class and then each testing class, in order, and keeps the first that accepts.
 * archiveParserForPath also picks up the platform's resource fork. It tries a multi-volume parser
 * over all volumes before falling back to the single file. archiveParserForEntryWithDictionary
 * opens an entry of an outer parser as a new archive and carries over the outer password and
 * encoding choices. The variants taking `int* error` run the throwing form through
 * StoCallReturningError.
 */
#include "reader/core/StoArchiveParserRegistry.h"

#include <algorithm>

#include "reader/core/StoException.h"
#include "reader/core/StoFileHandle.h"
#include "reader/core/StoMultiHandle.h"
#include "reader/core/StoPlatform.h"
#include "reader/core/StoResourceFork.h"
#include "reader/core/StoSplitFileParser.h"
#include "reader/formats/mainstream/StoArParser.h"
#include "reader/formats/mainstream/StoBzip2Parser.h"
#include "reader/formats/mainstream/StoCompressParser.h"
#include "reader/formats/mainstream/StoCpioParser.h"
#include "reader/formats/mainstream/StoGzipParser.h"
#include "reader/formats/mainstream/StoRPMParser.h"
#include "reader/formats/mainstream/StoTarParser.h"
#include "reader/formats/mainstream/StoZipParser.h"
#include "reader/formats/mainstream/StoZipVariantParsers.h"

namespace StoArchiveParserRegistry {

// Recognition order is the only tie-break: plain formats first, self-extracting and embedded
// variants (the largest headers) after them, split files and disc images near the end, the
// legacy client bridge last. Formats not built yet have no line; each takes its place here.
const std::vector<StoParserClass>& parserClasses()
{
    // A function-local static, so the list is built once, on the first call, and later calls
    // return the same vector.
    static const std::vector<StoParserClass> classes = {
        StoParserClass::of<StoZipParser>("StoZipParser"), // 1
        // 2 StoRARParser, 3 Sto7ZipParser,
        StoParserClass::of<StoGzipParser>("StoGzipParser"), // 4
        StoParserClass::of<StoBzip2Parser>("StoBzip2Parser"), // 5
        StoParserClass::of<StoTarParser>("StoTarParser"), // 6
        // 7 StoStuffItParser, 8 StoStuffIt5Parser, 9 StoStuffIt5ExeParser,
        // 10 StoStuffItSplitParser, 11 StoStuffItXParser, 12 StoBinHexParser, 13 StoMacBinaryParser,
        // 14 StoAppleSingleParser, 15 StoDiskDoublerParser, 16 StoPackItParser, 17 StoNowCompressParser,
        // 18 StoPPMdParser, 19 StoXARParser,
        StoParserClass::of<StoCompressParser>("StoCompressParser"), // 20
        StoParserClass::of<StoRPMParser>("StoRPMParser"), // 21
        // 22 StoXZParser,
        // 23 StoSWFParser, 24 StoPDFParser, 25 StoALZipParser, 26 StoCABParser, 27 StoCFBFParser,
        // 28 StoCABSFXParser, 29 StoLZHParser, 30 StoLZHAmigaSFXParser, 31 StoLZHCommodore64SFXParser,
        // 32 StoLZHSFXParser, 33 StoZooParser, 34 StoLZXParser, 35 StoPowerPackerParser, 36 StoNDSParser,
        // 37 StoNSAParser, 38 StoSARParser,
        StoParserClass::of<StoArParser>("StoArParser"), // 39
        StoParserClass::of<StoWinZipSFXParser>("StoWinZipSFXParser"), // 40
        StoParserClass::of<StoZipItSEAParser>("StoZipItSEAParser"), // 41
        StoParserClass::of<StoZipSFXParser>("StoZipSFXParser"), // 42
        // 43 StoEmbeddedRARParser, 44 Sto7ZipSFXParser, 45 StoNSISParser,
        StoParserClass::of<StoGzipSFXParser>("StoGzipSFXParser"), // 46
        // 47 StoCompactProParser, 48 StoARJParser,
        StoParserClass::of<StoZipMultiPartParser>("StoZipMultiPartParser"), // 49
        // 50 StoARCParser, 51 StoARCSFXParser, 52 StoSqueezeParser, 53 StoCrunchParser, 54 StoLBRParser,
        // 55 StoLZMAAloneParser,
        StoParserClass::of<StoCpioParser>("StoCpioParser"), // 56
        StoParserClass::of<StoSplitFileParser>("StoSplitFileParser"), // 57
        // 58 StoISO9660Parser, 59 StoLegacyParser
    };
    return classes;
}

// Empty unless a test fills it, so outside tests only the registered classes are ever asked.
static std::vector<StoParserClass>& testingClasses()
{
    static std::vector<StoParserClass> classes;
    return classes;
}

void setTestingClasses(std::vector<StoParserClass> classes)
{
    // Replaces the whole testing list rather than appending to it.
    testingClasses() = std::move(classes);
}

// The number of leading bytes the factories read before asking classes to recognise a file. For
// example, if the largest registered class needs 100 and a testing class needs 300, the result is
// 300.
int headerSize()
{
    // The registered maximum never changes, so it is computed once. Testing classes are rescanned
    // on every call because setTestingClasses can change them at any time.
    static const int registered = [] {
        int largest = 0;
        for (const StoParserClass& c : parserClasses())
            largest = std::max(largest, c.requiredHeaderSize());
        return largest;
    }();
    int largest = registered;
    for (const StoParserClass& c : testingClasses())
        largest = std::max(largest, c.requiredHeaderSize());
    return largest;
}

} // namespace StoArchiveParserRegistry

using namespace StoArchiveParserRegistry;

// Returns a pointer to an element of one of the two class vectors, or null. On success the handle
// is left at offset 0 and `propertiesToAdd` holds what the accepting class wrote.
const StoParserClass* StoArchiveParser::archiveParserClassForHandle(const std::shared_ptr<StoHandle>& handle,
    const StoData& firstBytes, const std::shared_ptr<StoResourceFork>& fork, const std::string& name,
    StoDict& propertiesToAdd)
{
    std::vector<const StoParserClass*> candidates;
    for (const StoParserClass& parserClass : parserClasses())
        candidates.push_back(&parserClass);
    for (const StoParserClass& parserClass : testingClasses())
        candidates.push_back(&parserClass);
    for (const StoParserClass* candidate : candidates) {
        const StoParserClass& parserClass = *candidate;
        // A previous candidate's recogniser may have read from the handle, so every candidate
        // starts from the beginning.
        handle->seekToFileOffset(0);
        // Cleared before each candidate so that keys written by a class that then declines never
        // reach the next one.
        propertiesToAdd = StoDict();
        bool recognized = false;
        try {
            // Any exception thrown while recognising counts as a rejection, and the search moves
            // on to the next class.
            recognized = parserClass.recognize(handle, firstBytes, fork, name, propertiesToAdd);
        } catch (...) {
            // A class that fails while looking simply does not read this file.
        }
        if (recognized) {
            // Rewinds again so the new parser starts reading at offset 0, whatever the recogniser
            // did.
            handle->seekToFileOffset(0);
            return &parserClass;
        }
    }
    return nullptr;
}

// Records the class the parser came from and hands it the source handle. Resource fork, names and
// properties are left for the caller to set.
static std::shared_ptr<StoArchiveParser> makeParser(
    const StoParserClass& parserClass, std::shared_ptr<StoHandle> handle)
{
    std::shared_ptr<StoArchiveParser> parser = parserClass.create();
    parser->setParserClass(&parserClass);
    parser->setHandle(std::move(handle));
    return parser;
}

std::shared_ptr<StoArchiveParser> StoArchiveParser::archiveParserForHandle(
    const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes,
    const std::shared_ptr<StoResourceFork>& fork, const std::string& name)
{
    // Recognition properties are added after the name is set, on top of whatever the fresh parser
    // already holds.
    StoDict properties;
    const StoParserClass* parserClass
        = archiveParserClassForHandle(handle, firstBytes, fork, name, properties);
    if (!parserClass) return nullptr;
    std::shared_ptr<StoArchiveParser> parser = makeParser(*parserClass, handle);
    parser->setResourceFork(fork);
    parser->setName(name);
    parser->addPropertiesFromDictionary(properties);
    return parser;
}

std::shared_ptr<StoArchiveParser> StoArchiveParser::archiveParserForHandle(
    const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name)
{
    return archiveParserForHandle(handle, firstBytes, nullptr, name);
}

std::shared_ptr<StoArchiveParser> StoArchiveParser::archiveParserForHandle(
    const std::shared_ptr<StoHandle>& handle, const std::shared_ptr<StoResourceFork>& fork,
    const std::string& name)
{
    // Reads at most headerSize() bytes, so a file shorter than that yields fewer bytes rather than
    // failing.
    StoData firstBytes = handle->readDataOfLengthAtMost(headerSize());
    return archiveParserForHandle(handle, firstBytes, fork, name);
}

std::shared_ptr<StoArchiveParser> StoArchiveParser::archiveParserForHandle(
    const std::shared_ptr<StoHandle>& handle, const std::string& name)
{
    return archiveParserForHandle(handle, std::shared_ptr<StoResourceFork>(), name);
}

std::shared_ptr<StoArchiveParser> StoArchiveParser::archiveParserForHandle(
    const std::shared_ptr<StoHandle>& handle, const std::string& name, int* error)
{
    return StoCallReturningError(error, [&] { return archiveParserForHandle(handle, name); });
}

// A multi-volume parser over every volume the class lists, or nothing when there is no such set.
static std::shared_ptr<StoArchiveParser> volumeParser(const StoParserClass& parserClass,
    const std::shared_ptr<StoFileHandle>& file, const StoData& firstBytes, const std::string& path,
    const std::shared_ptr<StoResourceFork>& fork, StoDict& properties)
{
    try {
        // Classes that do not override volumesForHandle return nothing, so this falls through to
        // the single-file parser.
        std::optional<std::vector<std::string>> volumes = parserClass.volumes(file, firstBytes, path);
        // volumesForHandle may have read from the file, so it is rewound whether or not a volume
        // set was found.
        file->seekToFileOffset(0);
        if (!volumes) return nullptr;
        // A class that claims volumes but finds only one gets StoVolumeScanningFailed in its
        // properties. Those properties then reach the single-file parser built by the caller.
        if (volumes->size() < 2) {
            properties.set(StoVolumeScanningFailed, true);
            return nullptr;
        }
        std::vector<std::shared_ptr<StoHandle>> handles;
        // Opening a listed volume may throw, and the catch below then falls back to reading the
        // first file alone.
        for (const std::string& volume : *volumes)
            handles.push_back(StoFileHandle::fileHandleForReadingAtPath(volume));
        std::shared_ptr<StoArchiveParser> parser
            = makeParser(parserClass, StoMultiHandle::multiHandleWithHandleArray(handles));
        parser->setResourceFork(fork);
        // A multi-volume parser gets the full list of volume paths instead of a single filename.
        parser->setAllFilenames(*volumes);
        parser->addPropertiesFromDictionary(properties);
        return parser;
    } catch (...) {
        // A volume that cannot be opened: read the first file alone.
        file->seekToFileOffset(0);
        return nullptr;
    }
}

std::shared_ptr<StoArchiveParser> StoArchiveParser::archiveParserForPath(const std::string& path)
{
    std::shared_ptr<StoFileHandle> file = StoFileHandle::fileHandleForReadingAtPath(path);
    StoData firstBytes = file->readDataOfLengthAtMost(headerSize());
    std::shared_ptr<StoResourceFork> fork;
    if (auto forkHandle = StoPlatform::handleForReadingResourceForkAtPath(path))
        fork = StoResourceFork::resourceForkWithHandle(forkHandle);

    StoDict properties;
    const StoParserClass* parserClass = archiveParserClassForHandle(file, firstBytes, fork, path, properties);
    if (!parserClass) return nullptr;
    // The volume set is tried first; only when it yields nothing is a parser made over the one
    // file.
    if (auto parser = volumeParser(*parserClass, file, firstBytes, path, fork, properties)) return parser;

    std::shared_ptr<StoArchiveParser> parser = makeParser(*parserClass, file);
    parser->setResourceFork(fork);
    parser->setFilename(path);
    parser->addPropertiesFromDictionary(properties);
    // A single-file parser still gets a StoVolumes list, holding just its own path.
    StoDict volumes;
    volumes.set(StoVolumes, StoArray {StoValue(path)});
    parser->addPropertiesFromDictionary(volumes);
    return parser;
}

std::shared_ptr<StoArchiveParser> StoArchiveParser::archiveParserForPath(const std::string& path, int* error)
{
    return StoCallReturningError(error, [&] { return archiveParserForPath(path); });
}

std::shared_ptr<StoArchiveParser> StoArchiveParser::archiveParserForEntryWithDictionary(
    const StoDict& dict, const StoDict* resourceForkDict, StoArchiveParser& outer, bool wantChecksum)
{
    std::shared_ptr<StoHandle> handle = outer.handleForEntryWithDictionary(dict, wantChecksum);
    // An outer entry that cannot be opened raises an exception rather than returning null.
    if (!handle) StoException::raiseNotSupportedException();

    std::shared_ptr<StoResourceFork> fork;
    if (resourceForkDict) {
        // The resource fork is optional: a fork entry that gives no handle leaves the inner
        // archive without one.
        if (auto forkHandle = outer.handleForEntryWithDictionary(*resourceForkDict, wantChecksum)) {
            fork = StoResourceFork::resourceForkWithHandle(forkHandle);
            if (wantChecksum && forkHandle->hasChecksum()) {
                // Reading to the end of the fork lets its checksum cover every byte, so a bad fork
                // is rejected before the inner archive is even recognised.
                forkHandle->seekToEndOfFile();
                if (!forkHandle->isChecksumCorrect()) StoException::raiseChecksumException();
            }
        }
    }

    auto name = dict.pathForKey(StoFileName);
    std::shared_ptr<StoArchiveParser> parser
        = archiveParserForHandle(handle, fork, name ? name->string() : "");
    if (!parser) return nullptr;
    // Checks hasPassword first because password() would ask the outer delegate when none is
    // stored. Only a password the outer parser already has is passed down.
    if (outer.hasPassword()) parser->setPassword(outer.password());
    // Only a fixed encoding is handed down, so an outer encoding that was only guessed does not
    // override the inner parser's own detection.
    if (outer.stringSource()->hasFixedEncoding()) parser->setEncodingName(outer.encodingName());
    if (outer.explicitPasswordEncodingName())
        parser->setPasswordEncodingName(outer.explicitPasswordEncodingName());
    return parser;
}

std::shared_ptr<StoArchiveParser> StoArchiveParser::archiveParserForEntryWithDictionary(
    const StoDict& dict, StoArchiveParser& outer, bool wantChecksum)
{
    return archiveParserForEntryWithDictionary(dict, nullptr, outer, wantChecksum);
}

std::shared_ptr<StoArchiveParser> StoArchiveParser::archiveParserForEntryWithDictionary(const StoDict& dict,
    const StoDict* resourceForkDict, StoArchiveParser& outer, bool wantChecksum, int* error)
{
    return StoCallReturningError(error,
        [&] { return archiveParserForEntryWithDictionary(dict, resourceForkDict, outer, wantChecksum); });
}
