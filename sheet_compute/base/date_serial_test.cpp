/*
 * Checks the date conversions against fixed values, against the std::chrono calendar, and by round
 * trips beyond the years chrono can hold. The later tests cover the time of day, the carry from
 * rounded seconds, and serials before 0, where the fraction still runs forward.
 */
#include "base/date_serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace sheet::base {
namespace {

TEST(DateSerialTest, JulianDayTable) {
  struct Case {
    std::uint32_t m, d, y, want;
  };
  // The rows that want 0 are refusals: 1900 is no leap year although 2000 is, year 99 is below the
  // lower limit, and the last row's day number does not fit 32 bits.
  for (const Case& c :
       {Case{12, 30, 1899, 2415019}, Case{1, 1, 1970, 2440588}, Case{1, 1, 1900, 2415021},
        Case{2, 29, 1900, 0}, Case{2, 29, 2000, 2451604}, Case{1, 1, 99, 0}, Case{13, 1, 2000, 0},
        Case{4, 31, 2000, 0}, Case{1, 0, 2000, 0}, Case{12, 31, 4294967295u, 0}}) {
    EXPECT_EQ(JulianDayFromDate(c.m, c.d, c.y), c.want) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(DateSerialTest, AgreesWithChronoOverWideRange) {
  using namespace std::chrono;
  // Visits each year up to 2100 and then every 37th, which keeps the run short while still
  // reaching 32767, the last year chrono represents.
  for (int y = 100; y <= 32767; y += (y < 2100 ? 1 : 37)) {
    for (unsigned m = 1; m <= 12; ++m) {
      for (unsigned d : {1u, 15u, 28u}) {
        const year_month_day ymd{year{y}, month{m}, day{d}};
        // sys_days counts from 1970-01-01, so adding that date's Julian day number, 2440588, gives
        // the expected value.
        const auto expected =
            static_cast<std::uint32_t>(sys_days(ymd).time_since_epoch().count() + 2440588);
        ASSERT_EQ(JulianDayFromDate(m, d, static_cast<std::uint32_t>(y)), expected)
            << y << "-" << m << "-" << d;
        std::int32_t mm, dd, yy;
        DayNumberToDate(expected, &mm, &dd, &yy);
        ASSERT_EQ(yy, y);
        ASSERT_EQ(static_cast<unsigned>(mm), m);
        ASSERT_EQ(static_cast<unsigned>(dd), d);
      }
    }
  }
}

TEST(DateSerialTest, RoundTripBeyondChronoYears) {
  for (std::uint32_t y : {40000u, 1000000u, 11000000u}) {
    // Rounding down to a multiple of 400 guarantees a leap year, so February 29 exists. Year
    // 11000000 gives a day number of about 4.02 billion, close to the 32-bit limit.
    const std::uint32_t j = JulianDayFromDate(2, 29, y - y % 400);
    ASSERT_NE(j, 0u);
    std::int32_t mm, dd, yy;
    DayNumberToDate(j, &mm, &dd, &yy);
    EXPECT_EQ(static_cast<std::uint32_t>(yy), y - y % 400);
    EXPECT_EQ(mm, 2);
    EXPECT_EQ(dd, 29);
  }
}

TEST(DateSerialTest, FromTm) {
  std::tm t{};
  t.tm_year = 0;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_hour = 12;
  // A tm_year of 0 means 1900, and 1900-01-01 is serial 2; noon adds 0.5.
  EXPECT_DOUBLE_EQ(DateSerialFromTm(t, 0), 2.5);
  t.tm_mday = 0;  // refused date: only the time of day
  t.tm_hour = 6;
  EXPECT_DOUBLE_EQ(DateSerialFromTm(t, 0), 0.25);
  t.tm_year = -2000000000;  // never overflows
  t.tm_mday = 1;
  EXPECT_DOUBLE_EQ(DateSerialFromTm(t, 0), 0.25);
}

TEST(DateSerialTest, PartsAndRounding) {
  DateParts p;
  DateSerialToParts(2.5, &p, 0);
  EXPECT_EQ(p.year, 1900);
  EXPECT_EQ(p.month, 1);
  EXPECT_EQ(p.day, 1);
  EXPECT_EQ(p.hour, 12);
  EXPECT_EQ(p.minute, 0);
  EXPECT_EQ(p.second, 0);

  const double at_10_59_59_6 = (10 * 3600 + 59 * 60 + 59.6) / 86400.0 + 2;
  DateSerialToParts(at_10_59_59_6, &p, 0);
  EXPECT_EQ(p.hour, 11);
  EXPECT_EQ(p.minute, 0);
  EXPECT_EQ(p.second, 0);
  // At one decimal the margin is only 0.051, so 0.6 + 0.051 stays below 1 and nothing carries,
  // unlike the call above.
  DateSerialToParts(at_10_59_59_6, &p, 1);
  EXPECT_EQ(p.hour, 10);
  EXPECT_EQ(p.minute, 59);
  EXPECT_NEAR(p.second, 59.6, 1e-6);

  double s = 12.5;
  EXPECT_EQ(RoundSeconds(&s, 0), 13);
  s = 12.48;
  EXPECT_DOUBLE_EQ(RoundSeconds(&s, 0), 12.48);

  // There is no expectation here, so only a crash or a sanitizer report can fail this loop.
  for (double extreme : {1e300, -1e300, 1e15, -1e9}) {
    DateSerialToParts(extreme, &p, 2);  // clamped, no overflow
  }
  // p still holds the clamped date of the last extreme, so year 0 shows that the parts were
  // cleared.
  DateSerialToParts(std::nan(""), &p, 0);
  EXPECT_EQ(p.year, 0);
}

}  // namespace
}  // namespace sheet::base

namespace sheet::base {
namespace {

TEST(DateSerialTest, KnownSerialsIncludingNegative) {
  struct Case {
    double serial;
    int year, month, day, hour, minute;
    double second;
  };
  // Serials 60 and 61 are adjacent real days, with no 1900-02-29 between them. The rows built from
  // -(2 + ...) differ in rounding: 59.6 seconds carries past midnight from day -2 to day -1, while
  // 58.2 stays on day -2. The last row is a year that JulianDayFromDate would refuse.
  const Case cases[] = {
      {0, 1899, 12, 30, 0, 0, 0},
      {1, 1899, 12, 31, 0, 0, 0},
      {2, 1900, 1, 1, 0, 0, 0},
      {60, 1900, 2, 28, 0, 0, 0},
      {61, 1900, 3, 1, 0, 0, 0},
      {43832, 2020, 1, 2, 0, 0, 0},
      {43832.75, 2020, 1, 2, 18, 0, 0},
      {2958465, 9999, 12, 31, 0, 0, 0},
      // Before serial 0 the fraction is still the time of day.
      {-1, 1899, 12, 29, 0, 0, 0},
      {-1.25, 1899, 12, 29, 6, 0, 0},
      {-0.25, 1899, 12, 30, 6, 0, 0},
      {-(30.5 / 86400), 1899, 12, 30, 0, 0, 31},
      {-(2 + (23 * 3600 + 59 * 60 + 59.6) / 86400), 1899, 12, 29, 0, 0, 0},
      {-(2 + (23 * 3600 + 59 * 60 + 58.2) / 86400), 1899, 12, 28, 23, 59, 58.2},
      {-693593, 1, 1, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DateParts p;
    DateSerialToParts(c.serial, &p, 0);
    EXPECT_EQ(p.year, c.year) << c.serial;
    EXPECT_EQ(p.month, c.month) << c.serial;
    EXPECT_EQ(p.day, c.day) << c.serial;
    EXPECT_EQ(p.hour, c.hour) << c.serial;
    EXPECT_EQ(p.minute, c.minute) << c.serial;
    // Seconds are compared with a tolerance because a fraction of a day is rarely exact in a
    // double.
    EXPECT_NEAR(p.second, c.second, 1e-6) << c.serial;
  }
}

}  // namespace
}  // namespace sheet::base
