// Error codes, their texts, and the mapping from caught exceptions back to codes.
#include <gtest/gtest.h>

#include "reader/core/StoException.h"

TEST(StoException, DescribesEveryCodeAndFormatsTheRest)
{
    // Code 0 means no error and has no text. A code with no text of its own, a negative code, and
    // StoSubArchiveError (65536) all fall back to "Error N".
    EXPECT_FALSE(StoException::describeStoError(0).has_value());
    EXPECT_EQ(*StoException::describeStoError(6), "Data is corrupted");
    EXPECT_EQ(*StoException::describeStoError(15), "Missing or wrong password");
    EXPECT_EQ(*StoException::describeStoError(26), "Could not create symlink");
    EXPECT_EQ(*StoException::describeStoError(27), "Error 27");
    EXPECT_EQ(*StoException::describeStoError(-1), "Error -1");
    EXPECT_EQ(*StoException::describeStoError(StoSubArchiveError), "Error 65536");
}

TEST(StoException, ParsesNamedExceptionsIntoCodes)
{
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"IoCannotOpenFileException", 11},
        {"IoFileErrorException", 1},
        {"IoOutOfMemoryException", 5},
        {"IoEndOfFileException", 2},
        {"IoNotImplementedException", 7},
        {"IoNotSupportedException", 7},
        {"IoZlibException", 9},
        {"IoBzip2Exception", 9},
        {"IoSizeOfSegmentUnknownException", 1},
        {"NSRangeException", 1},
        {"StoRegexException", 1},
    };
    // Each named exception parses to a fixed code; NSRangeException and StoRegexException share
    // code 1 with the file error.
    for (const Case& c : cases) {
        StoException e(c.name, "reason");
        EXPECT_EQ(StoException::parseException(std::make_exception_ptr(e)), c.code) << c.name;
    }
    // A thrown int, which is not a StoException, parses to 1, and std::bad_alloc parses to 5, the
    // same code as the out-of-memory exception.
    EXPECT_EQ(StoException::parseException(std::make_exception_ptr(42)), 1);
    EXPECT_EQ(StoException::parseException(std::make_exception_ptr(std::bad_alloc())), 5);
}

TEST(StoException, RaisersCarryTheirCodeAndText)
{
    try {
        StoException::raisePasswordException();
    } catch (const StoException& e) {
        EXPECT_EQ(e.name(), "StoException");
        EXPECT_EQ(e.reason(), "Missing or wrong password");
        // The raised exception carries the generic name StoException yet still parses to 15, so
        // parseException does not rely on the name alone here.
        EXPECT_EQ(StoException::parseException(std::current_exception()), 15);
        return;
    }
    FAIL() << "nothing raised";
}

TEST(StoException, TwinsReturnTheCodeInsteadOfRaising)
{
    int error = -1;
    // On success StoCallReturningError writes 0 to the error slot and passes the result through.
    // When the call raises, it writes the parsed code instead and returns an empty optional.
    auto ok = StoCallReturningError(&error, [] { return std::optional<int>(7); });
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ok, 7);

    auto failed = StoCallReturningError(
        &error, []() -> std::optional<int> { StoException::raiseDecrunchException(); });
    EXPECT_EQ(error, 9);
    EXPECT_FALSE(failed.has_value());

    // StoCallWithoutExceptions returns only the code: 6 for illegal data, and 0 when the call
    // raises nothing.
    EXPECT_EQ(StoCallWithoutExceptions([] { StoException::raiseIllegalDataException(); }), 6);
    EXPECT_EQ(StoCallWithoutExceptions([] {}), 0);
}
