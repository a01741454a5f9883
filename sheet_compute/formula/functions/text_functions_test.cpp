// The text functions: the one-text family's argument kinds, case and trimming, VALUE, and the
// positional functions with their clamping, caps and the reading of referenced formula cells.
#include "formula/functions/text_functions.h"

#include <gtest/gtest.h>

#include "formula/functions/text_case.h"
#include "sheet/function_test_support.h"

namespace sheet::formula::functions {
namespace {

using namespace testing;  // NOLINT: the table's literal helpers

// Each test gets a fresh context with the same small sheet, so cells changed in one test cannot
// affect another. The table's expected values depend on these contents, so a changed cell means
// going through every row that names it or a range over it.
class TextFunctionsTest : public ::testing::Test {
 protected:
  // In the addresses the second number is the column and the third the row, both counted from 0:
  // {0, 1, 0} is B1.
  TextFunctionsTest() {
    context_.SetText({0, 0, 0}, u"abc");  // A1
    // A2 stays empty.
    context_.SetNumber({0, 0, 2}, 1234567);              // A3
    // A4 also serves as a count: RIGHT of "abc" with 5 is cut to the whole text.
    context_.SetInteger({0, 0, 3}, 5);                   // A4
    // The value 3 differs in length and content from the text "=1+2", so LEN, FIND, REPT and
    // SUBSTITUTE show which of the two was read.
    context_.SetFormulaNumber({0, 0, 4}, u"=1+2", 3);    // A5
    // Has leading, inner and trailing runs of spaces, the three cases TRIM tells apart.
    context_.SetText({0, 0, 5}, u"  a   b  ");           // A6
    // The format makes this number a date, and LEN of it is expected to fail, while the plain
    // number in A3 is measured through its text.
    context_.SetNumber({0, 0, 6}, 43831, 4);             // A7, a date
    context_.SetText({0, 0, 7}, u"12%");                 // A8
    // Lets CONCATENATE show that an error cell adds its text and does not end the call.
    context_.SetError({0, 0, 8}, EErrorValue::ErrorNA);  // A9
    // Longer than A1, so reading the first cell of A1:B2 gives length 3 and cannot be confused
    // with reading this one.
    context_.SetText({0, 1, 0}, u"abcdef");              // B1
    context_.SetInteger({0, 1, 1}, 7);                   // B2
  }

  FakeFormulaContext context_;
};

// Each row calls one function by name and compares the outcome, written as its kind and value,
// with the expected text. Rows with a missing argument expect "#FORM!", while positions outside
// the text and results that are too long expect "#VALUE!".
TEST_F(TextFunctionsTest, Table) {
  // Some rows fix choices that are easy to break. "3/4" must be read as the fraction 0.75 before
  // any date reading, while "1/2/2020" is no fraction and becomes 43832, 2 January, with the month
  // first; with the day first it would be 43862. The rows with 0 and -1 hold the unsigned wrapping
  // in place: LEFT with -1 takes everything, and MID from 0 takes nothing.
  const std::vector<CallRow> rows = {
      // one text: LEN and the argument kinds of the family
      {"LEN", {T("")}, "Real 0"},
      {"LEN", {T("abc")}, "Real 3"},
      {"LEN", {Ref("A2")}, "Real 0"},
      {"LEN", {Ref("A3")}, "Real 11"},  // 1.23457e+06
      {"LEN", {Ref("A4")}, "Real 1"},
      {"LEN", {Ref("A5")}, "Real 1"},  // the formula's value 3, not its text
      {"LEN", {Ref("A7")}, "Error #FORM!"},
      {"LEN", {R(3)}, "Error #FORM!"},
      {"LEN", {Ref("A1:B2")}, "Real 3"},  // a reference to several cells reads the first
      {"LOWER", {Ref("A1:A3")}, "Text abc"},
      {"VALUE", {Ref("A8:A9")}, "Real 0.12"},
      {"LEN", {}, "Error #FORM!"},
      // case, PROPER, TRIM
      {"UPPER", {T("abc")}, "Text ABC"},
      {"LOWER", {T("ABC")}, "Text abc"},
      {"UPPER", {Ref("A2")}, "Text "},
      {"PROPER", {T("hello wORLD 2nd")}, "Text Hello World 2Nd"},
      {"PROPER", {T("o'neil mc-donald")}, "Text O'Neil Mc-Donald"},
      {"TRIM", {Ref("A6")}, "Text a b"},
      {"TRIM", {T("a\tb  ")}, "Text a\tb"},
      {"TRIM", {T("   ")}, "Text "},
      // VALUE
      {"VALUE", {T("12%")}, "Real 0.12"},
      {"VALUE", {Ref("A8")}, "Real 0.12"},
      {"VALUE", {T("abc")}, "Error #FORM!"},
      {"VALUE", {Ref("A2")}, "Real 0"},
      {"VALUE", {T("3/4")}, "Real 0.75"},
      {"VALUE", {T("1/2/2020")}, "Real 43832"},
      // CONCATENATE
      {"CONCATENATE", {T("a"), R(1), B(true)}, "Text a1TRUE"},
      {"CONCATENATE", {Ref("A1:B2")}, "Text abcabcdef7"},  // A1, A2, B1, B2
      {"CONCATENATE", {Ref("A5"), T("|"), Ref("A9")}, "Text 3|#N/A"},
      {"CONCATENATE", {E(EErrorValue::ErrorDivZero), Nothing(), R(0.5)}, "Text #DIV/0!0.5"},
      {"CONCATENATE", {}, "Error #FORM!"},
      // FIND and SEARCH
      {"FIND", {T("b"), T("abcb")}, "Real 2"},
      {"FIND", {T("b"), T("abcb"), R(3)}, "Real 4"},
      {"FIND", {T("B"), T("abc")}, "Error #VALUE!"},
      {"SEARCH", {T("B"), T("abc")}, "Real 2"},
      {"FIND", {T(""), T("abc")}, "Real 1"},
      {"FIND", {T(""), T("abc"), R(4)}, "Real 4"},
      {"FIND", {T(""), T("abc"), R(5)}, "Error #VALUE!"},
      {"FIND", {T("a"), T("abc"), R(0)}, "Error #VALUE!"},
      {"FIND", {T("a"), T("abc"), R(-3)}, "Error #VALUE!"},
      {"FIND", {T("*"), T("a*b")}, "Real 2"},
      {"SEARCH", {T("?"), T("abc")}, "Error #VALUE!"},
      {"FIND", {R(1), R(1234)}, "Real 1"},
      {"FIND", {T("3"), Ref("A5")}, "Real 1"},  // the formula's value
      {"FIND", {T("b"), T("abc"), T("2")}, "Error #FORM!"},
      {"FIND", {T("b")}, "Error #FORM!"},
      // LEFT, RIGHT, MID
      {"LEFT", {T("abc")}, "Text a"},
      {"LEFT", {T("abc"), R(0)}, "Text "},
      {"LEFT", {T("abc"), R(10)}, "Text abc"},
      {"LEFT", {T("abc"), R(-1)}, "Text abc"},
      {"LEFT", {Ref("A1:B2"), R(2)}, "Text ab"},  // a text argument reads the first cell
      {"LEFT", {T("abc"), Ref("A2")}, "Error #FORM!"},
      {"RIGHT", {T("abc"), R(2)}, "Text bc"},
      {"RIGHT", {T("abc"), Ref("A4")}, "Text abc"},
      {"MID", {T("abcdef"), R(2), R(3)}, "Text bcd"},
      {"MID", {T("abc"), R(0), R(2)}, "Text "},
      {"MID", {T("abc"), R(4), R(1)}, "Text "},
      {"MID", {T("abc"), R(2), R(-1)}, "Text bc"},
      {"MID", {Ref("B1"), R(2.9), R(2.9)}, "Text bc"},
      {"MID", {T("abc"), R(1)}, "Error #FORM!"},
      // REPLACE, REPT, SUBSTITUTE
      {"REPLACE", {T("abcdef"), R(2), R(3), T("X")}, "Text aXef"},
      {"REPLACE", {T("abc"), R(10), R(1), T("X")}, "Text abcX"},
      {"REPLACE", {T("abc"), R(0), R(1), T("X")}, "Text abcX"},
      {"REPLACE", {T("abc"), R(4), R(1), T("X")}, "Text abcX"},
      {"REPLACE", {T("abc"), R(2), R(-1), T("X")}, "Text aX"},
      {"REPLACE", {T("abc"), R(1), R(1)}, "Error #FORM!"},
      {"REPT", {T("ab"), R(3)}, "Text ababab"},
      {"REPT", {T("ab"), R(0)}, "Text "},
      {"REPT", {T("ab"), R(-1)}, "Error #VALUE!"},
      {"REPT", {T("ab"), R(1e9)}, "Error #VALUE!"},  // beyond the text cap
      {"REPT", {T(""), R(2e9)}, "Text "},
      {"REPT", {Ref("A5"), R(2)}, "Text 33"},
      {"SUBSTITUTE", {T("aaa"), T("a"), T("bb")}, "Text bbbbbb"},
      {"SUBSTITUTE", {T("abcabc"), T("abc"), T("x")}, "Text xx"},
      {"SUBSTITUTE", {T("a"), T("a"), T("aa")}, "Text aa"},
      {"SUBSTITUTE", {T("aaa"), T("a"), T("b"), R(1)}, "Text bbb"},
      {"SUBSTITUTE", {T("aaaa"), T("aa"), T("a")}, "Text aa"},
      {"SUBSTITUTE", {T("abc"), T(""), T("x")}, "Text abc"},  // nothing to replace
      {"SUBSTITUTE", {Ref("A5"), T("3"), T("three")}, "Text three"},
      {"SUBSTITUTE", {T("abc"), T("b")}, "Error #FORM!"},
  };
  for (const CallRow& row : rows) {
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the printed row
    // tells which one it was.
    EXPECT_EQ(CallFunction(context_, row.name, row.args).value, row.expected)
        << ::testing::PrintToString(row);
  }
}

// Covers each function that checks the cap, just above it or exactly on it. Sizes are derived from
// kMaxTextResult, so the test follows a changed cap.
TEST_F(TextFunctionsTest, ResultsBeyondTheCapAreValueErrors) {
  // Two of these exceed the cap by at least one unit: for a cap of 1000, 501 + 501 = 1002.
  const std::string half(kMaxTextResult / 2 + 1, 'x');
  EXPECT_EQ(CallFunction(context_, "CONCATENATE", {T(half.c_str()), T(half.c_str())}).value,
            "Error #VALUE!");
  // Every unit becomes five, so the result is about 1.25 times the cap although the input is well
  // below it: for a cap of 1000, 250 units become 1250.
  const std::string big(kMaxTextResult / 4, 'a');
  EXPECT_EQ(CallFunction(context_, "SUBSTITUTE", {T(big.c_str()), T("a"), T("aaaaa")}).value,
            "Error #VALUE!");
  // Count 0 removes nothing, so both halves count in full.
  EXPECT_EQ(CallFunction(context_, "REPLACE", {T(half.c_str()), R(1), R(0), T(half.c_str())}).value,
            "Error #VALUE!");
  // The limit itself is allowed. The exact size below needs an even cap, since "ab" adds two units
  // at a time.
  const CallOutcome fits = CallFunction(context_, "REPT", {T("ab"), R(kMaxTextResult / 2)});
  // Stops here on failure, because the size of a failed result would say nothing.
  ASSERT_EQ(fits.code, EErrorValue::NoError);
  EXPECT_EQ(fits.result.textValue.size(), kMaxTextResult);
}

}  // namespace
}  // namespace sheet::formula::functions

namespace sheet::formula::functions {
namespace {

TEST(TextCaseTest, MapsOneUnitToOneUnit) {
  // Includes the irregular cases: 0x00FF leaves its block for 0x0178, both small sigmas share one
  // capital, and 0x00DF stays.
  EXPECT_EQ(ToUpperText(u"abc\u00e9\u00ff\u0101\u017e\u03c3\u03c2\u0430\u0451\u00df"),
            u"ABC\u00c9\u0178\u0100\u017d\u03a3\u03a3\u0410\u0401\u00df");
  // The capital sigma comes back as 0x03C3, and the multiplication sign 0x00D7 is not moved to
  // 0x00F7, although it lies inside the range of capitals.
  EXPECT_EQ(ToLowerText(u"ABC\u00c9\u0178\u0100\u017d\u03a3\u0410\u0401\u00d7"),
            u"abc\u00e9\u00ff\u0101\u017e\u03c3\u0430\u0451\u00d7");
  EXPECT_TRUE(IsLetterUnit(u'\u00e9'));
  // A letter without case, which PROPER still counts as part of a word.
  EXPECT_TRUE(IsLetterUnit(u'\u4e2d'));
  EXPECT_FALSE(IsLetterUnit(u'\u00d7'));
  // A digit is no letter, which is why PROPER raises the unit after it.
  EXPECT_FALSE(IsLetterUnit(u'7'));
  EXPECT_EQ(ToLowerAscii(u'\u00c9'), u'\u00c9');  // SEARCH folds A to Z only
}

}  // namespace
}  // namespace sheet::formula::functions
