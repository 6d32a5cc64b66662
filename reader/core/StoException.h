// The reading library's one exception type and its error-code table.
// Every failure inside parsing and decoding is raised as a StoException; the
// public entry points that return codes turn it back into a code.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

enum StoErrorCode : int {
    StoNoError = 0,
    StoUnknownError = 1,
    StoInputError = 2,
    StoOutputError = 3,
    StoIllegalParametersError = 4,
    StoOutOfMemoryError = 5,
    StoIllegalDataError = 6,
    StoNotSupportedError = 7,
    StoResourceError = 8,
    StoDecrunchError = 9,
    StoFiletypeError = 10,
    StoOpenFileError = 11,
    StoSkipError = 12,
    StoBreakError = 13,
    StoFileExistsError = 14,
    StoPasswordError = 15,
    StoMakeDirectoryError = 16,
    StoChecksumError = 17,
    StoVerifyError = 18,
    StoGeometryError = 19,
    StoDataFormatError = 20,
    StoEmptyError = 21,
    StoFileSystemError = 22,
    StoFileDirectoryError = 23,
    StoShortBufferError = 24,
    StoEncodingError = 25,
    StoLinkError = 26,
    // Only between the extraction drivers: an entry marked as an archive that no parser recognised.
    StoSubArchiveError = 0x10000,
};

// Exception names the handle layer and decoders raise; parseException() maps them to codes.
namespace StoExceptionName {
inline constexpr const char* Sto = "StoException";
inline constexpr const char* CannotOpenFile = "IoCannotOpenFileException";
inline constexpr const char* FileError = "IoFileErrorException";
inline constexpr const char* OutOfMemory = "IoOutOfMemoryException";
inline constexpr const char* EndOfFile = "IoEndOfFileException";
inline constexpr const char* NotImplemented = "IoNotImplementedException";
inline constexpr const char* NotSupported = "IoNotSupportedException";
inline constexpr const char* Zlib = "IoZlibException";
inline constexpr const char* Bzip2 = "IoBzip2Exception";
inline constexpr const char* SizeOfSegmentUnknown = "IoSizeOfSegmentUnknownException";
inline constexpr const char* InvalidArgument = "NSInvalidArgumentException";
inline constexpr const char* Malloc = "NSMallocException";
} // namespace StoExceptionName

class StoException : public std::exception {
public:
    // A named exception. `code` is the "StoError" value of library exceptions and 0 otherwise;
    // `errNo` is the "ErrNo" value of file errors and 0 otherwise.
    StoException(std::string name, std::string reason, int code = 0, int errNo = 0)
        : name_(std::move(name))
        , reason_(std::move(reason))
        , code_(code)
        , errNo_(errNo)
    {
    }

    const char* what() const noexcept override { return reason_.c_str(); }
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    int stoError() const { return code_; }
    int errNo() const { return errNo_; }
    bool isNamed(const char* name) const { return name_ == name; }

    [[noreturn]] static void raiseExceptionWithStoError(int code);
    [[noreturn]] static void raiseUnknownException() { raiseExceptionWithStoError(StoUnknownError); }
    [[noreturn]] static void raiseInputException() { raiseExceptionWithStoError(StoInputError); }
    [[noreturn]] static void raiseOutputException() { raiseExceptionWithStoError(StoOutputError); }
    [[noreturn]] static void raiseIllegalDataException() { raiseExceptionWithStoError(StoIllegalDataError); }
    [[noreturn]] static void raiseNotSupportedException()
    {
        raiseExceptionWithStoError(StoNotSupportedError);
    }
    [[noreturn]] static void raisePasswordException() { raiseExceptionWithStoError(StoPasswordError); }
    [[noreturn]] static void raiseDecrunchException() { raiseExceptionWithStoError(StoDecrunchError); }
    [[noreturn]] static void raiseChecksumException() { raiseExceptionWithStoError(StoChecksumError); }
    [[noreturn]] static void raiseDataFormatException() { raiseExceptionWithStoError(StoDataFormatError); }
    [[noreturn]] static void raiseOutOfMemoryException() { raiseExceptionWithStoError(StoOutOfMemoryError); }

    // The code for whatever was caught: pass std::current_exception() from a catch block.
    static int parseException(const std::exception_ptr& caught);
    static int parseException(const StoException& exception);

    // The text of a code; nothing for 0, "Error %d" outside the table.
    static std::optional<std::string> describeStoError(int code);

private:
    std::string name_;
    std::string reason_;
    int code_;
    int errNo_;
};

// The error-returning twins: runs `body`, stores 0 or the code of what it raised in *error
// (when error is not null) and returns its result, or an empty value when it raised.
// No exception leaves this function.
template<class Body> auto StoCallReturningError(int* error, Body&& body) noexcept -> decltype(body())
{
    if (error) *error = StoNoError;
    try {
        return body();
    } catch (...) {
        int code = StoException::parseException(std::current_exception());
        if (error) *error = code;
        return {};
    }
}

// The WithoutExceptions form: runs `body` and returns 0 or the code of what it raised.
template<class Body> int StoCallWithoutExceptions(Body&& body) noexcept
{
    try {
        body();
        return StoNoError;
    } catch (...) {
        return StoException::parseException(std::current_exception());
    }
}
