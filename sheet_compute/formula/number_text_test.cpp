// Reading and writing the number texts of formulas.
#include "formula/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "sheet/formula_test_support.h"

namespace sheet::formula {
namespace {

using testing::U16;

TEST(NumberTextTest, ParseNumberTakesWholeOperandsWithinTheDoubleRange) {
  const std::string manyNines(320, '9');
  struct {
    std::string text;
    bool read;
    double value;
  } rows[] = {
      {"1.5", true, 1.5},
      {"+2", true, 2},
      {"-2", true, -2},
      {".5", true, 0.5},
      {"5.", true, 5},
      {" 7 ", true, 7},
      {"1E5", true, 1e5},
      {"2.5e-3", true, 2.5e-3},
      {"1E-400", true, 0},  // below the range reads as zero
      {"0.1E-320", true, 1e-321},
      {"1E400", false, 0},            // beyond the range is no number
      {manyNines + "E-1", false, 0},  // a negative exponent does not make it small
      {"0." + std::string(400, '0') + "1E+300", true, 1e-101},
      {"1E", false, 0},
      {"1A", false, 0},
      {".", false, 0},
      {"", false, 0},
      {"1 2", false, 0},
  };
  for (const auto& row : rows) {
    double value = -1;
    EXPECT_EQ(ParseNumber(U16(row.text), value), row.read) << row.text;
    if (row.read) {
      EXPECT_DOUBLE_EQ(value, row.value) << row.text;
    }
  }
}

TEST(NumberTextTest, StartsWithNumberTellsWhenTheAnswerIsSettled) {
  struct {
    const char* text;
    bool starts;
    bool settled;
  } rows[] = {
      {"1.5", true, false},                              // more digits could follow
      {"1.5E+1", true, false}, {"1.5E+1E", true, true},  // the number ended before the last "E"
      {"12A", true, true},     {"1E+", false, false},    // an exponent may still come
      {"1EX", false, true},    {"A1", false, true},     {"", false, false},
  };
  for (const auto& row : rows) {
    bool settled = !row.settled;
    EXPECT_EQ(StartsWithNumber(U16(row.text), settled), row.starts) << row.text;
    EXPECT_EQ(settled, row.settled) << row.text;
  }
}

TEST(NumberTextTest, StoredAndDisplayForms) {
  struct {
    double value;
    const char* exact;
    const char* general;
  } rows[] = {
      {0.1, "0.1", "0.1"},
      {1234567.891, "1234567.891", "1.23457e+06"},
      {0.30000000000000004, "0.30000000000000004", "0.3"},
      {1e20, "1e+20", "1e+20"},
      {0.000123456789, "0.000123456789", "0.000123457"},
      {100, "100", "100"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exact);
    EXPECT_EQ(testing::Ascii(FormatExactNumber(row.value)), row.exact);
    EXPECT_EQ(testing::Ascii(FormatClassicNumber(row.value)), row.general);
    double back = 0;
    ASSERT_TRUE(ParseNumber(FormatExactNumber(row.value), back));
    EXPECT_EQ(back, row.value);
  }
}

// The display form is C's "%.6g": rounding at the sixth digit, the switch to the exponent form
// at 1e-5 and 1e6, trailing zeros dropped, the sign of zero and the extremes of the range.
TEST(NumberTextTest, DisplayFormMatchesPrintfGeneral) {
  const double values[] = {
      0.0,    -0.0,      1.0,       -2.5,      999999.0,       999999.5, 1000000,
      0.0001, 0.00001,   1e-5 / 3,  123456.65, 2.5e-7,         1e300,    -1.7976931348623157e308,
      5e-324, 0.1 + 0.2, 1.0 / 3.0, 99999.95,  0.000099999949, 1e15,     123456789012345678.0};
  for (double value : values) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.6g", value);
    EXPECT_EQ(testing::Ascii(FormatClassicNumber(value)), expected) << expected;
  }
}

}  // namespace
}  // namespace sheet::formula
