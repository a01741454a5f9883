// The logical, information, reference and conditional functions: IF and NOT truth rules,
// EXACT's comparisons, the IS functions over values and cells, N and T, COLUMN to ISBLANK, and
// COUNTIF and SUMIF with their criterion test and one-cell-per-call walk.
#include "formula/functions/logical_functions.h"

#include <gtest/gtest.h>

#include "formula/functions/criterion.h"
#include "sheet/function_test_support.h"

namespace sheet::formula::functions {
namespace {

using namespace testing;  // NOLINT: the table's literal helpers

// Gives each test a freshly filled context, so a row depends only on the cells set here.
class LogicalFunctionsTest : public ::testing::Test {
 protected:
  LogicalFunctionsTest() {
    // A1 stays empty.
    context_.SetText({0, 0, 1}, u"FALSE");                     // A2
    // A3 and A4 hold the same 0 as an integer and as a number. COUNTIF(A3:A4,"abc") finds both,
    // because a criterion without digits compares with 0.
    context_.SetInteger({0, 0, 2}, 0);                         // A3
    context_.SetNumber({0, 0, 3}, 0);                          // A4
    context_.SetText({0, 0, 4}, u"abc");                       // A5
    // A6 carries a flagged error and A7 only the same words as text. ISNA must be TRUE for both,
    // which exercises the two branches of CellError.
    context_.SetError({0, 0, 5}, EErrorValue::ErrorNA);        // A6
    context_.SetText({0, 0, 6}, u"#N/A");                      // A7, a plain text
    context_.SetInteger({0, 0, 7}, 7);                         // A8
    // Lower case on purpose: N(A9) is 1 only because the text is upper-cased before the
    // comparison.
    context_.SetText({0, 0, 8}, u"true");                      // A9
    // Holds a formula text beside its value 3, to show that the value is read: EXACT(A10,3) is
    // TRUE, and T(A10) is an empty text, not the formula.
    context_.SetFormulaNumber({0, 0, 9}, u"=1+2", 3);          // A10
    // N reads the serial from this cell, while the same date passed as a literal gives 0.
    context_.SetNumber({0, 0, 10}, 43831, 4);                  // A11, a date
    // With A13 this repeats the flagged and plain pair for an error other than #N/A, so that ISERR
    // is TRUE for both and ISNA(A12) is FALSE.
    context_.SetError({0, 0, 11}, EErrorValue::ErrorDivZero);  // A12
    context_.SetText({0, 0, 12}, u"#DIV/0!");                  // A13, a plain text
    context_.SetText({0, 0, 13}, u"x");                        // A14
    context_.SetNumber({0, 0, 14}, 1);                         // A15
    // Criteria: C1:C3 hold 1, 5, 10; D1:D2 apple, Apple; E1:E3 10, 20, 30; F1 the text >=5.
    context_.SetInteger({0, 2, 0}, 1);
    // A number between two integers, so each comparison in the criteria has to work across both
    // kinds: "<=5" finds C1 and C2.
    context_.SetNumber({0, 2, 1}, 5);
    context_.SetInteger({0, 2, 2}, 10);
    context_.SetText({0, 3, 0}, u"apple");
    // Differs from D1 only in case, and COUNTIF with "apple" counts one cell, so text criteria are
    // case-sensitive.
    context_.SetText({0, 3, 1}, u"Apple");
    // A separate range to add up: ">1" matches C2 and C3, so the cells beside them give 20 + 30 =
    // 50. When only E2 is passed, the walk still starts there and moves on: C2 pairs with E3 and
    // C3 with the empty E4, giving 30.
    context_.SetInteger({0, 4, 0}, 10);
    context_.SetInteger({0, 4, 1}, 20);
    context_.SetInteger({0, 4, 2}, 30);
    // A criterion taken from a cell is not split into operator and number. With F1 as the
    // criterion no number in C1:C3 matches, although 5 and 10 would satisfy the literal ">=5".
    context_.SetText({0, 5, 0}, u">=5");
    // G1:G3 hold 1, 2 and a date; H1:H2 a number and the text >=5.
    context_.SetInteger({0, 6, 0}, 1);
    // G2 is 2.5, so G1:G2 add up to 3.5 and a fraction must survive the sum.
    context_.SetNumber({0, 6, 1}, 2.5);
    // One date among the added cells turns the whole sum into a Date: 1 + 2.5 + 43831 = 43834.5.
    context_.SetNumber({0, 6, 2}, 43831, 4);
    context_.SetNumber({0, 7, 0}, 5);
    // The same text as F1. COUNTIF(H1:H2,F1) is 1 because this cell equals the criterion as text,
    // while the 5 in H1 does not count.
    context_.SetText({0, 7, 1}, u">=5");
  }

  FakeFormulaContext context_;
};

// Calls each function directly with prepared arguments, without compiling a formula, so argument
// kinds and missing arguments can be chosen freely.
TEST_F(LogicalFunctionsTest, Table) {
  // The expected string holds the kind and the value, so Real 5 and Integer 5 are different
  // outcomes. An error reads the same whether it was returned as a code or passed on as a value,
  // as in the IF row with #N/A. Rows that differ only in literal against reference show where the
  // two follow different rules: the text FALSE is true for IF as a literal but false in cell A2.
  // Among the criteria, "10abc" reads its leading 10, and a lone ">" compares with 0 and so finds
  // all of C1:C3.
  const std::vector<CallRow> rows = {
      // IF
      {"IF", {R(1), R(10), R(20)}, "Real 10"},
      {"IF", {R(0), R(10), R(20)}, "Real 20"},
      {"IF", {T(""), R(10), R(20)}, "Real 20"},
      {"IF", {T("FALSE"), R(10), R(20)}, "Real 10"},
      {"IF", {Ref("A2"), R(10), R(20)}, "Real 20"},
      {"IF", {Ref("A1"), R(10), R(20)}, "Real 20"},
      {"IF", {Ref("A3"), R(10), R(20)}, "Real 20"},
      {"IF", {Ref("A8"), R(10), R(20)}, "Real 10"},
      {"IF", {Ref("A1:A2"), R(1), R(2)}, "Error #REF!"},
      {"IF", {B(false), R(1), E(EErrorValue::ErrorNA)}, "Error #N/A"},  // passed on as a value
      {"IF", {D(0), R(1), R(2)}, "Real 1"},
      {"IF", {Nothing(), R(1), R(2)}, "Real 1"},
      {"IF", {E(EErrorValue::ErrorDivZero), R(1), R(2)}, "Real 1"},
      {"IF", {I(0), R(1), R(2)}, "Real 2"},
      {"IF", {R(1), R(2)}, "Error #FORM!"},
      // NOT
      {"NOT", {B(true)}, "Logical FALSE"},
      {"NOT", {R(0)}, "Logical TRUE"},
      {"NOT", {Ref("A1")}, "Logical TRUE"},
      {"NOT", {Ref("A2")}, "Logical FALSE"},
      {"NOT", {Ref("A3")}, "Logical TRUE"},
      {"NOT", {Ref("A11")}, "Logical TRUE"},
      {"NOT", {T("")}, "Logical TRUE"},
      {"NOT", {Ref("A1:A2")}, "Error #REF!"},
      {"NOT", {}, "Error #FORM!"},
      // EXACT
      {"EXACT", {T("abc"), T("abc")}, "Logical TRUE"},
      {"EXACT", {T("abc"), T("ABC")}, "Logical FALSE"},
      {"EXACT", {R(1), R(1)}, "Logical TRUE"},
      {"EXACT", {R(1), T("1")}, "Logical TRUE"},
      {"EXACT", {B(true), R(1)}, "Logical FALSE"},
      {"EXACT", {B(true), B(true)}, "Logical TRUE"},
      {"EXACT", {E(EErrorValue::ErrorDivZero), R(1)}, "Error #DIV/0!"},
      {"EXACT", {R(1), E(EErrorValue::ErrorNA)}, "Error #N/A"},
      {"EXACT", {I(7), Ref("A8")}, "Logical TRUE"},
      {"EXACT", {I(7), Ref("A1")}, "Logical FALSE"},
      {"EXACT", {R(0), Ref("A1")}, "Logical TRUE"},
      {"EXACT", {Ref("A1"), Nothing()}, "Logical TRUE"},
      {"EXACT", {Ref("A10"), R(3)}, "Logical TRUE"},  // the formula's value
      {"EXACT", {Ref("A5:A6"), T("abc")}, "Logical TRUE"},
      {"EXACT", {D(1), R(1)}, "Error #FORM!"},
      {"EXACT", {T("a")}, "Error #FORM!"},
      // information
      {"ISERR", {E(EErrorValue::ErrorNA)}, "Logical FALSE"},
      {"ISERR", {E(EErrorValue::ErrorDivZero)}, "Logical TRUE"},
      {"ISERROR", {E(EErrorValue::ErrorNA)}, "Logical TRUE"},
      {"ISERROR", {R(1)}, "Logical FALSE"},
      {"ISERR", {Ref("A12")}, "Logical TRUE"},
      {"ISERR", {Ref("A13")}, "Logical TRUE"},  // a text naming an error counts
      {"ISERR", {Ref("A6")}, "Logical FALSE"},
      {"ISERROR", {Ref("A7")}, "Logical TRUE"},
      {"ISERROR", {Ref("A5")}, "Logical FALSE"},
      {"ISNA", {Ref("A7")}, "Logical TRUE"},
      {"ISNA", {Ref("A6")}, "Logical TRUE"},
      {"ISNA", {Ref("A12")}, "Logical FALSE"},
      {"ISNA", {E(EErrorValue::ErrorNA)}, "Logical TRUE"},
      {"ISNA", {Ref("A1:A2")}, "Error #REF!"},
      {"ISNA", {Ref("$5!A1")}, "Logical FALSE"},  // no cell object
      {"ISNUMBER", {R(1)}, "Logical TRUE"},
      {"ISNUMBER", {I(1)}, "Logical TRUE"},
      {"ISNUMBER", {D(43831)}, "Logical FALSE"},
      {"ISNUMBER", {T("1")}, "Logical FALSE"},
      {"ISNUMBER", {Ref("A8")}, "Logical TRUE"},
      {"ISNUMBER", {Ref("A5")}, "Logical FALSE"},
      {"ISNUMBER", {E(EErrorValue::ErrorNA)}, "Logical FALSE"},
      {"ISREF", {Ref("A1:B2")}, "Logical TRUE"},
      {"ISREF", {R(1)}, "Logical FALSE"},
      {"ISLOGICAL", {B(true)}, "Logical TRUE"},
      {"ISLOGICAL", {Ref("A2")}, "Logical FALSE"},
      {"ISLOGICAL", {Ref("A1:A3")}, "Logical FALSE"},
      {"ISTEXT", {T("a")}, "Logical TRUE"},
      {"ISTEXT", {Ref("A6")}, "Logical TRUE"},
      {"ISTEXT", {Ref("A8")}, "Logical FALSE"},
      {"ISNONTEXT", {E(EErrorValue::ErrorNA)}, "Logical TRUE"},
      {"ISNONTEXT", {Ref("A1")}, "Logical TRUE"},
      {"ISNONTEXT", {Ref("A5")}, "Logical FALSE"},
      {"ISNONTEXT", {T("a")}, "Logical FALSE"},
      {"ISNONTEXT", {Ref("A1:B1")}, "Error #REF!"},
      {"ISTEXT", {}, "Error #FORM!"},
      // N and T
      {"N", {R(5)}, "Real 5"},
      {"N", {I(5)}, "Integer 5"},
      {"N", {B(true)}, "Real 0"},
      {"N", {T("7")}, "Real 0"},
      {"N", {D(43831)}, "Real 0"},
      {"N", {Ref("A9")}, "Real 1"},
      {"N", {Ref("A5")}, "Real 0"},
      {"N", {Ref("A8")}, "Real 7"},
      {"N", {Ref("A11")}, "Real 43831"},
      {"N", {Ref("A1")}, "Real 0"},
      {"N", {Ref("A1:A2")}, "Error #REF!"},
      {"T", {Ref("A14")}, "Text x"},
      {"T", {Ref("A8")}, "Text "},
      {"T", {Ref("A10")}, "Text "},  // a formula cell's number, not its formula text
      {"T", {T("y")}, "Text y"},
      {"T", {R(5)}, "Empty"},
      {"T", {Ref("A5:A6")}, "Text abc"},
      // reference functions
      {"COLUMN", {Ref("C5")}, "Real 3"},
      {"ROW", {Ref("C5")}, "Real 5"},
      {"COLUMN", {Ref("C1:C9")}, "Real 3"},
      {"COLUMN", {Ref("C1:D1")}, "Error #FORM!"},
      {"ROW", {Ref("C1:D1")}, "Real 1"},
      {"ROW", {Ref("C1:C2")}, "Error #FORM!"},
      {"COLUMN", {R(1)}, "Error #FORM!"},
      {"COLUMNS", {Ref("A1:C5")}, "Real 3"},
      {"ROWS", {Ref("A1:C5")}, "Real 5"},
      {"ROWS", {T("A1")}, "Error #FORM!"},
      {"ISBLANK", {Ref("A1")}, "Logical TRUE"},
      {"ISBLANK", {Ref("A5")}, "Logical FALSE"},
      {"ISBLANK", {Ref("A1:A2")}, "Error #FORM!"},
      {"ISBLANK", {Ref("$5!A1")}, "Error #FORM!"},
      {"ISBLANK", {Nothing()}, "Error #FORM!"},
      // COUNTIF
      {"COUNTIF", {Ref("C1:C3"), T(">=5")}, "Real 2"},
      {"COUNTIF", {Ref("C1:C3"), T("<>5")}, "Real 2"},
      {"COUNTIF", {Ref("C1:C3"), R(5)}, "Real 1"},
      {"COUNTIF", {Ref("C1:C3"), T(" > 1 ")}, "Real 2"},
      {"COUNTIF", {Ref("C1:C3"), T("<=5")}, "Real 2"},
      {"COUNTIF", {Ref("C1:C3"), T("<5")}, "Real 1"},
      {"COUNTIF", {Ref("C1:C3"), T("=10")}, "Real 1"},
      {"COUNTIF", {Ref("C1:C3"), T("==10")}, "Real 1"},
      {"COUNTIF", {Ref("C1:C3"), T("10abc")}, "Real 1"},
      {"COUNTIF", {Ref("C1:C4"), T("abc")}, "Real 0"},  // compares with 0; C4 has no value
      {"COUNTIF", {Ref("A3:A4"), T("abc")}, "Real 2"},
      {"COUNTIF", {Ref("C1:C3"), Ref("F1")}, "Real 0"},
      {"COUNTIF", {Ref("H1:H2"), Ref("F1")}, "Real 1"},  // only the text >=5 itself
      {"COUNTIF", {Ref("D1:D2"), T("apple")}, "Real 1"},
      {"COUNTIF", {Ref("C1:C3"), T("<")}, "Real 0"},
      {"COUNTIF", {Ref("C1:C3"), T(">")}, "Real 3"},
      {"COUNTIF", {Ref("C1:C3"), B(true)}, "Real 1"},
      {"COUNTIF", {Ref("C1:C3"), T("1e1")}, "Real 1"},
      {"COUNTIF", {R(1), R(1)}, "Error #REF!"},
      {"COUNTIF", {Ref("C1:C3")}, "Error #FORM!"},
      // SUMIF
      {"SUMIF", {Ref("C1:C3"), T(">1")}, "Real 15"},
      {"SUMIF", {Ref("C1:C3"), T(">1"), Ref("E1:E3")}, "Real 50"},
      {"SUMIF", {Ref("C1:C3"), T(">1"), Ref("E2")}, "Real 30"},  // only the first address
      {"SUMIF", {Ref("C1:C3"), T(">100")}, "Real 0"},
      {"SUMIF", {Ref("G1:G3"), T(">0")}, "Date 43834.5"},
      {"SUMIF", {Ref("G1:G2"), T(">0")}, "Real 3.5"},
      {"SUMIF", {Ref("G1:G2"), R(1)}, "Real 1"},
      {"SUMIF", {Ref("C1:D3"), T(">1")}, "Error #FORM!"},  // a text cell in the criteria
      {"SUMIF", {Ref("C1:C3"), T(">1"), R(1)}, "Error #REF!"},
      {"SUMIF", {T("x"), T(">1")}, "Error #REF!"},
      {"SUMIF", {Ref("C1:C3")}, "Error #FORM!"},
  };
  for (const CallRow& row : rows) {
    // EXPECT keeps the loop going after a mismatch, and the printed row identifies the entry,
    // since all of them share this line.
    EXPECT_EQ(CallFunction(context_, row.name, row.args).value, row.expected)
        << ::testing::PrintToString(row);
  }
}

// Checks the contract behind InProgress: the caller repeats the call with the same plug-in and
// arguments until another code comes back.
TEST_F(LogicalFunctionsTest, ConditionalCountsTakeOneCellPerCall) {
  // Three cells take three calls: the call that handles the last cell also delivers the result,
  // with no extra call to finish.
  EXPECT_EQ(CallFunction(context_, "COUNTIF", {Ref("C1:C3"), T(">=5")}).calls, 3);
  EXPECT_EQ(CallFunction(context_, "SUMIF", {Ref("C1:C3"), T(">=5")}).calls, 3);

  // An abandoned walk is dropped by ResetState: the next call starts over.
  Ptr<IFunctionPlugin> countIf = CreateFunctionPlugin(IdOf("COUNTIF"));
  // Both walks below use the same plug-in and arguments, so a difference can come only from the
  // state kept inside the plug-in.
  ArgumentList args{MakeArgument(context_, Ref("C1:C3")), MakeArgument(context_, T(">0"))};
  FormulaValue result;
  // ASSERT stops the test here if the first call already finished, because there would then be no
  // walk to abandon.
  ASSERT_EQ(countIf->Evaluate(&context_, kFormulaCell, result, args), EErrorValue::InProgress);
  // Drops the position and count left after C1. Without it the loop would resume at C2 and end
  // after two calls.
  countIf->ResetState();
  int calls = 0;
  EErrorValue code;
  do {
    // A fresh result before every call proves that the running count is not carried in it.
    result = FormulaValue();
    code = countIf->Evaluate(&context_, kFormulaCell, result, args);
    ++calls;
  } while (code == EErrorValue::InProgress);
  // The full number of calls shows that the walk began again at C1.
  EXPECT_EQ(calls, 3);
  // 1, 5 and 10 are all above 0, and C1 is counted once although it was visited in both walks.
  EXPECT_EQ(Describe(result), "Real 3");
}

// Tests the parsing of a criterion on its own, without cells: which comparison is chosen and which
// number it compares with.
TEST(CriterionTest, ReadsOperatorsAndNumbers) {
  const TextReadingConventions us = UsEnglishConventions();
  struct Case {
    const char* text;
    CriterionTest::Comparison comparison;
    double number;
  };
  using C = CriterionTest::Comparison;
  // Spaces are skipped even between the two signs of an operator, so " < > 2.5" is NotEqual. Text
  // without a readable number compares with 0, and so does ">1e999", which is beyond the range of
  // a double. In "=<3" the leading equals sign decides: the comparison is Equal, not LessEqual.
  const Case cases[] = {
      {">=5", C::GreaterEqual, 5}, {" < > 2.5", C::NotEqual, 2.5},
      {"<=-1", C::LessEqual, -1},  {"=<3", C::Equal, 3},
      {"", C::Equal, 0},           {"abc", C::Equal, 0},
      {"<", C::Less, 0},           {">1e999", C::Greater, 0},
  };
  for (const Case& c : cases) {
    const CriterionTest test(FormulaValue::MakeText(U16(c.text)), us);
    EXPECT_EQ(test.GetComparison(), c.comparison) << c.text;
    // Exact equality is fine here, because 5, 2.5, -1, 3 and 0 are all represented exactly in a
    // double.
    EXPECT_EQ(test.GetNumber(), c.number) << c.text;
  }
  TextReadingConventions comma = us;
  // Only the decimal sign changes, so reading ">2,5" as 2.5 shows that the conventions passed in
  // are used and not a fixed point.
  comma.decimalPoint = u',';
  EXPECT_EQ(CriterionTest(FormulaValue::MakeText(u">2,5"), comma).GetNumber(), 2.5);
}

}  // namespace
}  // namespace sheet::formula::functions
