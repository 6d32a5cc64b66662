// The registry of archive formats: every parser class in recognition order, and the
// factories that offer a file's first bytes to each class and make a parser of the first
// class that recognises them, over all volumes of a multi-volume archive, or for an archive
// stored inside another.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reader/core/StoArchiveParser.h"

// A parser class's class side, gathered from the static functions a format defines.
// Recognition uses the most specific form the class has: with a resource fork and
// properties, with properties, or the plain form; a class with none recognises nothing.
struct StoParserClass {
    using RecognizeFunction = bool (*)(const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes,
        const std::shared_ptr<StoResourceFork>& fork, const std::string& name, StoDict& propertiesToAdd);
    using VolumesFunction = std::optional<std::vector<std::string>> (*)(
        const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes, const std::string& name);

    const char* name;
    int (*requiredHeaderSize)();
    RecognizeFunction recognize;
    VolumesFunction volumes;
    std::shared_ptr<StoArchiveParser> (*create)();

    template<class T> static StoParserClass of(const char* name)
    {
        return {name, &T::requiredHeaderSize, &recognizeThrough<T>, &T::volumesForHandle,
            [] { return std::shared_ptr<StoArchiveParser>(std::make_shared<T>()); }};
    }

private:
    template<class T>
    static bool recognizeThrough(const std::shared_ptr<StoHandle>& handle, const StoData& firstBytes,
        const std::shared_ptr<StoResourceFork>& fork, const std::string& name, StoDict& props)
    {
        if constexpr (requires { T::recognizeFileWithHandle(handle, firstBytes, fork, name, props); })
            return T::recognizeFileWithHandle(handle, firstBytes, fork, name, props);
        else if constexpr (requires { T::recognizeFileWithHandle(handle, firstBytes, name, props); })
            return T::recognizeFileWithHandle(handle, firstBytes, name, props);
        else if constexpr (requires { T::recognizeFileWithHandle(handle, firstBytes, name); })
            return T::recognizeFileWithHandle(handle, firstBytes, name);
        else
            return false;
    }
};

namespace StoArchiveParserRegistry {

// The registered classes in recognition order, built once.
const std::vector<StoParserClass>& parserClasses();
// The largest header any class needs.
int headerSize();
// Formats of a test's own, asked after every registered class; tests only.
void setTestingClasses(std::vector<StoParserClass> classes);

} // namespace StoArchiveParserRegistry
