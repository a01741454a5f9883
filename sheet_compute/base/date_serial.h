// Date serials: a double counting days since 1899-12-30 (serial 2 is 1900-01-01), the time of
// day in the fraction. Conversions go through Julian day numbers of the proleptic Gregorian
// calendar (1970-01-01 is 2440588). Pure functions; every input, however large, is handled
// without overflow.
#pragma once

#include <cstdint>
#include <ctime>

namespace sheet::base {

using DateSerial = double;

// Julian day number of 1899-12-30: serial = Julian day number - SerialEpochDay.
inline constexpr std::uint32_t SerialEpochDay = 2415019;

// Julian day number of a date, or 0 for a date it refuses (year below 100, no such day, or a
// day number beyond 32 bits).
std::uint32_t JulianDayFromDate(std::uint32_t month, std::uint32_t day, std::uint32_t year);

// The inverse of JulianDayFromDate for valid dates.
void DayNumberToDate(std::uint32_t julianDay, std::int32_t* month, std::int32_t* day,
                     std::int32_t* year);

// Serial of a broken-down time (C library fields) plus a fraction of a second. A refused date
// yields the time of day only.
DateSerial DateSerialFromTm(const std::tm& t, double fraction);

// Seconds within the minute after rounding to `decimals` places; when the value rounds up to
// the next whole second, `totalSeconds` is raised by 0.75 so that the minute, hour and day
// computed from it carry.
double RoundSeconds(double* totalSeconds, int decimals);

struct DateParts {
  std::int32_t month = 0;
  std::int32_t day = 0;
  std::int32_t year = 0;
  std::int32_t hour = 0;
  std::int32_t minute = 0;
  double second = 0;
};

// Calendar parts of a serial with the seconds rounded to `decimals` places; returns the serial's
// total seconds after rounding. Before serial 0 the fraction is still the time of day (-1.25 is
// 1899-12-29 06:00). A serial that is not finite gives zero parts.
double DateSerialToParts(DateSerial serial, DateParts* parts, int decimals);

}  // namespace sheet::base
