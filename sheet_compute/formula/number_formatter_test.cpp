/*
 * Checks the formatter from outside: a code is set, a number is formatted and the text is compared
 * exactly. The tables run many codes through one formatter, so they also show that nothing of the
 * previous code survives a change. Other tests cover the marks, which codes are accepted, what
 * GetFormat reports after success and refusal, and the pattern queries.
 */
#include "formula/number_formatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sheet::formula {
namespace {

struct FormatCase {
  std::u16string code;
  double value;
  std::u16string want;
};

// The ASSERT leaves only this helper, so the rest of its table is skipped while the calling test
// goes on. The formatter is shared by all rows; a row whose code equals the one before takes the
// early return of SetFormat.
void ExpectFormats(CNumberFormatter& formatter, const std::vector<FormatCase>& cases) {
  for (const FormatCase& c : cases) {
    ASSERT_EQ(formatter.SetFormat(c.code), 0) << ::testing::PrintToString(c.code);
    EXPECT_EQ(formatter.Format(c.value), c.want)
        << ::testing::PrintToString(c.code) << " " << c.value;
  }
}

TEST(NumberFormatterTest, DisplayTextsInTheUserPunctuation) {
  // No marks are given, so the expected texts depend on the user's punctuation being '.' without
  // grouping.
  CNumberFormatter formatter;
  // General switches form at its limits: 0.0001 and 9999999999 are fixed, 0.00001 and 12345678901
  // get an exponent. A value that rounds to zero loses its minus, as -0.001 does under "0.00".
  // Percent multiplies by 100 first, so the largest double and -1e307 overflow and show "#NUM!".
  // Ampersands count significant digits: four turn 123456 into 123500 and 1.5 into 1.500. A switch
  // code compares magnitudes, so -0.0001 falls below 0.001 and takes the outer pattern.
  ExpectFormats(formatter, {
                               // General
                               {u"General", 0, u"0"},
                               {u"General", 0.0001, u"0.0001"},
                               {u"General", 0.00001, u"1.0000e-05"},
                               {u"General", 12345678901.0, u"1.2346e+10"},
                               {u"General", 1234.5, u"1234.5"},
                               {u"General", -1234.5, u"-1234.5"},
                               {u"General", 1.0 / 3, u"0.3333333333"},
                               {u"General", 9999999999.0, u"9999999999"},
                               // fixed decimals and integer zeros
                               {u"0.00", 3.14159, u"3.14"},
                               {u"0.00", -3.14159, u"-3.14"},
                               {u"0.00", -0.001, u"0.00"},
                               {u"0.0#", 2.5, u"2.5"},
                               {u"0.0#", 2.567, u"2.57"},
                               {u"0.0#", 2, u"2.0"},
                               {u"000", 7, u"007"},
                               {u"0", 2.4, u"2"},
                               {u"0", -0.4, u"0"},
                               {u"_", 2.7, u"3"},
                               {u"0.##########", 0.1, u"0.1"},
                               // percent
                               {u"0%", 0.5, u"50%"},
                               {u"0.0%", -0.125, u"-12.5%"},
                               {u"0%", -0.001, u"0%"},
                               {u"0%", 1.7976931348623157e308, u"#NUM!"},
                               {u"&&&%", -1e307, u"#NUM!"},
                               {u"&&&%", 0.012345, u"1.23%"},
                               // scientific
                               {u"0.00E+00", 12345, u"1.23E+04"},
                               {u"0.00E+00", 0.00123, u"1.23E-03"},
                               {u"0.00E+00", -12345, u"-1.23E+04"},
                               {u"0.00E+00", 0, u"0.00E+00"},
                               {u"0.00E+00", 9.999, u"1.00E+01"},
                               {u"##0.0E+0", 123456, u"1.2E+5"},
                               {u"0.00E+000", 1e100, u"1.00E+100"},
                               // thousands: the calculator's formatting locale never groups
                               {u"#,##0", 1234567, u"1234567"},
                               {u"#,##0.00", -1234.5, u"-1234.50"},
                               // switch codes
                               {u"S(0.001;1000;0.00;0.00E+00)", 12.346, u"12.35"},
                               {u"S(0.001;1000;0.00;0.00E+00)", 12345, u"1.23E+04"},
                               {u"S(0.001;1000;0.00;0.00E+00)", -0.0001, u"-1.00E-04"},
                               {u"S(-0.001;-1000;0.00;0.00E+00)", 1000, u"1000.00"},
                               // fractions
                               {u"0 ?/?", 1.5, u"1 1/2"},
                               {u"0 ?/?", 0.75, u"3/4"},
                               {u"0 ?/?", 2, u"2"},
                               {u"0 ?/??", 0.333, u"1/3"},
                               {u"0 ?/?", 0.001, u"0"},
                               {u"0 ?/?", 0.06, u"1/10"},
                               {u"0 ?/?", 0.99999, u"1"},
                               {u"0 ?/?", -1.5, u"-1 1/2"},
                               {u"0 ?/?", -2, u"-2"},
                               {u"0 ?/?", -0.5, u"-1/2"},
                               {u"0 ?/???", 3.14159265, u"3 16/113"},
                               // significant digits
                               {u"&&&&", 1.5, u"1.500"},
                               {u"&&&&", 15, u"15"},
                               {u"&&&&", 0, u"0"},
                               {u"&&&&", 123456, u"123500"},
                               {u"&&&", 0.03125, u"0.0313"},
                               {u"&&&&", -2.25, u"-2.250"},
                               {u"&&", 99.5, u"100"},
                               {u"&&&E+00", 12345, u"1.23E+04"},
                           });
}

TEST(NumberFormatterTest, NonFiniteValuesShowAsErrorsUnderEveryCode) {
  CNumberFormatter formatter;
  // One code for each way of formatting: General, a plain pattern, a switch and a fraction.
  // Infinity in the switch code must not reach the comparison with its bounds, where it would
  // count as outside and be given to the outer pattern.
  for (const std::u16string code : {u"General", u"0.00", u"S(1;2;0;0E+0)", u"0 ?/?"}) {
    ASSERT_EQ(formatter.SetFormat(code), 0);
    EXPECT_EQ(formatter.Format(std::numeric_limits<double>::infinity()), u"#DIV/0!");
    // The sign of an infinity is not shown.
    EXPECT_EQ(formatter.Format(-std::numeric_limits<double>::infinity()), u"#DIV/0!");
    EXPECT_EQ(formatter.Format(std::nan("")), u"#NUM!");
  }
}

TEST(NumberFormatterTest, OtherPunctuation) {
  // The marks are the decimal point, the grouping mark and whether to group at all. Grouping also
  // needs the comma in the code, so "0.00" gives 1234.50 even here. The sign is not counted as a
  // digit: -123456 has no mark right after the minus.
  CNumberFormatter grouped(NumberMarks{u'.', u',', true});
  ExpectFormats(grouped, {
                             {u"#,##0", 1234567, u"1,234,567"},
                             {u"#,##0", -1234567, u"-1,234,567"},
                             {u"#,##0", -123456, u"-123,456"},
                             {u"#,##0", 123, u"123"},
                             {u"#,##0.00", 1234.5, u"1,234.50"},
                             {u"0.00", 1234.5, u"1234.50"},
                         });
  // The codes keep '.' and ',' in their own fixed meaning; only the output changes, so "#,##0.00"
  // gives 1.234,50. The exponent form of General takes the decimal mark as well.
  CNumberFormatter european(NumberMarks{u',', u'.', true});
  ExpectFormats(european, {
                              {u"General", 1234.5, u"1234,5"},
                              {u"General", 0.00001, u"1,0000e-05"},
                              {u"#,##0.00", 1234.5, u"1.234,50"},
                              {u"0.00%", 0.5, u"50,00%"},
                          });
  // With the last mark false, the grouping the code asks for is left out, but the decimal mark
  // still applies.
  CNumberFormatter ungrouped(NumberMarks{u',', u'.', false});
  ExpectFormats(ungrouped, {{u"#,##0.00", 1234.5, u"1234,50"}});
}

TEST(NumberFormatterTest, AcceptedAndRefusedCodes) {
  CNumberFormatter formatter;
  // Text after a pattern and repeated grouping commas are allowed. Each code differs from the one
  // before, so none of them passes merely as the current one.
  for (const std::u16string code :
       {u"0", u"0.00", u"#,##0.00", u"0%", u"0.00E+00", u"##0.0E+0", u"0 ?/??", u"&&&&", u"_",
        u"General", u"S(0.001;1000;0.00;0.00E+00)", u"0.00 text after", u"#,#,##0"}) {
    EXPECT_EQ(formatter.SetFormat(code), 0) << ::testing::PrintToString(code);
  }
  // The switch codes fail for different reasons: three parts instead of four, a bound that is no
  // number, an inner pattern with an exponent, an outer one without, an inner pattern that is
  // itself refused, and a missing bracket. "general" fails because names are compared with case
  // and 'g' starts no pattern.
  for (const std::u16string code : {u"#",
                                    u"#.##",
                                    u"#,##0E+0",
                                    u"0.#0",
                                    u"",
                                    u"\u0001 DateShort",
                                    u"dd/mm/yyyy",
                                    u"general",
                                    u"0,00",
                                    u"0,",
                                    u"&&0",
                                    u"&&.0",
                                    u"00#",
                                    u"0.00E00",
                                    u"0.00E+",
                                    u"S(1;2;0.00)",
                                    u"S(a;2;0.00;0.00E+00)",
                                    u"S(1;2;0.00E+00;0.00)",
                                    u"S(1;2;0.00;0.00)",
                                    u"S(1;2;#;0E+0)",
                                    u"S(1;2;0;0E+0",
                                    u"Sx"}) {
    EXPECT_EQ(formatter.SetFormat(code), 1) << ::testing::PrintToString(code);
  }
}

TEST(NumberFormatterTest, TheSameCodeTwiceAndWhatGetFormatReports) {
  CNumberFormatter formatter;
  EXPECT_EQ(formatter.GetFormat(), u"");
  // General works before any SetFormat, since it is what Format does when no pattern is attached.
  EXPECT_EQ(formatter.Format(1234.5), u"1234.5");  // no format yet: General
  EXPECT_EQ(formatter.SetFormat(u"0.00"), 0);
  // The repeated code returns 0 without being parsed again.
  EXPECT_EQ(formatter.SetFormat(u"0.00"), 0);
  EXPECT_EQ(formatter.GetFormat(), u"0.00");
  EXPECT_EQ(formatter.SetFormat(u"0.##########"), 0);
  // This pattern is reported by name, although it was set as a pattern.
  EXPECT_EQ(formatter.GetFormat(), u"General");
  EXPECT_EQ(formatter.SetFormat(u"General"), 0);
  // The name itself attaches no pattern, so nothing is left to report.
  EXPECT_EQ(formatter.GetFormat(), u"");
  EXPECT_EQ(formatter.SetFormat(u"S(1;2;0;0E+0)"), 0);
  EXPECT_EQ(formatter.GetFormat(), u"S(1;2;0;0E+0)");
  EXPECT_EQ(formatter.SetFormat(u"#.##"), 1);
  // A refused pattern can still be read back. It is not remembered as the current code, so the
  // second attempt below must return 1 again and not the 0 of an unchanged format.
  EXPECT_EQ(formatter.GetFormat(), u"#.##");
  EXPECT_EQ(formatter.SetFormat(u"#.##"), 1);
  EXPECT_EQ(formatter.SetFormat(u"\u0001 TimeFrac"), 1);
  EXPECT_EQ(formatter.GetFormat(), u"#.##");  // refused before anything changed
}

TEST(NumberFormatterTest, PatternQueries) {
  CNumberFormatter formatter;
  struct Case {
    std::u16string code;
    int32_t minDecimals, maxDecimals, ampersands;
    bool thousands, percent, exponential, fraction;
  };
  // General and the switch code have no single pattern, so their counts are -1 and their flags
  // false, even though the outer half of the switch has an exponent. A 0 means a pattern without
  // such places: "0%" has no decimals and "&&&&" has four ampersands but no decimals. In
  // "#,##0.0#" the '0' after the point is required and the '#' optional, which gives 1 and 2.
  const Case cases[] = {
      {u"General", -1, -1, -1, false, false, false, false},
      {u"S(1;2;0;0E+0)", -1, -1, -1, false, false, false, false},
      {u"#,##0.0#", 1, 2, 0, true, false, false, false},
      {u"0%", 0, 0, 0, false, true, false, false},
      {u"0.000E+00", 3, 3, 0, false, false, true, false},
      {u"0 ?/??", 0, 0, 0, false, false, false, true},
      {u"&&&&", 0, 0, 4, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The queries describe the current code only, so a refusal here ends the test instead of
    // comparing leftovers.
    ASSERT_EQ(formatter.SetFormat(c.code), 0);
    EXPECT_EQ(formatter.GetMinDecimals(), c.minDecimals) << ::testing::PrintToString(c.code);
    EXPECT_EQ(formatter.GetMaxDecimals(), c.maxDecimals) << ::testing::PrintToString(c.code);
    EXPECT_EQ(formatter.GetAmpersandPlaces(), c.ampersands) << ::testing::PrintToString(c.code);
    EXPECT_EQ(formatter.HasThousandsSeparator(), c.thousands) << ::testing::PrintToString(c.code);
    EXPECT_EQ(formatter.IsPercent(), c.percent) << ::testing::PrintToString(c.code);
    EXPECT_EQ(formatter.IsExponential(), c.exponential) << ::testing::PrintToString(c.code);
    EXPECT_EQ(formatter.IsFraction(), c.fraction) << ::testing::PrintToString(c.code);
  }
}

TEST(NumberFormatterTest, ManyDecimalsAndPlacesStayExact) {
  CNumberFormatter formatter;
  ASSERT_EQ(formatter.SetFormat(u"0." + std::u16string(30, u'0')), 0);
  // The double nearest to 0.1 is slightly larger than 0.1, and 30 decimals are enough to show it.
  // Padding 17 digits with zeros would fail here.
  EXPECT_EQ(formatter.Format(0.1), u"0.100000000000000005551115123126");
  ASSERT_EQ(formatter.SetFormat(std::u16string(20, u'&')), 0);
  // The smallest positive double is about 4.94e-324, so 323 zeros follow the point before the 20
  // significant digits begin. This needs far more room than a short fixed buffer.
  EXPECT_EQ(formatter.Format(5e-324), u"0." + std::u16string(323, u'0') + u"49406564584124654418");
  // 1e300 has 301 digits before the point, and 20 significant digits ask for no decimals, so
  // neither a point nor an exponent may add to the length.
  EXPECT_EQ(formatter.Format(1e300).size(), 301u);
}

}  // namespace
}  // namespace sheet::formula
