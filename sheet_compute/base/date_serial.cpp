/*
 * Converts between calendar dates, Julian day numbers and serials. DateSerialFromTm goes through
 * JulianDayFromDate and adds the time of day. DateSerialToParts goes the other way: it rounds the
 * seconds first, takes minute, hour and day from the total that RoundSeconds may have raised, and
 * passes the day to DayNumberToDate.
 */
#include "base/date_serial.h"

#include <cmath>

namespace sheet::base {

namespace {

bool IsLeap(std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr std::uint32_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

std::uint32_t JulianDayFromDate(std::uint32_t month, std::uint32_t day, std::uint32_t year) {
  if (year < 100 || day == 0 || month < 1 || month > 12) return 0;
  std::uint32_t limit = kDaysInMonth[month - 1];
  if (month == 2 && IsLeap(year)) limit = 29;
  if (day > limit) return 0;
  std::int64_t y = year;
  if (month <= 2) --y;
  const std::int64_t m = month;
  // Years are counted from March, so the leap day falls last and January and February belong to
  // the year before. For 1970-01-01, y is 1969 and the sum is 693960 + 25202 + 1 + 306 + 1721119 =
  // 2440588.
  const std::int64_t jdn = (y / 100) * 146097 / 4 + ((y % 100) * 1461) / 4 + day +
                           ((m <= 2 ? 1379 : -457) + 153 * m) / 5 + 1721119;
  if (jdn <= 0 || jdn > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(jdn);
}

void DayNumberToDate(std::uint32_t julianDay, std::int32_t* month, std::int32_t* day,
                     std::int32_t* year) {
  // March-based Gregorian arithmetic in 64 bits with floor division, so day numbers before the
  // first Gregorian cycle and near the 32-bit limit both stay exact.
  const auto floorDiv = [](std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
  };
  const std::int64_t j = julianDay;
  const std::int64_t t = 4 * j - 6884477;
  const std::int64_t b = floorDiv(t, 146097);
  // Holds four times the day within the century; clearing the two low bits drops the quarter-day
  // remainder.
  const std::int64_t c = (t - 146097 * b) & ~std::int64_t{3};
  const std::int64_t d = (c + 3) / 1461;
  const std::int64_t e = ((c - 1461 * d + 7) / 4) * 5;
  const std::int64_t m = (e - 3) / 153;
  std::int64_t y = d + 100 * b;
  *day = static_cast<std::int32_t>(((e - 3) % 153 + 5) / 5);
  // m counts months from March as 0, so 10 and 11 are January and February of the next calendar
  // year.
  if (m > 9) {
    *month = static_cast<std::int32_t>(m - 9);
    ++y;
  } else {
    *month = static_cast<std::int32_t>(m + 3);
  }
  *year = static_cast<std::int32_t>(y);
}

DateSerial DateSerialFromTm(const std::tm& t, double fraction) {
  // A negative year wraps to a huge unsigned one, whose day number exceeds 32 bits and is refused
  // as 0.
  std::int64_t j = JulianDayFromDate(static_cast<std::uint32_t>(t.tm_mon + 1),
                                     static_cast<std::uint32_t>(t.tm_mday),
                                     static_cast<std::uint32_t>(t.tm_year + 1900));
  if (j != 0) j -= SerialEpochDay;
  const double seconds = t.tm_sec + 60.0 * t.tm_min + 3600.0 * t.tm_hour + fraction;
  return seconds / 86400 + static_cast<double>(j);
}

double RoundSeconds(double* totalSeconds, int decimals) {
  const double r = decimals >= 0 ? 0.51 * std::pow(10.0, -decimals) : 0;
  const double t = std::fmod(*totalSeconds, 60);
  // With 0 decimals the limit is a fraction of 0.49: 12.48 comes back unrounded, while 12.5 gives
  // 13. Adding 0.75 then always reaches the next whole second without passing it.
  if (t - std::floor(t) + r < 1) return t;
  *totalSeconds += 0.75;
  const double u = std::floor(t + 0.75);
  return u >= 60 ? 0 : u;
}

double DateSerialToParts(DateSerial serial, DateParts* parts, int decimals) {
  double s = serial * 86400;
  *parts = DateParts{};
  // Testing the product also catches a finite serial so large that the multiplication overflows.
  if (!std::isfinite(s)) return s;
  double day = 0;
  if (serial >= 0) {
    // Must come before the minute and hour: 10:59:59.6 at 0 decimals becomes 11:00:00 only because
    // s is raised here.
    parts->second = RoundSeconds(&s, decimals);
    parts->minute = static_cast<std::int32_t>(std::fmod(s / 60, 60));
    parts->hour = static_cast<std::int32_t>(std::fmod(s / 3600, 24));
    day = std::trunc(s / 86400);
  } else {
    // Before serial 0 the whole part counts days back from 1899-12-30 and the fraction is still
    // the time of day (-1.25 is 1899-12-29 06:00). Rounding up past midnight moves to the next
    // day, which is the day nearer to serial 0.
    day = std::trunc(serial);
    double timeOfDay = (day - serial) * 86400;
    parts->second = RoundSeconds(&timeOfDay, decimals);
    if (timeOfDay >= 86400) {
      timeOfDay -= 86400;
      day += 1;
    }
    parts->minute = static_cast<std::int32_t>(std::fmod(timeOfDay / 60, 60));
    parts->hour = static_cast<std::int32_t>(std::fmod(timeOfDay / 3600, 24));
    s = day < 0 ? day * 86400 - timeOfDay : timeOfDay;
  }
  // Day numbers outside the 32-bit range are clamped to its ends.
  const double julian = day + SerialEpochDay;
  // Converting an out-of-range double to an integer is undefined, so the clamp precedes the cast.
  const std::uint32_t j =
      julian <= 0 ? 0u : (julian >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(julian));
  DayNumberToDate(j, &parts->month, &parts->day, &parts->year);
  return s;
}

}  // namespace sheet::base
