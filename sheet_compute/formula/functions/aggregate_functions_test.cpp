// The aggregate functions over plain values and references: result kinds of the numeric folds,
// empty folds, COUNT and COUNTA, the two-pass spread, AND and OR with their early decisions.
#include "formula/functions/aggregate_functions.h"

#include <gtest/gtest.h>

#include "sheet/function_test_support.h"

namespace sheet::formula::functions {
namespace {

using namespace testing;  // NOLINT: the table's literal helpers

class AggregateFunctionsTest : public ::testing::Test {
 protected:
  AggregateFunctionsTest() {
    // Column A: integers 1, 2, 3.
    for (int i = 0; i < 3; ++i) context_.SetInteger({0, 0, i}, i + 1);
    // Column B: integers 1, 3 and the number 2.
    context_.SetInteger({0, 1, 0}, 1);
    context_.SetNumber({0, 1, 1}, 2);
    context_.SetInteger({0, 1, 2}, 3);
    // Column C: integer 1, a date 43831, number 2.
    context_.SetInteger({0, 2, 0}, 1);
    context_.SetNumber({0, 2, 1}, 43831, 4);
    context_.SetNumber({0, 2, 2}, 2);
    // Column D: empty, text, empty.
    context_.SetText({0, 3, 1}, u"x");
    // Column E: number cells -5, -2, -9.
    context_.SetNumber({0, 4, 0}, -5);
    context_.SetNumber({0, 4, 1}, -2);
    context_.SetNumber({0, 4, 2}, -9);
    // Column G: a number, a text, nothing, an error.
    context_.SetNumber({0, 6, 0}, 4);
    context_.SetText({0, 6, 1}, u"t");
    context_.SetError({0, 6, 3}, EErrorValue::ErrorDivZero);
    // Column H: numbers 2, 4, 4, 4, 5, 5, 7, 9 with an empty cell and a text among them.
    const double spread[] = {2, 4, 4, 4, 5, 5, 7, 9};
    for (int i = 0; i < 8; ++i) context_.SetNumber({0, 7, i}, spread[i]);
    context_.SetText({0, 7, 9}, u"text");
    // Column I: TRUE, FALSE as texts, then a text that is neither.
    context_.SetText({0, 8, 0}, u"TRUE");
    context_.SetText({0, 8, 1}, u"FALSE");
    context_.SetText({0, 8, 2}, u"maybe");
    // Column J: integer 1, number 2 (number cells 1 and 2 for AVERAGE).
    context_.SetNumber({0, 9, 0}, 1);
    context_.SetNumber({0, 9, 1}, 2);
  }

  FakeFormulaContext context_;
};

TEST_F(AggregateFunctionsTest, Table) {
  const std::vector<CallRow> rows = {
      // SUM and its result kinds
      {"SUM", {Ref("A1:A3")}, "Integer 6"},
      {"SUM", {Ref("B1:B3")}, "Real 6"},
      {"SUM", {Ref("C1:C3")}, "Date 43834"},
      {"SUM", {Ref("D1:D3")}, "Integer 0"},
      {"SUM", {Ref("A1:A3"), R(0.5), I(4)}, "Real 10.5"},
      {"SUM", {T("5"), B(true), Nothing()}, "Integer 0"},  // texts, logical values skipped
      {"SUM", {I(INT64_MAX), I(1)}, "Integer -9223372036854775808"},  // integer folds wrap
      {"SUM", {}, "Error #FORM!"},
      {"SUMSQ", {Ref("A1:A3")}, "Integer 14"},
      {"SUMSQ", {R(1.5), I(2)}, "Real 6.25"},
      // AVERAGE: always a real quotient
      {"AVERAGE", {Ref("A1:A2")}, "Real 1.5"},
      {"AVERAGE", {Ref("J1:J2")}, "Real 1.5"},
      {"AVERAGE", {Ref("A1:A3")}, "Real 2"},
      {"AVERAGE", {Ref("D1:D3")}, "Error #DIV/0!"},
      // PRODUCT, MAX, MIN
      {"PRODUCT", {Ref("A1:A3")}, "Integer 6"},
      {"PRODUCT", {Ref("D1:D2")}, "Integer 0"},
      {"PRODUCT", {R(0.5), I(4)}, "Real 2"},
      {"PRODUCT", {}, "Error #FORM!"},
      {"MAX", {Ref("E1:E3")}, "Real -2"},
      {"MAX", {Ref("D1:D3")}, "Integer 0"},
      {"MAX", {Ref("A1:A3"), R(2.5)}, "Real 3"},
      {"MAX", {R(-1e300)}, "Real -1e+300"},
      {"MIN", {Ref("E1:E3")}, "Real -9"},
      {"MIN", {Ref("A1:A3")}, "Integer 1"},
      {"MIN", {Ref("A1:A3"), R(1.5)}, "Real 1"},
      {"MIN", {R(1e300)}, "Real 1e+300"},
      // COUNT, COUNTA
      {"COUNT", {Ref("G1:G4")}, "Real 1"},
      {"COUNTA", {Ref("G1:G4")}, "Real 3"},
      {"COUNT", {R(1), T("a"), B(true)}, "Real 1"},
      {"COUNTA", {R(1), T("a"), B(true)}, "Real 2"},
      {"COUNT", {Ref("D1:D3")}, "Real 0"},
      // the spread, two-pass
      {"STDEV", {Ref("H1:H10")}, "Real 2.138089935299395"},
      {"STDEVP", {Ref("H1:H8")}, "Real 2"},
      {"VAR", {Ref("H1:H8")}, "Real 4.571428571428571"},
      {"VARP", {Ref("H1:H8")}, "Real 4"},
      {"VAR", {R(5)}, "Error #DIV/0!"},
      {"VARP", {R(5)}, "Error #DIV/0!"},
      {"VAR", {R(1e9 + 4), R(1e9 + 7), R(1e9 + 13), R(1e9 + 16)}, "Real 30"},
      {"STDEV", {R(1e-100), R(3e-100)}, "Real 1.414213562373095e-100"},
      {"VARP", {R(0.1), R(0.1), R(0.1)}, "Real 0"},
      {"VAR", {I(2), I(4)}, "Real 2"},
      // AND
      {"AND", {B(true), B(false)}, "Logical FALSE"},
      {"AND", {R(1), R(0)}, "Logical FALSE"},
      {"AND", {I(2)}, "Logical TRUE"},
      {"AND", {Ref("I1:I3")}, "Logical FALSE"},  // decided at I2, I3 unread
      {"AND", {T("maybe")}, "Logical TRUE"},     // counted, its walk fails, result after it
      {"AND", {Ref("D1")}, "Logical TRUE"},      // a stored cell without a value
      {"AND", {Nothing()}, "Logical FALSE"},
      {"AND", {B(false), B(true)}, "Logical FALSE"},
      {"AND", {Ref("$5!A1")}, "Error #VALUE!"},
      // OR
      {"OR", {B(false), B(true)}, "Logical TRUE"},
      {"OR", {R(1)}, "Error #VALUE!"},
      {"OR", {T("TRUE")}, "Logical TRUE"},
      {"OR", {T("true")}, "Logical FALSE"},  // counted; only its walk fails,
      {"OR", {B(false)}, "Logical FALSE"},
      {"OR", {Ref("I2:I3"), B(true)}, "Logical TRUE"},
  };
  for (const CallRow& row : rows) {
    EXPECT_EQ(CallFunction(context_, row.name, row.args).value, row.expected)
        << ::testing::PrintToString(row);
  }
}

TEST_F(AggregateFunctionsTest, AndStopsReadingAtTheDecidingCell) {
  context_.cellReads = 0;
  EXPECT_EQ(CallFunction(context_, "AND", {Ref("I1:I3")}).value, "Logical FALSE");
  EXPECT_EQ(context_.cellReads, 2);
}

TEST_F(AggregateFunctionsTest, ALargeRangeIsWalkedWithinOneCall) {
  for (int row = 0; row < 100000; ++row) context_.SetInteger({1, 0, row}, 1);
  const CallOutcome outcome = CallFunction(context_, "SUM", {Ref("Sheet2!A1:A100000")});
  EXPECT_EQ(outcome.value, "Integer 100000");
  EXPECT_EQ(outcome.calls, 1);
}

TEST_F(AggregateFunctionsTest, OnlyFoldsOfOneRangesValuesAskTheContext) {
  struct Row {
    const char* name;
    std::vector<Arg> args;
    bool asks;
  };
  const std::vector<Row> rows = {
      {"SUM", {Ref("A1:A3")}, true},
      {"AVERAGE", {Ref("B1:B3")}, true},
      {"MAX", {Ref("Sheet2!A1:A3")}, true},
      {"COUNT", {Ref("G1:G4")}, true},
      {"STDEV", {Ref("H1:H10")}, true},
      {"SUM", {Ref("A1:A3"), I(1)}, false},
      {"SUM", {Ref("A1:A3"), Ref("B1:B3")}, false},
      {"SUM", {R(2.5)}, false},
      {"AND", {Ref("I1:I3")}, false},
      {"OR", {Ref("I1:I3")}, false},
  };
  for (const Row& row : rows) {
    context_.foldedFunctions.clear();
    CallFunction(context_, row.name, row.args);
    ASSERT_EQ(context_.foldedFunctions.size(), row.asks ? 1u : 0u) << row.name;
    if (row.asks) {
      EXPECT_EQ(context_.foldedFunctions[0], static_cast<int32_t>(IdOf(row.name))) << row.name;
    }
  }
  // A kept answer is the call's answer: the range is not read.
  context_.foldAnswer = {EErrorValue::NoError, FormulaValue::MakeReal(-1.5)};
  context_.cellReads = 0;
  EXPECT_EQ(CallFunction(context_, "SUM", {Ref("A1:A3")}).value, "Real -1.5");
  EXPECT_EQ(context_.cellReads, 0);
  context_.foldAnswer = {EErrorValue::ErrorDivZero, FormulaValue()};
  EXPECT_EQ(CallFunction(context_, "AVERAGE", {Ref("D1:D3")}).code, EErrorValue::ErrorDivZero);
}

TEST_F(AggregateFunctionsTest, StateDoesNotLeakBetweenCalls) {
  Ptr<IFunctionPlugin> sum = CreateFunctionPlugin(IdOf("SUM"));
  ArgumentList args{FormulaValue::MakeReal(2.5)};
  FormulaValue result;
  ASSERT_EQ(sum->Evaluate(&context_, kFormulaCell, result, args), EErrorValue::NoError);
  // A second call on the same object without a ResetState in between starts afresh.
  ArgumentList integers{FormulaValue::MakeInteger(1)};
  ASSERT_EQ(sum->Evaluate(&context_, kFormulaCell, result, integers), EErrorValue::NoError);
  EXPECT_EQ(Describe(result), "Integer 1");
  EXPECT_TRUE(sum->IsAggregate());
}

}  // namespace
}  // namespace sheet::formula::functions
