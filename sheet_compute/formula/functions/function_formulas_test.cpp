// Functions inside whole formulas: the evaluator hands them their arguments with the reference
// context, continues COUNTIF and SUMIF until they finish, and combines their results.
#include <gtest/gtest.h>

#include "formula/calculation_engine.h"
#include "formula/functions/math_functions.h"
#include "sheet/fake_formula_context.h"
#include "sheet/formula_test_support.h"

namespace sheet::formula::functions {
namespace {

using formula::testing::Ascii;
using formula::testing::DescribeStatus;
using formula::testing::FakeFormulaContext;
using formula::testing::U16;

// The address is sheet, column, row, counted from zero, so 5 is column F and 10 is row 11. It lies
// outside the cells that the formulas below refer to, so no formula refers to its own cell.
constexpr CellAddress kBase{0, 5, 10};  // Sheet1!F11

class FunctionFormulasTest : public ::testing::Test {
 protected:
  FunctionFormulasTest() {
    engine_->Update(&context_);
    // The loop index is the row, the third part of the address; column 0 is A.
    for (int i = 0; i < 3; ++i) context_.SetInteger({0, 0, i}, i + 1);  // A1:A3 = 1, 2, 3
    context_.SetNumber({0, 1, 0}, 2.5);                                 // B1
    context_.SetText({0, 1, 1}, u"Hello");                              // B2
    // Serial 43831 is 1 January 2020, which is why YEAR(B3) expects 2020 and DATE(2020,1,1)
    // expects 43831.
    context_.SetNumber({0, 1, 2}, 43831, 4);                            // B3, a date
    context_.SetFormulaNumber({0, 1, 3}, u"=1+2", 3);                   // B4
  }

  // Compiles and evaluates against the same base cell. A text that gives no formula returns a
  // fixed string, so its row fails by comparison and the null pointer is never dereferenced.
  std::string Run(std::string_view text) {
    Ptr<CFormulaRep> formula;
    engine_->CompileFormula(U16(text), kBase, formula, false);
    if (!formula) return "no formula";
    FormulaValue result;
    const EErrorValue code = EvaluateFormula(*formula, &context_, kBase, result);
    return DescribeStatus(code, result);
  }

  // Declared before the engine, which receives its address: members are destroyed in reverse
  // order, so engine_ lets go first.
  FakeFormulaContext context_;
  Ptr<CCalculationEngine> engine_ = MakeRef<CCalculationEngine>();
};

TEST_F(FunctionFormulasTest, Table) {
  struct Row {
    const char* formula;
    const char* value;
  };
  // The expected text pins the kind as well as the value: MOD over two INT results stays Integer,
  // while MOD(7,2) is Real.
  const Row rows[] = {
      {"=SUM(A1:A3)", "Integer 6"},
      {"=SUM(A1:A3)*2+ABS(-1)", "Real 13"},
      {"=MOD(INT(7),INT(2))", "Integer 1"},
      {"=MOD(7,2)", "Real 1"},
      {"=ROUND(B1,0)", "Real 3"},
      {"=ROUNDUP(2,0)", "Real 2"},
      {"=IF(A2>1,SUM(A1:A3),0)", "Integer 6"},
      {"=COUNTIF(A1:A3,\">=2\")", "Real 2"},
      {"=SUMIF(A1:A3,\">1\")+1", "Real 6"},
      {"=LEN(B2)&\"!\"", "Text 5!"},
      {"=UPPER(LEFT(B2,2))", "Text HE"},
      // The one-text family reads the first cell of a reference to several cells.
      {"=LEN(B2:C3)", "Real 5"},
      {"=UPPER(B2:B3)", "Text HELLO"},
      {"=LEN(A1:B2)", "Real 1"},
      {"=TRIM(C1:C2)", "Text "},
      {"=CONCATENATE(B2,\" \",A1,B4)", "Text Hello 13"},
      {"=YEAR(B3)", "Real 2020"},
      {"=DATE(2020,1,1)", "Date 43831"},
      {"=VALUE(\"1 1/2\")", "Real 1.5"},
      {"=AVERAGE(A1:A2)", "Real 1.5"},
      {"=ISNUMBER(A1)", "Logical TRUE"},
      {"=COLUMNS(A1:C5)*ROWS(A1:C5)", "Real 15"},
      {"=AND(A1:A3)", "Logical TRUE"},
      {"=NOT(ISBLANK(A1))", "Logical TRUE"},
      {"=PI()", "Real 3.141592653589793"},
  };
  for (const Row& row : rows) EXPECT_EQ(Run(row.formula), row.value) << row.formula;
}

TEST_F(FunctionFormulasTest, RandInAFormula) {
  // The generator state outlives a test, so it is set back to 1 first. The next step gives 214013
  // + 2531011 = 2745024, and shifted right by 16 bits that is 41.
  ResetRandomGenerator();
  EXPECT_EQ(Run("=RAND()*32767"), "Real 41");
}

}  // namespace
}  // namespace sheet::formula::functions
