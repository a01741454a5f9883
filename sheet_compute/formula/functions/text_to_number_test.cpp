// Reading texts as numbers: percentages, fractions (real division, sign of a leading '-'),
// decimals with one tolerated trailing character, and times, dates and names through the
// date-text reader; then the reader's own parts in other conventions.
#include "formula/functions/text_to_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base/locale_info.h"
#include "formula/functions/date_text_reader.h"
#include "sheet/formula_test_support.h"

namespace sheet::formula::functions {
namespace {

using formula::testing::U16;

// Folds status and value into one string, so a table row can expect either a number or a refusal.
// "{}" prints the shortest digits that read back as the same double, so the comparison is exact,
// not within a tolerance. Every code other than NoError gives the same text, so a row does not
// show which error came back.
std::string Read(const StringToNumberParser& parser, std::string_view text) {
  double value = 0;
  const EErrorValue code = parser.Parse(U16(text), value);
  if (code != EErrorValue::NoError) return "no number";
  return fmt::format("{}", value);
}

TEST(StringToNumberParserTest, UsEnglishTable) {
  // The conventions are passed in, so the table does not depend on whichever ones are active in
  // the process.
  const StringToNumberParser parser(
      std::make_shared<const TextReadingConventions>(UsEnglishConventions()));
  struct Row {
    const char* text;
    const char* expected;
  };
  // Times are fractions of a day: 12:30:15 is 45015 / 86400 and 5:30.25 is 330.25 / 86400.
  // 36:00:00 reads as 1.5 days because no day of the month is set, while 25:00 fails because hours
  // and minutes alone must stay below 24. A date is a whole serial, 43832 for 2 January 2020, and
  // a time is added to it: noon gives 43832.5. In 18:00:00 PM the designator adds nothing, as the
  // hour is already past 12.
  const Row rows[] = {
      {"", "0"},
      // percentages
      {"12%", "0.12"},
      {"12x%", "0.12"},
      {"%", "no number"},
      {"-50%", "-0.5"},
      // fractions: real division, the sign of a leading '-'
      {"3/4", "0.75"},
      {"7/2", "3.5"},
      {"1 1/2", "1.5"},
      {"-1 1/2", "-1.5"},
      {"0 1/2", "0.5"},
      {"-0 1/2", "-0.5"},
      {"-3/4", "-0.75"},
      {" 3/4 ", "0.75"},
      {"5/0", "0"},
      // other slash forms are read as dates
      {"abc/2", "no number"},
      {"1/2/2020", "43832"},
      {"1/2/20", "43832"},
      {"1 -1/2", "no number"},
      // decimals
      {"12x", "12"},
      {"12xy", "no number"},
      {" 12", "12"},
      // blanks after the text do not count as trailing characters
      {"12  ", "12"},
      {"  7  ", "7"},
      {"1.5 \t ", "1.5"},
      {"-5\r\n", "-5"},
      {"12x  ", "12"},
      {"12%  ", "0.12"},
      {"12 x", "no number"},
      {"   ", "no number"},
      {"1e3", "1000"},
      {"1e", "no number"},
      {"-.5", "-0.5"},
      {"+5", "5"},
      {"1e999", "no number"},
      {"1e-999", "0"},
      {"1,5", "no number"},
      // times
      {"12:30:15", "0.5210069444444444"},
      {"36:00:00", "1.5"},
      {"-6:00:00", "-0.25"},
      {"12:30", "0.5208333333333334"},
      {"12:30:00 PM", "0.5208333333333334"},
      {"12:30:00 AM", "0.020833333333333332"},
      {"1:30:00 PM", "0.5625"},
      {"12:30:15.5", "0.5210127314814815"},
      {"5:30.25", "0.003822337962962963"},  // minutes and seconds
      {"12:60", "no number"},
      {"25:00", "no number"},
      {"12:30 PM", "no number"},  // hours and minutes must end the text
      // dates and dates with times
      {"Jan 2, 2020", "43832"},
      {"1 2 2020", "43832"},
      {"jan 2, 2020", "43832"},
      {"January 2 2020", "43832"},
      {"Feb 30, 2020", "no number"},
      {"2/29/2019", "no number"},
      {"1/2/2020 12:00:00", "43832.5"},
      {"12:00:00 1/2/2020", "43832.5"},
      {"1/2/2020 18:00:00 PM", "43832.75"},
      {"1/2/2020 25:00:00", "no number"},
      {"1/1/1850", "no number"},  // the year reading takes 1900 to 2035 only
      // names and years
      {"Monday", "0"},
      {"March", "0"},
      {"Sept", "no number"},
      {"abc", "no number"},
  };
  // A failed row does not stop the loop; its text is printed to tell which one it was.
  for (const Row& row : rows) EXPECT_EQ(Read(parser, row.text), row.expected) << row.text;
}

TEST(StringToNumberParserTest, ParseIntegerTruncates) {
  // This parser takes the active conventions, and -7.9 below needs '.' as their decimal point.
  const StringToNumberParser parser;
  int32_t value = 0;
  // Differs from Parse, which reads an empty text as 0.
  EXPECT_EQ(parser.ParseInteger(u"", value), EErrorValue::InvalidArgument);
  ASSERT_EQ(parser.ParseInteger(u"-7.9", value), EErrorValue::NoError);
  // Truncation goes toward zero; rounding down would give -8.
  EXPECT_EQ(value, -7);
  // 1e12 is a readable number but lies above 2147483647, so the range check refuses it.
  EXPECT_EQ(parser.ParseInteger(u"1e12", value), EErrorValue::InvalidArgument);
  EXPECT_EQ(parser.ParseInteger(u"x", value), EErrorValue::InvalidArgument);
}

TEST(StringToNumberParserTest, OtherConventions) {
  // Only punctuation and field order change. The month names stay English, which is why "2 Jan
  // 2020" is readable below.
  TextReadingConventions german = UsEnglishConventions();
  german.decimalPoint = u',';
  german.dateSeparator = u'.';
  german.dateOrder = DateOrder::DayMonthYear;
  const StringToNumberParser parser(std::make_shared<const TextReadingConventions>(german));
  EXPECT_EQ(Read(parser, "3,5"), "3.5");
  // As a decimal the reading stops at '.', leaving two characters where one is tolerated. As a
  // date it gives day 3 and month 5, then the text ends before a year.
  EXPECT_EQ(Read(parser, "3.5"), "no number");
  // Day 2, month 1: the same day, and so the same serial, as 1/2/2020 in the US table.
  EXPECT_EQ(Read(parser, "2.1.2020"), "43832");
  EXPECT_EQ(Read(parser, "2 Jan 2020"), "43832");
  // The fraction of a second follows the convention's decimal point too.
  EXPECT_EQ(Read(parser, "12:30:15,5"), "0.5210127314814815");

  TextReadingConventions isoLike = UsEnglishConventions();
  isoLike.dateOrder = DateOrder::YearMonthDay;
  isoLike.dateSeparator = u'-';
  isoLike.amDesignator = u"vorm.";
  isoLike.pmDesignator = u"nachm.";
  // With this flag the designator is expected in front of the time, as the two readings below have
  // it.
  isoLike.amPmBeforeTime = true;
  const StringToNumberParser iso(std::make_shared<const TextReadingConventions>(isoLike));
  EXPECT_EQ(Read(iso, "2020-01-02"), "43832");
  EXPECT_EQ(Read(iso, "nachm. 1:30:00"), "0.5625");
  EXPECT_EQ(Read(iso, "vorm. 12:00:00"), "0");
}

TEST(StringToNumberParserTest, ActiveConventionsCanBeInstalled) {
  TextReadingConventions comma = UsEnglishConventions();
  comma.decimalPoint = u',';
  InstallConventions(comma);
  // A parser keeps the conventions it was made with, so a new one is built after each change; one
  // made before the installation would still expect '.'.
  EXPECT_EQ(Read(StringToNumberParser(), "2,5"), "2.5");
  // Must run before the test ends, or parsers made later without conventions would read ',' as the
  // decimal point. The check above is an EXPECT, so its failure does not skip this step.
  ResetConventions();
  EXPECT_EQ(Read(StringToNumberParser(), "2.5"), "2.5");
}

TEST(StringToNumberParserTest, ConventionsComeFromTheRegionalSettings) {
  platform::RegionalSettings german;
  german.decimalSeparator = u",";
  german.dateSeparator = u".";
  // Some regions have no designators. Empty ones must stay empty instead of turning into the US
  // "AM" and "PM".
  german.amDesignator.clear();
  german.pmDesignator.clear();
  // The order of day, month and year is derived from this pattern: dd first gives DayMonthYear,
  // yyyy first gives YearMonthDay further down.
  german.shortDateFormat = u"dd.MM.yyyy";
  const TextReadingConventions c = ConventionsFromLocale(base::LocaleInfo(german));
  EXPECT_EQ(c.decimalPoint, u',');
  EXPECT_EQ(c.dateSeparator, u'.');
  EXPECT_EQ(c.dateOrder, DateOrder::DayMonthYear);
  EXPECT_TRUE(c.amDesignator.empty());

  std::ostringstream messages;
  // Without regional settings the conversion still gives usable conventions, those of US English.
  const TextReadingConventions unreadable =
      ConventionsFromLocale(base::LocaleInfo(std::nullopt, &messages));
  EXPECT_EQ(unreadable.decimalPoint, u'.');
  EXPECT_EQ(unreadable.amDesignator, u"AM");
  EXPECT_EQ(unreadable.dateOrder, DateOrder::MonthDayYear);

  platform::RegionalSettings iso;
  iso.shortDateFormat = u"yyyy-MM-dd";
  EXPECT_EQ(ConventionsFromLocale(base::LocaleInfo(iso)).dateOrder, DateOrder::YearMonthDay);
  // The defaults are US English.
  EXPECT_EQ(ConventionsFromLocale(base::LocaleInfo(platform::RegionalSettings{})).dateOrder,
            DateOrder::MonthDayYear);
}

TEST(DateTextReaderTest, KindsAndFormats) {
  const TextReadingConventions us = UsEnglishConventions();
  struct Row {
    const char* text;
    DateTimeTextKind kind;
    const char16_t* format;
  };
  // The space after \x01 ends the hex escape; with "Date" directly behind it, the letters D and a
  // would be taken as hex digits. A weekday or month name alone counts as a Date with its own
  // format, not as a failure.
  const Row rows[] = {
      {"12:30", DateTimeTextKind::Time, u"General"},
      {"1/2/2020", DateTimeTextKind::Date, u"\x01 DateShort"},
      {"1/2/2020 1:00:00", DateTimeTextKind::DateTime, u"\x01 DateTimeFrac"},
      {"Tuesday", DateTimeTextKind::Date, u"dddd"},
      {"Dec", DateTimeTextKind::Date, u"MM"},
  };
  for (const Row& row : rows) {
    // New parts for each row, so that a day set by one text cannot limit the hours of the next
    // one.
    DateTimeParts parts;
    std::u16string format;
    DateTimeTextKind kind = DateTimeTextKind::Time;
    ASSERT_TRUE(ParseDateTimeText(U16(row.text), us, parts, format, kind)) << row.text;
    EXPECT_EQ(kind, row.kind) << row.text;
    EXPECT_EQ(format, row.format) << row.text;
  }
  DateTimeParts parts;
  std::u16string format;
  DateTimeTextKind kind;
  ASSERT_TRUE(ParseDateTimeText(u"Jan 2, 2020", us, parts, format, kind));
  // GetDate sets only day, month and year, so these two fields show that the weekday and the day
  // of the year are worked out as well. Both count from 0: Sunday is 0 and 1 January is 0.
  EXPECT_EQ(parts.fields.tm_wday, 4);  // a Thursday
  EXPECT_EQ(parts.fields.tm_yday, 1);
}

TEST(DateTextReaderTest, YearsAndDesignators) {
  const TextReadingConventions us = UsEnglishConventions();
  // The facet holds a reference to the conventions, so `us` has to stay alive as long as it does.
  const CTimeGet facet(us);
  // The rows sit on the edges of the ranges: 34 is 2034 but 35 is 1935, 135 is 2035 as years since
  // 1900, and 136 to 1899 has no reading.
  const struct {
    const char* text;
    int yearsSince1900;  // -1: refused
  } years[] = {{"1900", 0},  {"2035", 135}, {"0", 100},   {"34", 134}, {"35", 35},
               {"135", 135}, {"136", -1},   {"1899", -1}, {"2036", -1}};
  for (const auto& y : years) {
    const std::u16string text = U16(y.text);
    TextCursor cursor{text};
    std::tm fields{};
    const bool ok = facet.GetYear(cursor, fields);
    EXPECT_EQ(ok ? fields.tm_year : -1, y.yearsSince1900) << y.text;
  }

  TextReadingConventions empty = us;
  empty.amDesignator.clear();
  empty.pmDesignator.clear();
  TextCursor anything{u"xyz"};
  // Empty designators match without looking at the text, and the answer is then Pm, not None.
  EXPECT_EQ(ReadAmPmDesignator(anything, empty), AmPm::Pm);
  TextCursor end{u""};
  EXPECT_EQ(ReadAmPmDesignator(end, us), AmPm::None);
  TextCursor am{u"AM"};
  EXPECT_EQ(ReadAmPmDesignator(am, us), AmPm::Am);
  // A match moves the cursor past the designator's two letters.
  EXPECT_EQ(am.pos, 2u);
  TextCursor lower{u"pm"};
  // Designators are compared with case, unlike month and weekday names.
  EXPECT_EQ(ReadAmPmDesignator(lower, us), AmPm::None);
}

}  // namespace
}  // namespace sheet::formula::functions
