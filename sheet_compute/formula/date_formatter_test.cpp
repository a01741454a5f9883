/*
 * Pins down the exact text the formatter gives for a code, a kind and a serial, largely through
 * tables of cases run by ExpectFormats. Each test builds its own formatter, with default regional
 * settings except where other or missing settings are the subject. Separate tests cover refused
 * codes, a repeated code, the '*' of FormatWith and serials that are not finite.
 */
#include "formula/date_formatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sheet::formula {
namespace {

constexpr double kChristmas2024 = 45651;  // 2024-12-25, a Wednesday
// Serials count days, so a time within a day is written as a multiple of 1/86400.
constexpr double kSecond = 1.0 / 86400;
const std::u16string kDateShort = u"\u0001 DateShort";
const std::u16string kDateLong = u"\u0001 DateLong";
const std::u16string kTimeFrac = u"\u0001 TimeFrac";
const std::u16string kDateTimeFrac = u"\u0001 DateTimeFrac";

struct Case {
  std::u16string code;
  int32_t kind;
  double serial;
  std::u16string want;
};

// The cases of a table share one formatter, so they also check that nothing of the format before
// remains. A refused code ends the table, because Format may not be used after it; a wrong text
// lets the other cases run.
void ExpectFormats(CDateFormatter& formatter, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ASSERT_EQ(formatter.SetFormat(c.code, c.kind), 0) << ::testing::PrintToString(c.code);
    EXPECT_EQ(formatter.Format(c.serial), c.want)
        << ::testing::PrintToString(c.code) << " kind " << c.kind << " serial " << c.serial;
  }
}

TEST(DateFormatterTest, BuiltInNamesAndGeneralByKind) {
  CDateFormatter formatter(platform::RegionalSettings{});
  // 1.5 days are 36 elapsed hours, and serial 2.75 falls on 1900-01-01, two days after 1899-12-30.
  // At 6 decimals 59.9999999 seconds rounds to a full minute, hence 12:01:00.0. For -0.25 the text
  // joins " #N/A ", a space and "-6:00:00.0 AM", so two spaces stand in a row.
  ExpectFormats(formatter, {
                               {u"General", 5, 1.5, u"36:00:00.0"},
                               {u"General", 5, 0.5 + 1.25 * kSecond, u"12:00:01.25"},
                               {u"General", 5, -1.5, u"-36:00:00.0"},
                               {u"General", 7, kChristmas2024, u"12/25/2024"},
                               {u"General", 6, 0.75, u"6:00:00.0 PM"},
                               {u"General", 6, kChristmas2024 + 0.25, u"6:00:00.0 AM"},
                               {u"General", 4, kChristmas2024 + 0.75, u"12/25/2024 6:00:00.0 PM"},
                               {u"General", 3, kChristmas2024, u""},
                               {u"General", 0, -2, u"-"},
                               {kDateShort, 0, kChristmas2024, u"12/25/2024"},
                               {kDateShort, 0, -1, u" #N/A "},
                               {kDateShort, 0, 2.75, u"1/1/1900"},
                               {kDateShort, 0, 0, u"12/30/1899"},
                               {kDateLong, 0, kChristmas2024, u"Wednesday, December 25, 2024"},
                               {kTimeFrac, 0, 0.5 + 59.9999999 * kSecond, u"12:01:00.0 PM"},
                               {kDateTimeFrac, 0, -0.25, u" #N/A  -6:00:00.0 AM"},
                               {kDateTimeFrac, 0, kChristmas2024 + 1 - 1e-7 * kSecond,
                                u"12/26/2024 12:00:00.0 AM"},
                               {kDateShort, 0, 1e9, u""},  // beyond the calendar
                           });
}

TEST(DateFormatterTest, CustomPatterns) {
  CDateFormatter formatter(platform::RegionalSettings{});
  // 18:00, so that "HH" (18) and "hh" (06) give different texts.
  const double evening = kChristmas2024 + 0.75;
  // An 'm' is a minute or a month by its place: "mm:ss" at 61 seconds gives 01:01, but in "yyyy
  // 'h' mm" the quoted h is no time, so mm is month 12. Elapsed minutes run past the hour: 0.0625
  // days are 90.
  ExpectFormats(formatter, {
                               {u"dd/mm/yyyy", 4, kChristmas2024, u"25/12/2024"},
                               {u"dd/mm/yyyy", 3, kChristmas2024, u"25/12/2024"},
                               {u"d mmm yy", 4, kChristmas2024, u"25 Dec 24"},
                               {u"dddd d mmmm", 4, kChristmas2024, u"Wednesday 25 December"},
                               {u"hh:mm", 6, 0.5 + 30 * 60 * kSecond, u"12:30"},
                               {u"hh:mm", 6, -0.5, u"-12:00"},
                               {u"HH:mm", 6, evening, u"18:00"},
                               {u"mm:ss", 6, 61 * kSecond, u"01:01"},
                               {u"m/d/yy h:mm AM/PM", 4, evening, u"12/25/24 6:00 PM"},
                               {u"h:mm AM/PM", 6, 0.25, u"6:00 AM"},
                               {u"dd/mm/yyyy hh:mm", 4, evening, u"25/12/2024 06:00"},
                               {u"hh:mm dd/mm/yyyy", 4, evening, u"06:00 25/12/2024"},
                               {u"hh:mm dd.mm.yyyy", 4, evening, u"06:00 25.12.2024"},
                               {u"hh:mm:ss.00", 6, 0.5 + 1.25 * kSecond, u"12:00:01.25"},
                               {u"hh:mm:ss.0#", 6, 0.5 + 1.5 * kSecond, u"12:00:01.5"},
                               {u"hh:mm:ss.0#", 6, 0.5 + 1.25 * kSecond, u"12:00:01.25"},
                               {u"hh:mm:ss.0#", 6, 0.5 + 1 * kSecond, u"12:00:01.0"},
                               {u"hh:mm:ss", 6, 0.5 + 1.4 * kSecond, u"12:00:01"},
                               {u"hh:mm:ss", 6, 0.5 + 1.5 * kSecond, u"12:00:02"},
                               {u"[h]:mm", 5, 1.5, u"36:00"},
                               {u"[m]:ss", 5, 0.0625, u"90:00"},
                               {u"[s]", 5, 5 * kSecond, u"5"},
                               {u"[h]:mm:ss.00", 5, 2 + 1.5 * kSecond, u"48:00:01.50"},
                               {u"yyyy 'h' mm", 4, kChristmas2024, u"2024 h 12"},
                               {u"yyyy 'it''s'", 4, kChristmas2024, u"2024 it's"},
                               {u"dd/mm/yyyy", 4, -3, u" #N/A "},
                           });
}

// The date beside a time is the date of the serial rounded as the time shows it.
TEST(DateFormatterTest, ATimeRoundedUpToMidnightShowsTheNextDay) {
  CDateFormatter formatter(platform::RegionalSettings{});
  // 23:59:59 on the 25th. Adding 0.9996 seconds rounds to midnight at 2 decimals, and adding 0.6
  // does so at none, but 0.4 does not. A date alone is rounded at 6 decimals, so 0.6 leaves it on
  // the 25th.
  const double lastSecond = kChristmas2024 + 1 - kSecond;
  ExpectFormats(
      formatter,
      {
          {u"dd/mm/yyyy hh:mm:ss.00", 4, lastSecond + 0.9996 * kSecond, u"26/12/2024 12:00:00.00"},
          {u"hh:mm dd/mm/yyyy", 4, lastSecond + 0.6 * kSecond, u"12:00 26/12/2024"},
          {u"dd/mm/yyyy HH:mm", 4, lastSecond + 0.4 * kSecond, u"25/12/2024 23:59"},
          {u"dd/mm/yyyy", 4, lastSecond + 0.6 * kSecond, u"25/12/2024"},
      });
}

TEST(DateFormatterTest, RefusedPatterns) {
  CDateFormatter formatter(platform::RegionalSettings{});
  // The codes fail at different points. "mm" passes the letter check but is refused in the split,
  // since an 'm' alone does not tell a month from a minute. In "hh:mm:ss.#0" the 0 after the '#'
  // counts as a stray digit, "[hh]" lacks a ']' after its first letter, and "- / :" has no field
  // at all.
  for (const std::u16string code :
       {u"",         u"mm",          u"m",    u"MM/dd", u"dd t", u"hh:mm 0",
        u"hh 'x",    u"hh:mm:ss.#0", u"yyy",  u"ddddd", u"hhh",  u"sss",
        u"mmmmm",    u"y",           u"[d]",  u"[hh]",  u"e",    u"\u0001 Other",
        u"\u0001dd", u"- / :",       u"am/pm"}) {
    EXPECT_EQ(formatter.SetFormat(code, 4), 1) << ::testing::PrintToString(code);
  }
  EXPECT_EQ(formatter.SetFormat(u"mm", 4), 1);  // a refused code is refused again
}

TEST(DateFormatterTest, TheSameCodeAndKindCostNothing) {
  CDateFormatter formatter(platform::RegionalSettings{});
  EXPECT_EQ(formatter.SetFormat(u"General", 7), 0);
  EXPECT_EQ(formatter.SetFormat(u"General", 7), 0);
  EXPECT_EQ(formatter.Format(kChristmas2024), u"12/25/2024");
  // The code is the same but the kind is new, so the format must be worked out again.
  EXPECT_EQ(formatter.SetFormat(u"General", 6), 0);
  EXPECT_EQ(formatter.Format(0.5), u"12:00:00.0 PM");
}

TEST(DateFormatterTest, FormatWithMarksTheBuiltInForms) {
  CDateFormatter formatter(platform::RegionalSettings{});
  // The number 7 is only carried into the result. Taken as a kind it would give a short date, but
  // the text has a time too.
  const storage::DateFormatResult general = formatter.FormatWith(u"General", 7, 45651.5);
  EXPECT_EQ(general.format, u"General");
  EXPECT_EQ(general.display, u"*12/25/2024 12:00:00.0 PM");
  EXPECT_EQ(general.number, 7);
  EXPECT_EQ(general.formatted, 1);
  EXPECT_EQ(formatter.FormatWith(u"dd/mm/yyyy", 1, 45651.5).display, u"25/12/2024");
}

TEST(DateFormatterTest, OtherRegionalSettings) {
  platform::RegionalSettings noMarker;
  noMarker.pmDesignator = u"";
  noMarker.amDesignator = u"";
  noMarker.timeFormat = u"HH:mm:ss";
  noMarker.decimalSeparator = u",";
  noMarker.shortDateFormat = u"dd.MM.yyyy";
  CDateFormatter formatter(noMarker);
  // Without a PM designator the marker is removed and the space before it stays, hence "06:00 ".
  // The '.' of the pattern comes out as the ',' of the settings.
  ExpectFormats(formatter, {
                               {u"General", 6, 0.75, u"18:00:00,0"},
                               {u"General", 4, kChristmas2024 + 0.75, u"25.12.2024 18:00:00,0"},
                               {u"hh:mm AM/PM", 6, 0.75, u"06:00 "},
                               {u"hh:mm:ss.00", 6, 0.5 + 1.25 * kSecond, u"12:00:01,25"},
                           });

  CDateFormatter unreadable(std::nullopt);
  // Nothing can be drawn, but " #N/A " and the '-' do not depend on the settings.
  ExpectFormats(unreadable, {
                                {kDateShort, 0, kChristmas2024, u""},
                                {kDateShort, 0, -1, u" #N/A "},
                                {u"General", 6, -0.5, u"-"},
                            });
}

TEST(DateFormatterTest, NonFiniteSerialsShowAsErrors) {
  CDateFormatter formatter(platform::RegionalSettings{});
  ASSERT_EQ(formatter.SetFormat(u"dd/mm/yyyy", 3), 0);
  EXPECT_EQ(formatter.Format(std::numeric_limits<double>::infinity()), u"#DIV/0!");
  EXPECT_EQ(formatter.Format(std::nan("")), u"#NUM!");
  ASSERT_EQ(formatter.SetFormat(u"[h]:mm", 5), 0);
  // 1e300 days are 2.4e301 hours, a count of 302 digits, and a drawn text of 256 units or more is
  // dropped whole.
  EXPECT_EQ(formatter.Format(1e300), u"");  // too long for the time buffer
}

}  // namespace
}  // namespace sheet::formula
