// A point in time with sub-second precision, and the conversions from the timestamp
// encodings archive formats use. Stored as seconds since 2001-01-01 00:00:00 UTC.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <sys/time.h>

// A fixed offset from UTC; where none is given, the system's local time applies.
struct StoTimeZone {
    int32_t secondsFromGMT = 0;
    static StoTimeZone utc() { return {0}; }
};

// Classic Mac time: seconds since 1904-01-01 UTC split in two, plus 1/65536 seconds.
struct StoUTCDateTime {
    uint16_t highSeconds;
    uint32_t lowSeconds;
    uint16_t fraction;
};

class StoDate {
public:
    // Seconds from 1970-01-01 UTC to the reference instant 2001-01-01 UTC.
    static constexpr double timeIntervalBetween1970AndReferenceDate = 978307200.0;

    constexpr StoDate() = default;
    constexpr explicit StoDate(double secondsSinceReferenceDate)
        : seconds_(secondsSinceReferenceDate)
    {
    }

    static StoDate dateWithTimeIntervalSinceReferenceDate(double seconds) { return StoDate(seconds); }
    static StoDate dateWithTimeIntervalSince1970(double seconds)
    {
        return StoDate(seconds - timeIntervalBetween1970AndReferenceDate);
    }
    static StoDate dateWithTimespec(const timespec& time)
    {
        return dateWithTimeIntervalSince1970(static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9);
    }

    // Calendar fields in `timeZone`, or in local time without one; fields out of range roll over.
    static StoDate StoDateWithYear(int year, int month, int day, int hour, int minute, int second,
        std::optional<StoTimeZone> timeZone = std::nullopt);
    static StoDate StoDateWithTimeIntervalSince2000(double seconds);
    // Classic Mac seconds, counted in local time (the current offset from UTC is applied).
    static StoDate StoDateWithTimeIntervalSince1904(double seconds);
    static StoDate StoDateWithTimeIntervalSince1601(double seconds);
    static StoDate StoDateWithMSDOSDate(
        uint16_t date, uint16_t time, std::optional<StoTimeZone> timeZone = std::nullopt);
    static StoDate StoDateWithMSDOSDateTime(
        uint32_t dateTime, std::optional<StoTimeZone> timeZone = std::nullopt);
    static StoDate StoDateWithWindowsFileTime(uint64_t ticks);
    static StoDate StoDateWithWindowsFileTimeLow(uint32_t low, uint32_t high);
    static StoDate StoDateWithCPMDate(uint16_t day, uint16_t time);

    double timeIntervalSinceReferenceDate() const { return seconds_; }
    double timeIntervalSince1970() const { return seconds_ + timeIntervalBetween1970AndReferenceDate; }

    // Whole seconds rounded down and a fraction in [0, 1), as the system calls require.
    timeval timevalStruct() const;
    timespec timespecStruct() const;
    StoUTCDateTime UTCDateTime() const;

    friend bool operator==(const StoDate&, const StoDate&) = default;
    friend auto operator<=>(const StoDate&, const StoDate&) = default;

private:
    double seconds_ = 0;
};
