/*
 * Maps between exceptions and numeric error codes, and gives each code its text.
 * raiseExceptionWithStoError builds an exception whose reason comes from describeStoError.
 * parseException turns any caught exception back into a code: first by the code a library
 * exception carries, then by its name, then by its C++ type.
 */
#include "reader/core/StoException.h"

#include <cstring>
#include <new>

namespace {

// Indexed by code, so entry k is the text of code k, from 0 to 26. Slot 0 is never read because
// describeStoError answers 0 before indexing.
const char* const errorTexts[] = {
    nullptr,
    "Unknown error",
    "Attempted to read more data than was available",
    "Failed to write to file",
    "Function called with illegal parameters",
    "Not enough memory available",
    "Data is corrupted",
    "File is not fully supported",
    "Required resource missing",
    "Error on decrunching",
    "Unknown file type",
    "Opening file failed",
    "File, disk has been skipped",
    "User cancelled extraction",
    "File already exists",
    "Missing or wrong password",
    "Could not create directory",
    "Wrong checksum",
    "Verify failed (disk hook)",
    "Wrong drive geometry",
    "Unknown data format",
    "Source contains no files",
    "Unknown filesystem",
    "Name of file exists as directory",
    "Buffer was too short",
    "Text encoding was defective",
    "Could not create symlink",
};

struct NamedCode {
    const char* name;
    int code;
};

// Two names share StoNotSupportedError and both compression names become StoDecrunchError. Any
// name not listed, including SizeOfSegmentUnknown, InvalidArgument and Malloc, falls through to
// StoUnknownError in parseException.
const NamedCode namedCodes[] = {
    {StoExceptionName::CannotOpenFile, StoOpenFileError},
    {StoExceptionName::FileError, StoUnknownError},
    {StoExceptionName::OutOfMemory, StoOutOfMemoryError},
    {StoExceptionName::EndOfFile, StoInputError},
    {StoExceptionName::NotImplemented, StoNotSupportedError},
    {StoExceptionName::NotSupported, StoNotSupportedError},
    {StoExceptionName::Zlib, StoDecrunchError},
    {StoExceptionName::Bzip2, StoDecrunchError},
};

} // namespace

void StoException::raiseExceptionWithStoError(int code)
{
    // For code 0 the reason is empty, since describeStoError gives nothing for it.
    throw StoException(StoExceptionName::Sto, describeStoError(code).value_or(""), code);
}

int StoException::parseException(const StoException& exception)
{
    if (exception.name_ == StoExceptionName::Sto) return exception.code_;
    for (const NamedCode& named : namedCodes) {
        if (exception.name_ == named.name) return named.code;
    }
    return StoUnknownError;
}

int StoException::parseException(const std::exception_ptr& caught)
{
    // A null pointer maps to StoUnknownError, as does any exception that is neither a StoException
    // nor a bad_alloc.
    if (!caught) return StoUnknownError;
    try {
        std::rethrow_exception(caught);
    } catch (const StoException& exception) {
        return parseException(exception);
    } catch (const std::bad_alloc&) {
        return StoOutOfMemoryError;
    } catch (...) {
        return StoUnknownError;
    }
}

std::optional<std::string> StoException::describeStoError(int code)
{
    if (code == 0) return std::nullopt;
    // The unsigned cast pushes negative codes past the table as well, so -3 gives "Error -3" and
    // StoSubArchiveError gives "Error 65536".
    if (static_cast<unsigned>(code) < std::size(errorTexts)) return std::string(errorTexts[code]);
    return "Error " + std::to_string(code);
}
