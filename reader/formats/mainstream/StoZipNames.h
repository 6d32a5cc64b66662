// Names of zips made on MS-DOS and Windows without the UTF-8 flag. They are in the machine's
// OEM code page, guessed over these names alone; when the guess is not confident, is a Mac
// encoding, or turns the bytes 0x80-0x9F (accented letters in CP437) into control characters,
// they read as CP437.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "reader/core/StoPath.h"
#include "reader/core/StoString.h"

// Shared by every legacy name of one archive: the verdict is the same for all of them.
struct StoZipLegacyNames {
    explicit StoZipLegacyNames(std::shared_ptr<StoStringSource> source);

    // Collects the bytes that decide the verdict.
    void addName(const StoData& name);
    // The encoding in which to decode when the caller asks for `requested`.
    std::string encodingNameFor(std::string_view requested);

    std::shared_ptr<StoStringSource> source;

private:
    std::string verdict();
    bool misreadsControlRange(const std::string& guess) const;

    std::mutex lock_;
    // Every legacy name with high bytes, and those among them with bytes 0x80-0x9F.
    std::vector<StoData> names_;
    size_t samplebytes_ = 0;
    std::vector<uint8_t> controlrange_;
    std::string verdict_;
    size_t judgedbytes_ = 0;
};

// A raw legacy name, decoded whole before it is split, in the encoding the archive's names settle on.
class StoZipLegacyPath final : public StoPath {
public:
    StoZipLegacyPath(Ref raw, std::shared_ptr<StoZipLegacyNames> names, Ref parent = nullptr);

    static Ref pathWithData(
        const StoData& data, const std::shared_ptr<StoZipLegacyNames>& names, std::string_view separators);

protected:
    Ref copyWithParent(Ref parent) const override;
    bool isPartEqual(const StoPath& other) const override;
    size_t partHash() const override { return raw_->hash(); }
    bool isPartAbsolute() const override { return raw_->isAbsolute(); }
    bool isPartEmpty() const override { return raw_->isEmpty(); }
    int depthOfPartWithEncodingName(std::string_view encodingName) const override;
    void addPathComponentsOfPartToArray(
        std::vector<std::string>& components, std::string_view encodingName) const override;
    std::string lastPathComponentOfPartWithEncodingName(std::string_view encodingName) const override;
    std::string firstPathComponentOfPartWithEncodingName(std::string_view encodingName) const override;
    Ref pathByDeletingLastPathComponentOfPartWithEncodingName(std::string_view encodingName) const override;
    Ref pathByDeletingFirstPathComponentOfPartWithEncodingName(std::string_view encodingName) const override;
    bool canDecodePartWithEncodingName(std::string_view encodingName) const override;
    void appendPathForPartToData(std::vector<uint8_t>& bytes) const override;
    std::shared_ptr<StoStringSource> sourceForPart() const override { return names_->source; }

private:
    std::string effective(std::string_view encodingName) const
    {
        return names_->encodingNameFor(encodingName);
    }
    Ref wrapped(const Ref& raw) const;

    Ref raw_;
    std::shared_ptr<StoZipLegacyNames> names_;
};
