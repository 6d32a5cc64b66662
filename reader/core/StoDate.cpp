#include "reader/core/StoDate.h"

#include <cmath>

namespace {

constexpr double kSeconds1601To1970 = 11644473600.0;
constexpr double kSeconds1904To1970 = 2082844800.0;
constexpr double kSeconds1970To2000 = 946684800.0;
constexpr int64_t kSeconds1970ToCPMDayZero = 283910400; // 1978-12-31

long currentLocalOffsetFromUTC()
{
    time_t now = time(nullptr);
    tm local {};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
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
    if (timeZone)
        return dateWithTimeIntervalSince1970(static_cast<double>(timegm(&fields)) - timeZone->secondsFromGMT);
    // Let the C library decide whether daylight saving time applies at that instant.
    fields.tm_isdst = -1;
    return dateWithTimeIntervalSince1970(static_cast<double>(mktime(&fields)));
}

StoDate StoDate::StoDateWithTimeIntervalSince2000(double seconds)
{
    return dateWithTimeIntervalSince1970(seconds + kSeconds1970To2000);
}

StoDate StoDate::StoDateWithTimeIntervalSince1904(double seconds)
{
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
    return dateWithTimeIntervalSince1970(static_cast<double>(seconds));
}

timeval StoDate::timevalStruct() const
{
    timespec time = timespecStruct();
    return {time.tv_sec, static_cast<suseconds_t>(time.tv_nsec / 1000)};
}

timespec StoDate::timespecStruct() const
{
    double seconds = timeIntervalSince1970();
    double whole = std::floor(seconds);
    auto nanoseconds = static_cast<long>((seconds - whole) * 1e9);
    if (nanoseconds > 999999999) nanoseconds = 999999999;
    return {static_cast<time_t>(whole), nanoseconds};
}

StoUTCDateTime StoDate::UTCDateTime() const
{
    double seconds = timeIntervalSince1970() + kSeconds1904To1970;
    auto whole = static_cast<int64_t>(seconds);
    auto units = static_cast<int64_t>(seconds * 65536.0);
    return {static_cast<uint16_t>(whole >> 32), static_cast<uint32_t>(whole), static_cast<uint16_t>(units)};
}
