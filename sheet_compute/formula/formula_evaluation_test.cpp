// Formula text -> display text and value, through the parser, the renderer and the evaluator
// on a small in-memory store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "formula/calculation_engine.h"
#include "formula/function_families.h"
#include "sheet/fake_formula_context.h"
#include "sheet/formula_test_support.h"

namespace sheet::formula {
namespace {

using testing::Ascii;
using testing::Describe;
using testing::DescribeStatus;
using testing::FakeFormulaContext;
using testing::U16;

// Sheet, column and row count from zero, so D5 is column 3, row 4. The stored forms expected
// further down hold offsets from this cell, so moving it changes their numbers.
constexpr CellAddress kBase{0, 3, 4};  // Sheet1!D5

// Each test gets a fresh store with the same few cells, and the expected values are worked out
// from them. For example =sum(a1:b2,1,2,3) adds 1.5, 2 and 10 from the range, nothing for the
// unset B2, and 6 from the literals, which makes 19.5. Changing A1 or giving B2 a value breaks
// that row.
class FormulaEvaluationTest : public ::testing::Test {
 protected:
  // The position in this list is the sheet index used in addresses and display texts: 'My Sheet'
  // is third, so a reference to it is shown as $2!A1.
  FormulaEvaluationTest() : context_({u"Sheet1", u"Sheet2", u"My Sheet"}) {
    engine_->Update(&context_);
    context_.SetNumber({0, 0, 0}, 1.5);                       // A1
    // Integer cells take the integer paths of the operators, which typed numbers do not, since
    // those are read as Real: =A2+A2 is Integer 4 but =A2*1 is Real 2.
    context_.SetInteger({0, 0, 1}, 2);                        // A2
    context_.SetText({0, 0, 2}, u"abc");                      // A3
    context_.SetError({0, 0, 4}, EErrorValue::ErrorDivZero);  // A5 (A4 stays empty)
    context_.SetNumber({0, 0, 5}, 43831, 4);                  // A6, a date
    // Text that looks like a number: =A7=5 is TRUE because the 5 is turned into text for the
    // comparison, while =A7+1 is #VALUE!.
    context_.SetText({0, 0, 6}, u"5");                        // A7
    context_.SetInteger({0, 1, 0}, 10);                       // B1
    context_.SetInteger({1, 0, 0}, 7);                        // Sheet2!A1
    context_.SetText({2, 0, 0}, u"x");                        // 'My Sheet'!A1
  }

  struct Outcome {
    std::string display;
    std::string value;
  };

  // Compiles the text as typed and evaluates it at D5. The compile status is not checked, because
  // a text that fails to parse is also expected to yield a formula: =1 2 still displays as =1 2
  // and evaluates to #FORM!.
  Outcome Run(std::string_view text) {
    Ptr<CFormulaRep> formula;
    engine_->CompileFormula(U16(text), kBase, formula, false);
    EXPECT_TRUE(formula);
    Outcome outcome;
    outcome.display = Ascii(formula->GetFormulaText(kBase));
    FormulaValue result;
    const EErrorValue code = EvaluateFormula(*formula, &context_, kBase, result);
    // A formula that is just a reference evaluates to the reference itself, so its cell is read
    // here and marked with the word Range. That keeps =A2 (Range Integer 2) apart from =(A2)
    // (Integer 2), where the parentheses have already read the cell.
    if (code == EErrorValue::NoError && result.Is(FormulaValueType::Range)) {
      outcome.value = "Range " + Describe(ReadCellAsValue(&context_, kBase, result));
    } else {
      outcome.value = DescribeStatus(code, result);
    }
    return outcome;
  }

  // Declared ahead of the engine so that it is destroyed after it: the engine only borrows the
  // context.
  FakeFormulaContext context_;
  Ptr<CCalculationEngine> engine_ = MakeRef<CCalculationEngine>();
};

// One case: the typed text, the text rendered back at D5, and the result as Run words it. The
// display can differ from the typed text, as =+5 is shown as =5.
struct Row {
  const char* formula;
  const char* display;
  const char* value;
};

// Some rows worked through: =2^3^2 groups from the right, 2^9 = 512, while =2-3-4 groups from the
// left. The % applies to the whole sum, so =1+2% is 3/100 = 0.03, and =2%+1 is displayed as =2+1%
// with the same value. =1&2+3 first joins to the text 12, which cannot be added to 3. =A2/B1 is
// the integer division 2/10 = 0, whereas =1/0 divides reals and gives inf.
constexpr Row kRows[] = {
    // precedence and associativity
    {"=1+2", "=1+2", "Real 3"},
    {"=1+2*3", "=1+2*3", "Real 7"},
    {"=(1+2)*3", "=(1+2)*3", "Real 9"},
    {"=2^3^2", "=2^3^2", "Real 512"},
    {"=2-3-4", "=2-3-4", "Real -5"},
    {"=8/2/2", "=8/2/2", "Real 2"},
    {"=1+2%", "=1+2%", "Real 0.03"},
    {"=2%+1", "=2+1%", "Real 0.03"},
    {"=1+2=3", "=1+2=3", "Logical TRUE"},
    {"=1&2+3", "=1&2+3", "Error #VALUE!"},  // "&" and "+" share a level
    // unary rules
    {"=-2^2", "=-2^2", "Real -4"},
    {"=-1+2", "=-1+2", "Real 1"},
    {"=2*-3", "=2*-3", "Error #FORM!"},
    {"=2*(-3)", "=2*(-3)", "Real -6"},
    {"=+5", "=5", "Real 5"},
    {"=5-+3", "=5-3", "Real 2"},
    {"=5*/3", "=5*/3", "Error #FORM!"},
    {"=--3", "=--3", "Error #FORM!"},  // the second "-" pops the first
    {"=50%", "=50%", "Real 0.5"},
    {"= 1 +  2", "=1+2", "Real 3"},
    {"=1 2", "=1 2", "Error #FORM!"},
    {"=1 2+", "=1 2+", "Error #FORM!"},  // operands side by side would render as =1+2
    {"=(1)(2)", "=(1)(2)", "Error #FORM!"},
    {"=SUM(1)2*3", "=SUM(1)2*3", "Error #FORM!"},
    {"=1% 2+", "=1% 2+", "Error #FORM!"},
    {"=\"a\"%%0>", "=\"a\"%%0>", "Error #FORM!"},
    {"=1+2%*3", "=1+2%*3", "Error #FORM!"},  // ((1+2)*3)% would be stored as (1+2*3)%
    {"=1+2%*3%", "=1+2%*3%", "Error #FORM!"},
    {"=A3<>A3%&A3", "=A3<>A3%&A3", "Error #FORM!"},
    {"=\"a\">=-A1+-A2", "=\"a\">=-A1+-A2", "Error #FORM!"},
    {"=\"5", "=5", "Real 5"},            // an unclosed quote is read as a plain operand
    {"=\"-5", "=\"-5", "Error #FORM!"},  // whose "-" would read back as an operator
    {"=A2+\"-2.5", "=A2+\"-2.5", "Error #FORM!"},
    {"=-'-0", "=-'-0", "Error #FORM!"},
    {"=CONCATENATE(1,2-)", "=CONCATENATE(1,2-)", "Error #FORM!"},  // would store (1,-2)
    {"=SUM(1,-)", "=SUM(1,-)", "Error #FORM!"},
    {"=SUM(1,+)", "=SUM(1,)", "Real 1"},  // a dropped "+" leaves an empty argument
    {"=SUM(1,2<+)", "=SUM(1,2<+)", "Error #FORM!"},  // would store (1,<2)
    {"=SUM(1,<+)", "=SUM(1,<+)", "Error #FORM!"},    // would store (1<,), which does not parse
    {"=IF(1,2*+,3)", "=IF(1,2*+,3)", "Error #FORM!"},
    {"=SUM(1%,2)", "=SUM(1%,2)", "Real 2.01"},
    {"=SUM(-)", "=SUM(-)", "Error #FORM!"},  // operators next to a call's marker
    {"=SUM(*2)", "=SUM(*2)", "Error #FORM!"},
    {"=SUM(SUM(SUM(-)))", "=SUM(SUM(SUM(-)))", "Error #FORM!"},
    // literals
    {"=\"a\"\"b\"", "=\"a\"\"b\"", "Text a\"b"},
    {"=\"\"", "=\"\"", "Text "},
    {"=\"MiXed\"", "=\"MiXed\"", "Text MiXed"},
    {"=true", "=TRUE", "Logical TRUE"},
    {"=1E+5", "=100000", "Real 100000"},
    {"=1.5E-3", "=0.0015", "Real 0.0015"},
    {"=.5", "=0.5", "Real 0.5"},
    {"=0.1234567", "=0.123457", "Real 0.1234567"},
    {"=1234567", "=1.23457e+06", "Real 1234567"},
    {"=#N/A", "=#N/A", "Error #N/A"},
    {"=#div/0!", "=#DIV/0!", "Error #DIV/0!"},
    {"=#FORM!", "=#FORM!", "Error #FORM!"},
    // references
    {"=A1", "=A1", "Range Real 1.5"},
    {"=a2", "=A2", "Range Integer 2"},
    {"=$A$1+A2", "=$A$1+A2", "Real 3.5"},
    {"=A$1+$A2", "=A$1+$A2", "Real 3.5"},
    {"=B2:A1", "=A1:B2", "Range Real 1.5"},
    {"=Sheet2!A1", "=$1!A1", "Range Integer 7"},  // upper-cased, found whatever the case
    {"=NoSheet!A1", "=NoSheet!A1", "Error #FORM!"},
    {"='Sheet2'!A1", "=$1!A1", "Range Integer 7"},
    {"='My Sheet'!A1", "=$2!A1", "Range Text x"},
    {"=1!A1", "=1!A1", "Range Integer 7"},
    {"=$1!A1*2", "=$1!A1*2", "Real 14"},
    {"=A1E+5", "=A1E+5", "Error #FORM!"},
    {"=$B$2:C3", "=$B$2:C3", "Error #FORM!"},  // a range is absolute or relative as a whole
    {"=ZZZZ1", "=ZZZ1", "Range Empty"},        // only three letters count
    // parse errors
    {"=", "=", "Error #FORM!"},
    {"1+2", "=+2", "Error #FORM!"},
    {"=A1,B1", "=A1,B1", "Error #FORM!"},
    {"=(1+2", "=(1+2", "Error #FORM!"},
    {"=1+2)", "=1+2)", "Error #FORM!"},
    {"=1\"a\"", "=1\"a\"", "Error #FORM!"},
    {"=NOSUCH(1)", "=NOSUCH(1)", "Error #FUNC!"},
    {"=abs(1,2)", "=abs(1,2)", "Error #N/A"},
    {"=()", "=()", "Error #N/A"},
    {"=PI(1)", "=PI(1)", "Error #N/A"},
    {"=LOG(1,2,3)", "=LOG(1,2,3)", "Error #N/A"},
    {"=sum(a1:b2,1,2,3)", "=SUM(A1:B2,1,2,3)", "Real 19.5"},
    {"=FUNC[2149650437](1)", "=ABS(1)", "Real 1"},  // typed texts may name FUNC[id]
    // parentheses
    {"=(A2)", "=(A2)", "Integer 2"},
    {"=(A4)", "=(A4)", "Integer 0"},
    {"=(\"a\")", "=(\"a\")", "Error #FORM!"},
    {"=(A1:B2)", "=(A1:B2)", "Error #REF!"},
    {"=((1))", "=((1))", "Real 1"},
    // integer versus real
    {"=A2+A2", "=A2+A2", "Integer 4"},
    {"=A2*B1", "=A2*B1", "Integer 20"},
    {"=B1/A2", "=B1/A2", "Integer 5"},
    {"=A2/B1", "=A2/B1", "Integer 0"},
    {"=A2/(A2-A2)", "=A2/(A2-A2)", "Error #DIV/0!"},
    {"=A2*1", "=A2*1", "Real 2"},
    {"=A2^2", "=A2^2", "Real 4"},
    {"=A2%", "=A2%", "Real 0.02"},
    {"=1/0", "=1/0", "Real inf"},
    {"=A2/A4", "=A2/A4", "Real inf"},
    // text, empty and error operands
    {"=A3+1", "=A3+1", "Error #VALUE!"},
    {"=A7+1", "=A7+1", "Error #VALUE!"},
    {"=A3&1", "=A3&1", "Text abc1"},
    {"=A5+1", "=A5+1", "Error #VALUE!"},
    {"=A5&\"x\"", "=A5&\"x\"", "Text #DIV/0!x"},
    {"=A4+1", "=A4+1", "Real 1"},
    {"=A4&\"x\"", "=A4&\"x\"", "Text x"},
    {"=-A3", "=-A3", "Error #FORM!"},
    {"=-A4", "=-A4", "Error #FORM!"},
    {"=A1:B2+1", "=A1:B2+1", "Error #VALUE!"},
    {"=A1:B2&1", "=A1:B2&1", "Error #FORM!"},
    {"=#N/A+#DIV/0!", "=#N/A+#DIV/0!", "Error #N/A"},
    {"=1+#DIV/0!", "=1+#DIV/0!", "Error #DIV/0!"},
    {"=1/3&\"\"", "=1/3&\"\"", "Text 0.333333"},
    // logicals and comparisons
    {"=TRUE+TRUE", "=TRUE+TRUE", "Integer 2"},
    {"=TRUE*2.5", "=TRUE*2.5", "Real 2.5"},
    {"=-TRUE", "=-TRUE", "Integer -1"},
    {"=TRUE=1", "=TRUE=1", "Logical FALSE"},
    {"=TRUE<>1", "=TRUE<>1", "Logical FALSE"},
    {"=5=\"5\"", "=5=\"5\"", "Logical TRUE"},
    {"=A7=5", "=A7=5", "Logical TRUE"},
    {"=1<\"a\"", "=1<\"a\"", "Logical TRUE"},
    {"=\"abc\"=\"ABC\"", "=\"abc\"=\"ABC\"", "Logical TRUE"},
    {"=\"abc\"<\"ABC\"", "=\"abc\"<\"ABC\"", "Logical FALSE"},
    {"=\"abc\">=\"ABC\"", "=\"abc\">=\"ABC\"", "Logical TRUE"},
    {"=0=A4", "=0=A4", "Logical TRUE"},
    {"=A4=0", "=A4=0", "Logical FALSE"},
    {"=A4=A4", "=A4=A4", "Logical TRUE"},
    {"=A6=A6", "=A6=A6", "Error #FORM!"},
    {"=5>A6", "=5>A6", "Logical FALSE"},
    // dates keep their kind through arithmetic
    {"=A6+1", "=A6+1", "Date 43832"},
    {"=A6-A6", "=A6-A6", "TimeSpan 0"},
    {"=2*A6", "=2*A6", "Real 87662"},
};

TEST_F(FormulaEvaluationTest, TextToDisplayAndValue) {
  for (const Row& row : kRows) {
    Outcome outcome = Run(row.formula);
    EXPECT_EQ(outcome.display, row.display) << row.formula;
    EXPECT_EQ(outcome.value, row.value) << row.formula;
  }
}

// A negative base with a fractional exponent has no real result, so the power is NaN, and it is
// passed on with status NoError. The check needs isnan because NaN compares unequal even to
// itself.
TEST_F(FormulaEvaluationTest, PowerDomainErrorIsNaNNotAnError) {
  Ptr<CFormulaRep> formula;
  ASSERT_EQ(engine_->CompileFormula(u"=(-8)^(1/3)", kBase, formula, false), EErrorValue::NoError);
  FormulaValue result;
  ASSERT_EQ(EvaluateFormula(*formula, &context_, kBase, result), EErrorValue::NoError);
  EXPECT_TRUE(result.Is(FormulaValueType::Real));
  EXPECT_TRUE(std::isnan(result.realValue));
}

// Compiles each typed text, takes its stored form, compiles that as stored text, and compares the
// two formulas by stored text, display text and result.
TEST_F(FormulaEvaluationTest, StoredTextReadsBackToTheSameFormula) {
  // The literal 0.30000000000000004 needs all its 17 digits to come back as the same double, and
  // =2%+1 is rendered with its % at the end, so its grouping must survive that move.
  const char* formulas[] = {
      "=1+2",          "=(1+2)*3",
      "=-A1*$B$2",     "=SUM(A1:B2,'My Sheet'!C3)",
      "=\"a\"\"b\"&1", "=0.1234567891234",
      "=1E+300*3",     "=1+2%",
      "=PI()",         "=#N/A",
      "=TRUE<>FALSE",  "=A1>=B1",
      "=IF(A1,1,2)",   "=2^(-0.5)",
      "=$1!A$1:B$2",   "=0.30000000000000004",
      "=2%+1",         "=-2^2",
      "=-1+2",         "=50%*2",
      "=-A1*2%",       "=1%%",
  };
  for (const char* text : formulas) {
    Ptr<CFormulaRep> first;
    ASSERT_EQ(engine_->CompileFormula(U16(text), kBase, first, false), EErrorValue::NoError)
        << text;
    const std::u16string stored = first->GetText(kBase);
    Ptr<CFormulaRep> second;
    ASSERT_EQ(engine_->CompileFormula(stored, kBase, second, true), EErrorValue::NoError)
        << Ascii(stored);
    // Storing the reloaded formula must give the same text again, or a formula could drift with
    // repeated saving and loading.
    EXPECT_EQ(Ascii(second->GetText(kBase)), Ascii(stored)) << text;
    EXPECT_EQ(Ascii(second->GetFormulaText(kBase)), Ascii(first->GetFormulaText(kBase))) << text;
    FormulaValue a, b;
    const EErrorValue codeA = EvaluateFormula(*first, &context_, kBase, a);
    const EErrorValue codeB = EvaluateFormula(*second, &context_, kBase, b);
    EXPECT_EQ(DescribeStatus(codeA, a), DescribeStatus(codeB, b)) << text;
  }
}

// At six significant digits both numbers round to 0.123457, so the display texts are equal
// although the formulas differ. The stored texts keep the seventh digit; a formula rebuilt from
// its display text would lose it, and with it the difference between the results.
TEST_F(FormulaEvaluationTest, StoredFormKeepsEveryDigitWhileDisplayKeepsSix) {
  Ptr<CFormulaRep> a, b;
  engine_->CompileFormula(u"=0.1234567+0", kBase, a, false);
  engine_->CompileFormula(u"=0.1234568+0", kBase, b, false);
  EXPECT_EQ(Ascii(a->GetText(kBase)), "=0.1234567+0");
  EXPECT_EQ(Ascii(b->GetText(kBase)), "=0.1234568+0");
  EXPECT_EQ(Ascii(a->GetFormulaText(kBase)), "=0.123457+0");
  EXPECT_EQ(Ascii(b->GetFormulaText(kBase)), "=0.123457+0");
  FormulaValue va, vb;
  EvaluateFormula(*a, &context_, kBase, va);
  EvaluateFormula(*b, &context_, kBase, vb);
  EXPECT_NE(va.realValue, vb.realValue);
}

// A relative reference is stored as offsets from D5, column before row: A1 gives 0 - 3 = -3 and 0
// - 4 = -4. Parts marked $ hold zero-based positions, so $B$2:$C$3 becomes columns 1 to 2 and rows
// 1 to 2, and a sheet named in the text becomes $ and its index. Parentheses are stored as a
// function call of their own.
TEST_F(FormulaEvaluationTest, StoredFormsOfFunctionsAndReferences) {
  struct {
    const char* text;
    const char* stored;
  } rows[] = {
      {"=(1+2)*3", "=FUNC[2149650522](1+2)*3"},
      {"=PI()", "=FUNC[2149650435]()"},
      {"=-A1", "=-[0;-3,-4]"},
      {"=$B$2:$C$3", "=[0;$1:2,$1:2]"},
      {"='Sheet2'!E5", "=[$1;1,0]"},
      {"=$0!A1", "=[$0;-3,-4]"},
  };
  for (const auto& row : rows) {
    Ptr<CFormulaRep> formula;
    ASSERT_EQ(engine_->CompileFormula(U16(row.text), kBase, formula, false), EErrorValue::NoError);
    EXPECT_EQ(Ascii(formula->GetText(kBase)), row.stored) << row.text;
  }
}

// The formula is compiled once, at D5, then rendered and evaluated at D6 without compiling again.
// A1 is held as row offset -4, which from row index 5 gives index 1, the row of A2.
TEST_F(FormulaEvaluationTest, RelativeReferencesFollowTheFormulaCell) {
  Ptr<CFormulaRep> formula;
  engine_->CompileFormula(u"=A1+B1", kBase, formula, false);  // at D5: offsets -3/-2, -4
  const CellAddress below{0, 3, 5};                           // D6 reads A2 and B2
  EXPECT_EQ(Ascii(formula->GetFormulaText(below)), "=A2+B2");
  FormulaValue result;
  ASSERT_EQ(EvaluateFormula(*formula, &context_, below, result), EErrorValue::NoError);
  // The sum is Real and not Integer, because an empty operand is not integral and sends the
  // addition through doubles.
  EXPECT_EQ(Describe(result), "Real 2");  // Integer 2 + empty
}

// The referenced row works out as 0 - 4 = -4, where the store has no cell. Such a reference counts
// as empty, so the sum is 0 + 1 with status NoError, not #REF!.
TEST_F(FormulaEvaluationTest, ReferenceOutsideTheSheetsReadsAsNoCell) {
  Ptr<CFormulaRep> formula;
  engine_->CompileFormula(u"=A1+1", kBase, formula, false);
  FormulaValue result;
  // From a base on the first row the reference points above the sheet.
  ASSERT_EQ(EvaluateFormula(*formula, &context_, CellAddress{0, 3, 0}, result),
            EErrorValue::NoError);
  EXPECT_EQ(Describe(result), "Real 1");
}

}  // namespace
}  // namespace sheet::formula
