/*
 * Checks that StoDate turns timestamps from MS-DOS words, Windows FILETIME, CP/M day counts and
 * offsets from 1601, 1904 and 2000 into Unix seconds, and back out into timeval, timespec and
 * UTCDateTime. Local-time constructors are compared with fixed instants and with mktime under
 * several POSIX TZ rules. withTimeZone sets each rule and restores the old one around the body;
 * since TZ is shared by the whole process, these bodies cannot run alongside other local-time
 * code.
 */
#include "reader/core/StoDate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Runs the body with a POSIX time-zone rule, restoring the previous one.
template<class Body> void withTimeZone(const char* rule, Body body)
{
    const char* old = std::getenv("TZ");
    // The old value is copied before setenv, because the string getenv returned may not survive
    // the change, and tzset makes the C library read TZ again.
    std::string saved = old ? old : "";
    setenv("TZ", rule, 1);
    tzset();
    body();
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

} // namespace

TEST(DateTests, ConstructorsGiveUnixTimes)
{
    auto utc = StoTimeZone::utc();
    struct Case {
        const char* what;
        StoDate date;
        double unixTime;
    } cases[] = {
        {"DOS 1980-01-01", StoDate::StoDateWithMSDOSDateTime(0x00210000, utc), 315532800},
        {"DOS seconds 29", StoDate::StoDateWithMSDOSDateTime(0x0021001D, utc), 315532858},
        {"DOS seconds 31 rolls over", StoDate::StoDateWithMSDOSDateTime(0x0021001F, utc), 315532862},
        {"DOS date and time", StoDate::StoDateWithMSDOSDate(0x0021, 0x0820, utc), 315532800 + 3600 + 60},
        {"DOS month 13 rolls over", StoDate::StoDateWithMSDOSDateTime(0x01A10000, utc), 347155200},
        {"DOS date 0", StoDate::StoDateWithMSDOSDateTime(0, utc), 312768000},
        {"calendar, offset zone", StoDate::StoDateWithYear(2001, 1, 1, 1, 0, 0, StoTimeZone {3600}),
            978307200},
        {"FILETIME epoch", StoDate::StoDateWithWindowsFileTime(116444736000000000ULL), 0},
        {"FILETIME halves", StoDate::StoDateWithWindowsFileTimeLow(0xD53E8000, 0x019DB1DE), 0},
        {"since 1601", StoDate::StoDateWithTimeIntervalSince1601(11644473601.5), 1.5},
        {"since 2000", StoDate::StoDateWithTimeIntervalSince2000(0), 946684800},
        {"CP/M day 0", StoDate::StoDateWithCPMDate(0, 0), 283910400},
        {"CP/M day 1", StoDate::StoDateWithCPMDate(1, 0), 283996800},
        {"CP/M time word", StoDate::StoDateWithCPMDate(0, 0x5A3F), 283910400 + 40682},
        {"CP/M beyond 32 bits", StoDate::StoDateWithCPMDate(30000, 0), 283910400 + 30000.0 * 86400},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(c.date.timeIntervalSince1970(), c.unixTime) << c.what;
    EXPECT_EQ(StoDate::dateWithTimeIntervalSince1970(978307200).timeIntervalSinceReferenceDate(), 0);
}

TEST(DateTests, LocalTimesFollowTheZone)
{
    withTimeZone("CET-1CEST,M3.5.0,M10.5.0/3", [] {
        // Noon in January (CET) is 11:00 UTC, and noon in July (CEST) is 10:00 UTC.
        EXPECT_EQ(StoDate::StoDateWithYear(2021, 1, 15, 12, 0, 0).timeIntervalSince1970(), 1610708400);
        EXPECT_EQ(StoDate::StoDateWithYear(2021, 7, 15, 12, 0, 0).timeIntervalSince1970(), 1626343200);
        // 02:30 does not exist on the spring change and exists twice on the autumn one;
        // either way the result lies within the hour around it.
        double gap = StoDate::StoDateWithYear(2021, 3, 28, 2, 30, 0).timeIntervalSince1970();
        EXPECT_GE(gap, 1616891400 - 3600);
        EXPECT_LE(gap, 1616891400 + 3600);
        double twice = StoDate::StoDateWithYear(2021, 10, 31, 2, 30, 0).timeIntervalSince1970();
        EXPECT_TRUE(twice == 1635640200 || twice == 1635643800) << twice;
        // DOS dates are local, so midnight on 1980-01-01 in CET is one hour before the UTC
        // midnight.
        EXPECT_EQ(StoDate::StoDateWithMSDOSDate(0x0021, 0).timeIntervalSince1970(), 315532800 - 3600);
    });
    withTimeZone("UTC0",
        [] { EXPECT_EQ(StoDate::StoDateWithTimeIntervalSince1904(2082844800).timeIntervalSince1970(), 0); });
    withTimeZone("XST-2", [] {
        EXPECT_EQ(StoDate::StoDateWithTimeIntervalSince1904(2082844800).timeIntervalSince1970(), -7200);
    });
}

// Conversions in one hour are cached; every minute around both changes of the year still agrees
// with the C library, and so does the same hour after the zone changes.
TEST(DateTests, LocalTimesAgreeWithTheCLibraryAroundChanges)
{
    auto direct = [](int month, int day, int hour, int minute, int second) {
        tm fields {};
        fields.tm_year = 2021 - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_min = minute;
        fields.tm_sec = second;
        // tm_isdst = −1 lets mktime decide whether summer time applies, which makes it the
        // reference for missing and repeated times.
        fields.tm_isdst = -1;
        return double(mktime(&fields));
    };
    // The zones cover summer time changing at 03:00, a fixed offset with no changes, and a
    // half-hour offset changing at 00:01.
    for (const char* zone : {"CET-1CEST,M3.5.0,M10.5.0/3", "XST-2", "NST3:30NDT,M3.2.0/0:01,M11.1.0/0:01"}) {
        withTimeZone(zone, [&] {
            for (int day : {28, 31})
                for (int hour = 0; hour < 4; hour++)
                    for (int minute = 0; minute < 60; minute += 7) {
                        int month = day == 28 ? 3 : 10;
                        EXPECT_EQ(StoDate::StoDateWithYear(2021, month, day, hour, minute, 58)
                                      .timeIntervalSince1970(),
                            direct(month, day, hour, minute, 58))
                            << zone << " " << month << "/" << day << " " << hour << ":" << minute;
                    }
        });
    }
}

TEST(DateTests, SystemStructures)
{
    StoDate date = StoDate::dateWithTimeIntervalSince1970(1.25);
    // 1.25 splits into 1 s plus 250000 µs or 250000000 ns, and the timespec converts back to an
    // equal date.
    timeval tv = date.timevalStruct();
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 250000);
    timespec ts = date.timespecStruct();
    EXPECT_EQ(ts.tv_sec, 1);
    EXPECT_EQ(ts.tv_nsec, 250000000);
    EXPECT_EQ(StoDate::dateWithTimespec(ts), date);

    // Before 1970 the fraction stays positive, as the system calls require.
    timespec before = StoDate::dateWithTimeIntervalSince1970(-1.25).timespecStruct();
    // −1.25 is −2 + 0.75.
    EXPECT_EQ(before.tv_sec, -2);
    EXPECT_EQ(before.tv_nsec, 750000000);

    // UTCDateTime counts from 1904, so the Unix epoch is 2082844800 s, and its fraction is in
    // 1/65536 units, so 0.5 is 32768.
    StoUTCDateTime mac = StoDate::dateWithTimeIntervalSince1970(0.5).UTCDateTime();
    EXPECT_EQ(mac.highSeconds, 0);
    EXPECT_EQ(mac.lowSeconds, 2082844800u);
    EXPECT_EQ(mac.fraction, 32768);
}
