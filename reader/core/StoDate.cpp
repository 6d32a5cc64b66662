/*
 * Converts the timestamp encodings of archive formats into StoDate, always by way of seconds since
 * 1970, and turns dates back into the structs that system calls take. Calendar fields go through
 * timegm when a fixed zone is given, and through a per-thread cached mktime path for local time.
 * Epoch differences are added or subtracted as constants. Classic Mac seconds are corrected by the
 * zone offset at the time of the call, not at the encoded instant.
 */
#include "reader/core/StoDate.h"

#include <climits>
#include <cmath>
#include <ctime>

namespace {

// These are whole seconds between each named epoch and 1970-01-01 UTC.
constexpr double kSeconds1601To1970 = 11644473600.0;
constexpr double kSeconds1904To1970 = 2082844800.0;
constexpr double kSeconds1970To2000 = 946684800.0;
constexpr int64_t kSeconds1970ToCPMDayZero = 283910400; // 1978-12-31

long currentLocalOffsetFromUTC()
{
    time_t now = time(nullptr);
    tm local {};
    localtime_r(&now, &local);
    // tm_gmtoff is the offset east of UTC now, including daylight saving if it is in force now.
    return local.tm_gmtoff;
}

// mktime reads the time-zone file's status on every call. Entries of one archive mostly share
// their hours, so each thread keeps the last hour it converted: within an hour that local time
// maps onto UTC without a jump, a minute and second are added to the hour's start.
time_t localTimeToUTC(tm fields)
{
    struct Hour {
        int year = INT32_MIN, month = 0, day = 0, hour = 0;
        // The zone the hour was converted in, as the last mktime or tzset left it.
        long zone = 0;
        const char* zoneName = nullptr;
        time_t start = 0;
    };
    thread_local Hour last;
    // Out-of-range minutes or seconds bypass the cache and go straight to mktime, which normalises
    // them.
    bool plain = fields.tm_min >= 0 && fields.tm_min < 60 && fields.tm_sec >= 0 && fields.tm_sec < 60;
    int offset = fields.tm_min * 60 + fields.tm_sec;
    // A hit also needs the same timezone and tzname[1] as the cached hour, so a zone change made
    // through tzset invalidates the cache.
    if (plain && last.year == fields.tm_year && last.month == fields.tm_mon && last.day == fields.tm_mday
        && last.hour == fields.tm_hour && last.zone == timezone && last.zoneName == tzname[1])
        return last.start + offset;
    fields.tm_isdst = -1;
    if (!plain) return mktime(&fields);
    // The hour's first and last second are converted separately. If they are 3599 seconds apart,
    // the hour has no clock shift inside it. Any other difference falls back to converting the
    // exact fields.
    tm first = fields, end = fields;
    first.tm_min = first.tm_sec = 0;
    end.tm_min = end.tm_sec = 59;
    time_t start = mktime(&first), stop = mktime(&end);
    if (start == time_t(-1) || stop - start != 3599) return mktime(&fields);
    // Only hours that pass the test are cached, and the cache is thread_local, so threads share no
    // state here.
    last = {fields.tm_year, fields.tm_mon, fields.tm_mday, fields.tm_hour, timezone, tzname[1], start};
    return start + offset;
}

} // namespace

StoDate StoDate::StoDateWithYear(
    int year, int month, int day, int hour, int minute, int second, std::optional<StoTimeZone> timeZone)
{
    tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // With a fixed zone the fields are read as UTC and the zone's offset is subtracted, so 12:00
    // at +3600 becomes 11:00 UTC.
    if (timeZone)
        return dateWithTimeIntervalSince1970(static_cast<double>(timegm(&fields)) - timeZone->secondsFromGMT);
    // The C library decides whether daylight saving time applies at that instant.
    return dateWithTimeIntervalSince1970(static_cast<double>(localTimeToUTC(fields)));
}

StoDate StoDate::StoDateWithTimeIntervalSince2000(double seconds)
{
    return dateWithTimeIntervalSince1970(seconds + kSeconds1970To2000);
}

StoDate StoDate::StoDateWithTimeIntervalSince1904(double seconds)
{
    // The offset in force now, not at the encoded instant, is subtracted.
    return dateWithTimeIntervalSince1970(seconds - kSeconds1904To1970 - currentLocalOffsetFromUTC());
}

StoDate StoDate::StoDateWithTimeIntervalSince1601(double seconds)
{
    return dateWithTimeIntervalSince1970(seconds - kSeconds1601To1970);
}

StoDate StoDate::StoDateWithMSDOSDate(uint16_t date, uint16_t time, std::optional<StoTimeZone> timeZone)
{
    return StoDateWithMSDOSDateTime(static_cast<uint32_t>(date) << 16 | time, timeZone);
}

StoDate StoDate::StoDateWithMSDOSDateTime(uint32_t dateTime, std::optional<StoTimeZone> timeZone)
{
    // Bits 25–31 hold years since 1980, 21–24 the month, 16–20 the day, 11–15 the hour, 5–10 the
    // minute, and 0–4 seconds halved. For example, 0x00210000 decodes to 1980, month 1, day 1, at
    // 00:00:00.
    int year = static_cast<int>(dateTime >> 25) + 1980;
    int month = (dateTime >> 21) & 0x0F;
    int day = (dateTime >> 16) & 0x1F;
    int hour = (dateTime >> 11) & 0x1F;
    int minute = (dateTime >> 5) & 0x3F;
    int second = (dateTime & 0x1F) * 2;
    return StoDateWithYear(year, month, day, hour, minute, second, timeZone);
}

StoDate StoDate::StoDateWithWindowsFileTime(uint64_t ticks)
{
    // Ticks are 100 ns each, so 10^7 make one second.
    return StoDateWithTimeIntervalSince1601(static_cast<double>(ticks) / 10000000.0);
}

StoDate StoDate::StoDateWithWindowsFileTimeLow(uint32_t low, uint32_t high)
{
    return StoDateWithWindowsFileTime(static_cast<uint64_t>(high) << 32 | low);
}

StoDate StoDate::StoDateWithCPMDate(uint16_t day, uint16_t time)
{
    // 64-bit throughout: day counts past 24855 would overflow 32 bits.
    int64_t seconds = int64_t(day) * 86400 + int64_t(time >> 11) * 3600 + int64_t((time >> 5) & 0x3F) * 60
        + int64_t(time & 0x1F) * 2 + kSeconds1970ToCPMDayZero;
    // Day 1 at time 0 gives 86400 + 283910400 = 283996800 seconds.
    return dateWithTimeIntervalSince1970(static_cast<double>(seconds));
}

timeval StoDate::timevalStruct() const
{
    timespec time = timespecStruct();
    // Microseconds are truncated from the nanoseconds.
    return {time.tv_sec, static_cast<suseconds_t>(time.tv_nsec / 1000)};
}

timespec StoDate::timespecStruct() const
{
    double seconds = timeIntervalSince1970();
    // floor keeps tv_nsec non-negative before 1970: -1.25 s gives tv_sec -2 and tv_nsec 750000000.
    double whole = std::floor(seconds);
    auto nanoseconds = static_cast<long>((seconds - whole) * 1e9);
    // Floating-point rounding in the product can reach 1e9, so it is clamped to stay below one
    // second.
    if (nanoseconds > 999999999) nanoseconds = 999999999;
    return {static_cast<time_t>(whole), nanoseconds};
}

StoUTCDateTime StoDate::UTCDateTime() const
{
    // These are seconds since 1904. The bits above 32 of the whole count go to highSeconds and the
    // low 32 bits to lowSeconds.
    double seconds = timeIntervalSince1970() + kSeconds1904To1970;
    auto whole = static_cast<int64_t>(seconds);
    // The fraction is the low 16 bits of the time counted in 1/65536 seconds, so x.5 seconds gives
    // 0x8000.
    auto units = static_cast<int64_t>(seconds * 65536.0);
    return {static_cast<uint16_t>(whole >> 32), static_cast<uint32_t>(whole), static_cast<uint16_t>(units)};
}
