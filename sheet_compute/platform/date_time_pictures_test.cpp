/*
 * Checks the date and time pictures against tables of a time, flags, a picture and the wanted
 * text. Default-constructed settings supply the US English conventions, and the last test changes
 * single fields to show that the output follows them. Refused input is tested apart from the
 * tables, since it must give no value rather than some text.
 */
#include "platform/date_time_pictures.h"

#include <gtest/gtest.h>

namespace sheet::platform {
namespace {

// An afternoon hour with single-digit minute and second shows both the 12-hour conversion and the
// zero padding.
constexpr SystemTime kChristmas{2024, 12, 25, 13, 5, 9};  // a Wednesday
// Day and month are both single digits and differ, so padding and a swapped order would show.
constexpr SystemTime kMarchFifth{2009, 3, 5, 0, 0, 0};    // a Thursday

TEST(DateTimePicturesTest, DatePictures) {
  const RegionalSettings us;
  struct Case {
    SystemTime time;
    std::uint32_t flags;
    std::optional<std::u16string_view> picture;
    std::u16string want;
  };
  // Covers the default pictures, each letter at several run lengths, the quoting rules, time
  // letters left as literals, a leap day in a year divisible by 400, and both ends of the year
  // range.
  const Case cases[] = {
      {kChristmas, kDateShortDate, std::nullopt, u"12/25/2024"},
      {kChristmas, 0, std::nullopt, u"12/25/2024"},
      {kChristmas, kDateLongDate, std::nullopt, u"Wednesday, December 25, 2024"},
      {kMarchFifth, 0, u"dd/MM/yy", u"05/03/09"},
      {kMarchFifth, 0, u"d-M-y", u"5-3-9"},
      {kMarchFifth, 0, u"ddd, MMM d yyyy", u"Thu, Mar 5 2009"},
      {kMarchFifth, 0, u"dddddd MMMMM yyyyy", u"Thursday March 2009"},
      {kMarchFifth, 0, u"'Day' d 'o''clock'", u"Day 5 o'clock"},
      {kMarchFifth, 0, u"d''M", u"5'3"},
      {kMarchFifth, 0, u"d 'rest M", u"5 rest M"},  // an unclosed quote runs to the end
      {kMarchFifth, 0, u"d h:mm:ss tt", u"5 h:mm:ss tt"},
      {kMarchFifth, 0, u"g yyyy", u"A.D. 2009"},
      {kMarchFifth, 0, u"", u""},
      {{2000, 2, 29, 0, 0, 0}, 0, u"yyyy-MM-dd", u"2000-02-29"},
      {{1601, 1, 1, 0, 0, 0}, 0, u"dddd", u"Monday"},
      {{30827, 12, 31, 23, 59, 59}, 0, u"yyyy", u"30827"},
  };
  for (const Case& c : cases) {
    const auto text = FormatDatePicture(us, c.flags, c.time, c.picture);
    // Stops the test on a missing value, so that *text below is not read from an empty optional.
    ASSERT_TRUE(text.has_value()) << testing::PrintToString(c.want);
    EXPECT_EQ(*text, c.want);
  }
}

TEST(DateTimePicturesTest, DatesOutsideTheCalendarAndPicturesWithFlagsFail) {
  const RegionalSettings us;
  // Each entry breaks one rule: the years just outside the range, 29 February in 2023 and in 1900
  // (a century year not divisible by 400), a month, a day, an hour or a minute out of bounds.
  const SystemTime refused[] = {
      {1600, 12, 31, 0, 0, 0}, {30828, 1, 1, 0, 0, 0}, {2023, 2, 29, 0, 0, 0},
      {1900, 2, 29, 0, 0, 0},  {2024, 13, 1, 0, 0, 0}, {2024, 4, 31, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0},   {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0},
  };
  for (const SystemTime& t : refused) {
    EXPECT_FALSE(FormatDatePicture(us, 0, t, u"d").has_value()) << t.year << '-' << t.month;
  }
  // The flag alone would be accepted; it fails because a picture comes with it.
  EXPECT_FALSE(FormatDatePicture(us, kDateShortDate, kChristmas, u"d").has_value());
}

TEST(DateTimePicturesTest, TimePictures) {
  const RegionalSettings us;
  struct Case {
    SystemTime time;
    std::uint32_t flags;
    std::optional<std::u16string_view> picture;
    std::u16string want;
  };
  // Several times have a zero year, month and day, which is accepted because only the time of day
  // is checked. In "36:mm:ss.25" the digits are not letters and are copied as they stand.
  const Case cases[] = {
      {kChristmas, 0, std::nullopt, u"1:05:09 PM"},
      {{0, 0, 0, 0, 0, 0}, 0, std::nullopt, u"12:00:00 AM"},
      {{0, 0, 0, 12, 30, 0}, 0, u"h:mm t", u"12:30 P"},
      {kChristmas, 0, u"HH:mm", u"13:05"},
      {{0, 0, 0, 7, 8, 9}, 0, u"HH:mm:ss", u"07:08:09"},
      {{0, 0, 0, 7, 8, 9}, 0, u"H:m:s", u"7:8:9"},
      {kChristmas, 0, u"hhh:mmm:sss", u"01:05:09"},
      {kChristmas, kTimeNoTimeMarker, std::nullopt, u"1:05:09"},
      {kChristmas, kTimeNoTimeMarker, u"tt  h:mm", u"1:05"},
      {kChristmas, 0, u"tt h:mm", u"PM 1:05"},
      {kChristmas, 0, u"H 'h' d M y", u"13 h d M y"},
      {kChristmas, 0, u"36:mm:ss.25", u"36:05:09.25"},
      {kChristmas, 0, u"", u""},
  };
  for (const Case& c : cases) {
    const auto text = FormatTimePicture(us, c.flags, c.time, c.picture);
    ASSERT_TRUE(text.has_value()) << testing::PrintToString(c.want);
    EXPECT_EQ(*text, c.want);
  }
  // Hour 24 lies just above the range, and second -1 just below it.
  EXPECT_FALSE(FormatTimePicture(us, 0, {0, 0, 0, 24, 0, 0}, u"H").has_value());
  EXPECT_FALSE(FormatTimePicture(us, 0, {0, 0, 0, 0, 0, -1}, u"H").has_value());
}

TEST(DateTimePicturesTest, NamesAndDesignatorsComeFromTheSettings) {
  RegionalSettings other;
  // The month table starts at January, so 11 is December; the day table starts at Sunday, so 3 is
  // the Wednesday of kChristmas.
  other.monthNames[11] = u"Dezember";
  other.abbreviatedDayNames[3] = u"Mi";
  other.amDesignator = u"vorm.";
  other.pmDesignator = u"nachm.";
  other.shortDateFormat = u"dd.MM.yyyy";
  other.timeFormat = u"HH:mm:ss";
  EXPECT_EQ(FormatDatePicture(other, 0, kChristmas, std::nullopt), u"25.12.2024");
  EXPECT_EQ(FormatDatePicture(other, 0, kChristmas, u"ddd d. MMMM"), u"Mi 25. Dezember");
  EXPECT_EQ(FormatTimePicture(other, 0, kChristmas, std::nullopt), u"13:05:09");
  EXPECT_EQ(FormatTimePicture(other, 0, kChristmas, u"h:mm tt"), u"1:05 nachm.");
}

}  // namespace
}  // namespace sheet::platform
