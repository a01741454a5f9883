// The date and time functions: DATE's refusals and negative serials before the epoch, the
// calendar and clock parts, TIME without wrapping, WEEKDAY's types and the argument checks.
#include "formula/functions/date_functions.h"

#include <gtest/gtest.h>

#include "sheet/function_test_support.h"

namespace sheet::formula::functions {
namespace {

using namespace testing;  // NOLINT: the table's literal helpers

// Supplies the cells that the table's references name. GoogleTest builds a new fixture for each
// test, so no test sees another's cells.
class DateFunctionsTest : public ::testing::Test {
 protected:
  // The last number of an address is the row counted from 0, so {0, 0, 1} is A2.
  DateFunctionsTest() {
    // A1 stays empty.
    context_.SetInteger({0, 0, 1}, 43831);       // A2
    // Looks like a date but is text: DAY and TIME must refuse it, not parse it.
    context_.SetText({0, 0, 2}, u"2020-01-01");  // A3
    // Three quarters of a day, which HOUR reads as 18.
    context_.SetNumber({0, 0, 3}, 0.75);         // A4
    // Has both a date and a time, so the same cell serves YEAR (2020) and HOUR (18).
    context_.SetNumber({0, 0, 4}, 43831.75, 4);  // A5, a date-time cell
    context_.SetInteger({0, 0, 5}, 2020);        // A6
  }

  FakeFormulaContext context_;
};

// Calls each function by name and compares the outcome as text. The word before the value is part
// of the expectation: "Date" for DATE and TIME, "Real" for the others, so a right number of the
// wrong kind still fails.
TEST_F(DateFunctionsTest, Table) {
  // The serials follow from 1899-12-30 being 0. 1900-01-01 is 2, and 1900-03-01 is 2 + 31 + 28 =
  // 61 because 1900 is no leap year, which is also why its 29 February is refused as 0. DAY of
  // true reads serial 1, 1899-12-31, hence 31. TIME with A2 as its minutes is 43831 / 1440 =
  // 30.438..., and HOUR of -0.25 is -0.25 * 24 = -6.
  const std::vector<CallRow> rows = {
      // DATE
      {"DATE", {R(2020), R(1), R(1)}, "Date 43831"},
      {"DATE", {R(1900), R(1), R(1)}, "Date 2"},
      {"DATE", {R(1900), R(3), R(1)}, "Date 61"},
      {"DATE", {R(1900), R(2), R(29)}, "Date 0"},
      {"DATE", {R(2019), R(2), R(29)}, "Date 0"},
      {"DATE", {R(2000), R(2), R(29)}, "Date 36585"},
      {"DATE", {R(99), R(1), R(1)}, "Date 0"},
      {"DATE", {R(2020), R(13), R(1)}, "Date 0"},
      {"DATE", {R(2020), R(1), R(32)}, "Date 0"},
      {"DATE", {R(2020), R(-1), R(1)}, "Date 0"},
      {"DATE", {R(2020.9), R(1.9), R(1.9)}, "Date 43831"},
      {"DATE", {Ref("A6"), I(1), B(true)}, "Date 43831"},
      {"DATE", {R(1899), R(12), R(30)}, "Date 0"},
      {"DATE", {R(1899), R(12), R(29)}, "Date -1"},  // before the epoch: negative
      {"DATE", {R(1800), R(1), R(1)}, "Date -36522"},
      {"DATE", {R(2020), R(1)}, "Error #FORM!"},
      {"DATE", {R(2020), R(1), Ref("A1")}, "Error #NUM!"},
      {"DATE", {R(2020), R(1), Nothing()}, "Error #NUM!"},
      {"DATE", {R(2020), R(1), T("1")}, "Error #NUM!"},
      {"DATE", {R(2020), R(1), Ref("A1:A2")}, "Error #FORM!"},
      {"DATE", {R(2020), R(1), R(1), Nothing()}, "Error #NUM!"},  // extra arguments checked
      // DAY, MONTH, YEAR
      {"DAY", {R(43831.75)}, "Real 1"},
      {"MONTH", {R(43831)}, "Real 1"},
      {"YEAR", {R(43831)}, "Real 2020"},
      {"YEAR", {D(-36522)}, "Real 1800"},
      {"MONTH", {D(-1)}, "Real 12"},
      {"DAY", {D(-1)}, "Real 29"},
      {"DAY", {Ref("A2")}, "Real 1"},
      {"YEAR", {Ref("A5")}, "Real 2020"},
      {"DAY", {B(true)}, "Real 31"},
      {"DAY", {T("2020-01-01")}, "Error #FORM!"},
      {"DAY", {Ref("A3")}, "Error #FORM!"},
      {"DAY", {Ref("A1")}, "Error #NUM!"},
      {"DAY", {}, "Error #FORM!"},
      // HOUR, MINUTE, SECOND
      {"HOUR", {R(0.75)}, "Real 18"},
      {"HOUR", {Ref("A4")}, "Real 18"},
      {"HOUR", {Ref("A5")}, "Real 18"},
      {"MINUTE", {R(0.7505)}, "Real 0"},
      {"MINUTE", {R(0.5208333333333334)}, "Real 30"},
      {"SECOND", {D(1.5 / 86400)}, "Real 1.5"},
      {"HOUR", {R(-0.25)}, "Real -6"},
      {"HOUR", {T("12:00")}, "Error #FORM!"},
      // TIME
      {"TIME", {R(12), R(0), R(0)}, "Date 0.5"},
      {"TIME", {R(12), R(30), R(0)}, "Date 0.5208333333333334"},
      {"TIME", {R(25), R(0), R(0)}, "Date 1.0416666666666667"},
      {"TIME", {R(0), R(0), R(-60)}, "Date -0.0006944444444444445"},
      {"TIME", {R(0), Ref("A2"), R(0)}, "Date 30.438194444444445"},
      {"TIME", {R(0), Ref("A3"), R(0)}, "Error #FORM!"},
      {"TIME", {R(1), R(2)}, "Error #FORM!"},
      // WEEKDAY
      {"WEEKDAY", {R(43831)}, "Real 4"},
      {"WEEKDAY", {R(43831), R(2)}, "Real 3"},
      {"WEEKDAY", {R(43831), R(3)}, "Real 2"},
      {"WEEKDAY", {R(43831), R(4)}, "Error #FORM!"},
      {"WEEKDAY", {R(43831), R(0)}, "Error #FORM!"},
      {"WEEKDAY", {R(43831), R(-1)}, "Error #FORM!"},
      {"WEEKDAY", {R(43831), R(4), R(1)}, "Real 4"},  // three arguments: type stays 1
      {"WEEKDAY", {R(7)}, "Real 7"},
      {"WEEKDAY", {R(1)}, "Real 1"},
      {"WEEKDAY", {R(0)}, "Real 4"},
      {"WEEKDAY", {R(0), R(2)}, "Real 3"},
      {"WEEKDAY", {R(1), R(3)}, "Real 3"},
      {"WEEKDAY", {T("x")}, "Error #FORM!"},
      {"WEEKDAY", {}, "Error #FORM!"},
  };
  for (const CallRow& row : rows) {
    // EXPECT lets the remaining rows run after a mismatch, and the printed row tells which call
    // failed.
    EXPECT_EQ(CallFunction(context_, row.name, row.args).value, row.expected)
        << ::testing::PrintToString(row);
  }
}

// Checks DATE against YEAR, MONTH and DAY as inverses of each other, so no serial has to be worked
// out by hand.
TEST_F(DateFunctionsTest, DatesRoundTripThroughTheirParts) {
  // The years cover centuries with a leap day (1600, 2000) and without one (1400, 1900), and both
  // sides of the epoch: dates up to 1899-12-28 have negative serials, those from 1900 on positive
  // ones.
  for (int year : {1400, 1600, 1899, 1900, 1904, 2000, 2024, 9999}) {
    // The months lie before, in and after February, where the leap day shifts the count, and at
    // the year's end.
    for (int month : {1, 2, 3, 12}) {
      // Day 28 exists in every month, so DATE has no reason to refuse any of these dates.
      const CallOutcome date = CallFunction(context_, "DATE", {R(year), R(month), R(28)});
      // Stops the test on an error, since the result would then hold no serial to take apart.
      ASSERT_EQ(date.code, EErrorValue::NoError);
      const Arg serial = D(date.result.realValue);
      EXPECT_EQ(CallFunction(context_, "YEAR", {serial}).result.realValue, year);
      EXPECT_EQ(CallFunction(context_, "MONTH", {serial}).result.realValue, month);
      EXPECT_EQ(CallFunction(context_, "DAY", {serial}).result.realValue, 28);
    }
  }
}

}  // namespace
}  // namespace sheet::formula::functions
