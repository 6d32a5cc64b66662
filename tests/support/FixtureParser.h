// A tiny archive format of the tests' own, to drive the parser base and the extraction
// drivers end to end without depending on a real format.
//
// Layout: "STOWFIX1", then records until the end:
//   kind (1 byte), name length (2, LE), name bytes, mode (4, LE; 0 = none), size (4, LE), data.
// Kinds: 0 file, 1 directory, 2 symbolic link (data = target), 3 hard link (data = target),
// 4 solid block (name empty; data = the block), 5 file inside the last solid block
// (data = 8 bytes: offset and length in the block, both 4 LE), 6 corrupt marker (parse raises),
// 7 file marked as an archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader/core/StoArchiveParser.h"

class FixtureArchive {
public:
    FixtureArchive& file(const std::string& name, const std::string& data, uint32_t mode = 0);
    FixtureArchive& directory(const std::string& name, uint32_t mode = 0);
    FixtureArchive& symlink(const std::string& name, const std::string& target);
    FixtureArchive& hardlink(const std::string& name, const std::string& target);
    // Files whose data lie one after another in one solid block.
    FixtureArchive& solid(const std::vector<std::pair<std::string, std::string>>& files);
    FixtureArchive& corrupt();
    FixtureArchive& archive(const std::string& name, const std::vector<uint8_t>& data);
    std::vector<uint8_t> bytes() const { return bytes_; }

private:
    void record(uint8_t kind, const std::string& name, uint32_t mode, const std::string& data);
    std::vector<uint8_t> bytes_ {'S', 'T', 'O', 'W', 'F', 'I', 'X', '1'};
};

class FixtureParser : public StoArchiveParser {
public:
    static int requiredHeaderSize() { return 8; }
    static bool recognizeFileWithHandle(
        const std::shared_ptr<StoHandle>&, const StoData& firstBytes, const std::string&);
    void parse() override;
    std::shared_ptr<StoHandle> handleForEntryWithDictionary(const StoDict& dict, bool wantChecksum) override;
    std::shared_ptr<StoHandle> handleForSolidStreamWithObject(
        const StoObject& object, bool wantChecksum) override;
    std::string formatName() override { return "Fixture"; }

    int solidStreamsOpened = 0;
    bool retainPositions = true;
};

// Lets the registry recognise the fixture format (for archives inside archives) while alive.
class FixtureRegistration {
public:
    FixtureRegistration();
    ~FixtureRegistration();
};

// A parser of the fixture format over the given bytes, named `name`.
std::shared_ptr<FixtureParser> fixtureParser(
    const std::vector<uint8_t>& bytes, const std::string& name = "fixture.fix");
