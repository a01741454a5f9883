// The shared argument steps of the function families, the aggregate walk, PARENTHESIS and the
// value cell.
#include "formula/function_families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formula/function_plugins.h"
#include "formula/value_cell.h"
#include "sheet/fake_formula_context.h"
#include "sheet/formula_test_support.h"

namespace sheet::formula {
namespace {

using testing::Ascii;
using testing::Describe;
using testing::DescribeStatus;
using testing::FakeFormulaContext;
using V = FormulaValue;

// The formula cell used by Ref and Call. Relative references are measured from it, so A1 lies
// three columns to its left.
constexpr CellAddress kCell{0, 3, 0};  // D1

// Gives each test a fresh sheet with an integer in A1, a real in A2, text in A3, nothing in A4 and
// a date in A5. The expected strings below rest on these contents, so a change here touches many
// rows.
class FunctionFamiliesTest : public ::testing::Test {
 protected:
  FunctionFamiliesTest() {
    context_.SetInteger({0, 0, 0}, 7);        // A1
    context_.SetNumber({0, 0, 1}, 2.5);       // A2
    context_.SetText({0, 0, 2}, u"txt");      // A3
    context_.SetNumber({0, 0, 4}, 40000, 4);  // A5, a date (A4 empty)
  }
  // Builds a reference argument the way the evaluator hands it over: parsed from D1 and carrying
  // its context. CValueCell is given nothing but the value, so it needs that context to reach the
  // referenced cell.
  V Ref(const char16_t* text) {
    V v = V::FromRangeSet(context_.ParseRangeSet(text, kCell, false));
    v.SetReferenceContext(&context_, kCell);
    return v;
  }
  // Runs a single Evaluate step and renders status and result as one string, such as "Real 3.5" or
  // "Error #REF!". It does not call ResetState, so what a plug-in has gathered stays readable
  // afterwards, and the test must drop it before the next call.
  std::string Call(IFunctionPlugin& plugin, std::vector<V> args) {
    ArgumentList list(args.begin(), args.end());
    V result;
    const EErrorValue code = plugin.Evaluate(&context_, kCell, result, list);
    return DescribeStatus(code, result);
  }
  FakeFormulaContext context_;
};

// Records which form of the single-number hook was called.
class CProbeSingleNumber final : public CSingleNumberFunctionPlugin {
 public:
  CProbeSingleNumber() : CSingleNumberFunctionPlugin(0x80211005u) {}
  EErrorValue EvaluateInteger(V& result, int64_t value) override {
    result = V::MakeText(u"I" + AsciiToU16(std::to_string(value)));
    return EErrorValue::NoError;
  }
  EErrorValue EvaluateReal(V& result, double value) override {
    result = V::MakeText(u"R" + FormatExactNumber(value));
    return EErrorValue::NoError;
  }
};

// An empty cell counts as the integer 0 and takes the integer hook. Arguments after the first are
// ignored, and a reference to several cells gives #REF! where the other refusals give #FORM!.
TEST_F(FunctionFamiliesTest, SingleNumberArguments) {
  auto plugin = MakeRef<CProbeSingleNumber>();
  struct {
    std::vector<V> args;
    const char* expected;
  } rows[] = {
      {{V::MakeReal(1.5)}, "Text R1.5"},
      {{V::MakeReal(40000, FormulaValueType::Date)}, "Text R40000"},  // computed dates pass
      {{V::MakeInteger(3), V::MakeText(u"ignored")}, "Text I3"},
      {{Ref(u"A1")}, "Text I7"},
      {{Ref(u"A2")}, "Text R2.5"},
      {{Ref(u"A4")}, "Text I0"},
      {{Ref(u"A3")}, "Error #FORM!"},
      {{Ref(u"A5")}, "Error #FORM!"},  // a referenced date is refused
      {{Ref(u"A1:A2")}, "Error #REF!"},
      {{V::MakeText(u"1")}, "Error #FORM!"},
      {{V::MakeLogical(true)}, "Error #FORM!"},
      {{V::MakeError(EErrorValue::ErrorNA)}, "Error #FORM!"},
      {{}, "Error #FORM!"},
  };
  for (auto& row : rows) EXPECT_EQ(Call(*plugin, row.args), row.expected);
}

class CProbeTwoNumber final : public CTwoNumberFunctionPlugin {
 public:
  CProbeTwoNumber() : CTwoNumberFunctionPlugin(0x8021101Cu) {}
  EErrorValue Compute(V& result, double x, double y) override {
    result = V::MakeReal(x / y);
    return EErrorValue::NoError;
  }
};

// Compute works in doubles; the result becomes an integer when both inputs are integers. 7 / -2 is
// -3.5 and comes out as -3, so it is cut toward zero and not rounded down to -4. A text or empty
// cell gives #VALUE!, while a text literal gives #FORM!.
TEST_F(FunctionFamiliesTest, TwoNumberArgumentsAndTheIntegerResult) {
  auto plugin = MakeRef<CProbeTwoNumber>();
  struct {
    std::vector<V> args;
    const char* expected;
  } rows[] = {
      {{V::MakeReal(7), V::MakeReal(2)}, "Real 3.5"},
      {{V::MakeInteger(7), V::MakeInteger(2)}, "Integer 3"},  // both integers: truncated
      {{Ref(u"A1"), V::MakeInteger(-2)}, "Integer -3"},
      {{Ref(u"A1"), Ref(u"A2")}, "Real 2.8"},
      {{V::MakeReal(1), Ref(u"A3")}, "Error #VALUE!"},
      {{V::MakeReal(1), Ref(u"A4")}, "Error #VALUE!"},
      {{V::MakeText(u"1"), Ref(u"A3")}, "Error #FORM!"},  // the first failure wins
      {{Ref(u"A1:A2"), V::MakeReal(1)}, "Error #REF!"},
      {{V::MakeReal(1)}, "Error #FORM!"},
  };
  for (auto& row : rows) EXPECT_EQ(Call(*plugin, row.args), row.expected);
}

class CProbeSingleString final : public CSingleStringFunctionPlugin {
 public:
  CProbeSingleString() : CSingleStringFunctionPlugin(0x80211026u) {}
  // The sign shows the present flag: an empty cell arrives as empty text with present false, which
  // leaves just the minus.
  EErrorValue Compute(V& result, const std::u16string& text, bool present) override {
    result = V::MakeText((present ? u"+" : u"-") + text);
    return EErrorValue::NoError;
  }
};

// Integers and reals read from cells are converted to text, 7 and 2.5 here, but a date cell is
// refused.
TEST_F(FunctionFamiliesTest, SingleStringArguments) {
  auto plugin = MakeRef<CProbeSingleString>();
  struct {
    std::vector<V> args;
    const char* expected;
  } rows[] = {
      {{V::MakeText(u"ab")}, "Text +ab"},
      {{Ref(u"A3")}, "Text +txt"},
      {{Ref(u"A1")}, "Text +7"},
      {{Ref(u"A2")}, "Text +2.5"},
      {{Ref(u"A4")}, "Text -"},
      {{Ref(u"A5")}, "Error #FORM!"},
      {{V::MakeReal(5)}, "Error #FORM!"},  // a number is text only when it comes from a cell
      {{}, "Error #FORM!"},
  };
  for (auto& row : rows) EXPECT_EQ(Call(*plugin, row.args), row.expected);
}

// Adds numbers; stops at a text cell "STOP"; fails on the text "FAIL"; counts what it sees.
class CProbeAggregate final : public CSingleRangeIteratorFunctionPlugin {
 public:
  CProbeAggregate() : CSingleRangeIteratorFunctionPlugin(0x80211036u) {}
  EErrorValue Accumulate(IFormulaCell& cell) override {
    // Counted before the tests below, so the cell that stops or fails the walk is included.
    ++seen;
    const int32_t kind = cell.GetValueType();
    if (kind == 1 && cell.GetText() == u"STOP") return EErrorValue::NoError;
    if (kind == 1 && cell.GetText() == u"FAIL") return EErrorValue::ErrorNum;
    if (kind == 2) sum += static_cast<double>(cell.GetInteger());
    if (kind == 3) sum += cell.GetNumber();
    // Asks the walk for the next cell; the other codes returned above end the current argument.
    return EErrorValue::InProgress;
  }
  EErrorValue GetAggregateResult(V& result) override {
    result = V::MakeReal(sum);
    return EErrorValue::NoError;
  }
  // Clears the base class state as well as the probe's own. Without the two assignments, sum and
  // seen would carry over into the next call on this object.
  void ResetState() override {
    CSingleRangeIteratorFunctionPlugin::ResetState();
    sum = 0;
    seen = 0;
  }
  double sum = 0;
  int seen = 0;
};

TEST_F(FunctionFamiliesTest, AggregateWalk) {
  auto plugin = MakeRef<CProbeAggregate>();
  EXPECT_TRUE(plugin->IsAggregate());
  EXPECT_EQ(Call(*plugin, {}), "Error #FORM!");
  plugin->ResetState();
  // Each argument is walked on its own, plus plain values.
  EXPECT_EQ(Call(*plugin, {Ref(u"A1:A2"), Ref(u"A1:B2"), V::MakeInteger(100)}), "Real 119");
  // Two cells of A1:A2, four of A1:B2 and the plain value. The empty B1 and B2 are visited too,
  // and A1 and A2 are added twice: 9.5 + 9.5 + 100 = 119.
  EXPECT_EQ(plugin->seen, 7);
  plugin->ResetState();
  // Within one range set, overlapping references give every cell once (A1:A2 and A1:B2).
  V both = V::FromRangeSet(context_.ParseRangeSet(u"[0;-3,0:1][0;-3:-2,0:1]", kCell, true));
  EXPECT_EQ(Call(*plugin, {both}), "Real 9.5");
  // Four distinct cells, where two separate arguments would have given 2 + 4 = 6.
  EXPECT_EQ(plugin->seen, 4);
  plugin->ResetState();

  // Set only now, because the walks above need B1 to be empty.
  context_.SetText({0, 1, 0}, u"STOP");  // B1
  context_.SetText({0, 2, 0}, u"FAIL");  // C1
  // NoError decides the argument: the rest of its cells are not read.
  EXPECT_EQ(Call(*plugin, {Ref(u"B1:B3"), V::MakeReal(1)}), "Real 1");
  // One for STOP in B1 and one for the plain value; B2 and B3 are not reached.
  EXPECT_EQ(plugin->seen, 2);
  plugin->ResetState();
  // An error ends only the walk of its own argument.
  EXPECT_EQ(Call(*plugin, {Ref(u"C1:C2"), Ref(u"A1")}), "Real 7");
  plugin->ResetState();
  // References outside the sheets have no cell objects and are skipped.
  EXPECT_EQ(Call(*plugin, {Ref(u"$A$1:$A$2"),
                           V::FromRangeSet(context_.ParseRangeSet(u"$5!$A$1", kCell, false))}),
            "Real 9.5");
}

// A value keeps its kind, except that a computed date becomes a plain real. Text is accepted from
// a cell and refused as a literal; with dates it is the other way round.
TEST_F(FunctionFamiliesTest, Parenthesis) {
  auto owned = MakeRef<CParenthesisFunctionPlugin>();
  CParenthesisFunctionPlugin& plugin = *owned;
  EXPECT_EQ(Call(plugin, {V::MakeReal(3)}), "Real 3");
  EXPECT_EQ(Call(plugin, {V::MakeReal(3, FormulaValueType::Date)}), "Real 3");
  EXPECT_EQ(Call(plugin, {V::MakeInteger(3)}), "Integer 3");
  EXPECT_EQ(Call(plugin, {V::MakeLogical(true)}), "Logical TRUE");
  EXPECT_EQ(Call(plugin, {Ref(u"A3")}), "Text txt");
  EXPECT_EQ(Call(plugin, {Ref(u"A4")}), "Integer 0");
  EXPECT_EQ(Call(plugin, {Ref(u"A5")}), "Error #FORM!");
  EXPECT_EQ(Call(plugin, {V::MakeText(u"a")}), "Error #FORM!");
  EXPECT_EQ(Call(plugin, {V::MakeError(EErrorValue::ErrorNA)}), "Error #FORM!");
  EXPECT_EQ(Ascii(plugin.GetDisplayName()), "");
  EXPECT_EQ(Ascii(plugin.GetName()), "PARENTHESIS");
}

TEST_F(FunctionFamiliesTest, SharedArgumentRoutines) {
  context_.SetFormulaNumber({0, 0, 6}, u"=1+1", 2);  // A7
  // A reference to several cells yields its first cell, here A2.
  EXPECT_EQ(Describe(ReadCellAsValue(&context_, kCell, Ref(u"A2:A3"))), "Real 2.5");
  // A formula cell gives its computed value, not its formula text.
  EXPECT_EQ(Describe(ReadCellAsValue(&context_, kCell, Ref(u"A7"))), "Real 2");
  EXPECT_EQ(Describe(ReadCellAsValue(&context_, kCell, V::MakeInteger(4))), "Integer 4");
  // A reference above the first row has no cell object.
  EXPECT_EQ(Describe(ReadCellAsValue(&context_, {0, 0, 0}, Ref(u"A1"))), "Logical FALSE");
  EXPECT_EQ(Ascii(GetTextArgument(&context_, kCell, Ref(u"A1"))), "7");
  // The marker reads as empty text and does not raise an error.
  EXPECT_EQ(Ascii(GetTextArgument(&context_, kCell, V::MakeArgumentMarker())), "");
  EXPECT_TRUE(TextEquals(u"Ab", u"Ab"));
  EXPECT_FALSE(TextEquals(u"Ab", u"AB"));
}

// The kinds are those that plug-ins read from sheet cells: 1 text, 2 integer, 3 real, and 0 for
// the remaining values here. A logical reports kind 1 with TRUE or FALSE as its text, yet IsText
// is false for it. Empty text is false without having a value, and a zero date has a value without
// being false.
TEST_F(FunctionFamiliesTest, ValueCellReportsItsValue) {
  struct {
    V value;
    int32_t kind;
    const char* text;
    bool hasValue, isText, isFalse;
  } rows[] = {
      {V::MakeLogical(true), 1, "TRUE", true, false, false},
      {V::MakeLogical(false), 1, "FALSE", true, false, true},
      {V::MakeText(u""), 1, "", false, false, true},
      {V::MakeText(u"x"), 1, "x", false, true, false},
      {V::MakeInteger(0), 2, "", true, false, true},
      {V::MakeReal(0.0), 3, "", true, false, true},
      {V::MakeReal(0.0, FormulaValueType::Date), 0, "", true, false, false},
      {V::MakeEmpty(), 0, "", false, false, false},
      {V::MakeError(EErrorValue::ErrorNA), 0, "", false, false, false},
  };
  for (auto& row : rows) {
    auto cell = MakeRef<CValueCell>(row.value);
    EXPECT_EQ(cell->GetValueType(), row.kind) << Describe(row.value);
    EXPECT_EQ(Ascii(cell->GetText()), row.text) << Describe(row.value);
    EXPECT_EQ(cell->HasValue(), row.hasValue) << Describe(row.value);
    EXPECT_EQ(cell->IsText(), row.isText) << Describe(row.value);
    EXPECT_EQ(cell->IsFalse(), row.isFalse) << Describe(row.value);
    EXPECT_FALSE(cell->HasFormula());
  }
  auto error = MakeRef<CValueCell>(V::MakeError(EErrorValue::ErrorNA));
  EXPECT_TRUE(error->IsError());
  EXPECT_EQ(error->GetErrorCode(), EErrorValue::ErrorNA);
  // A single-cell reference takes the kind of its cell.
  EXPECT_EQ(MakeRef<CValueCell>(Ref(u"A1"))->GetValueType(), 2);
  // Several cells offer no single kind to take, so the kind is 0.
  EXPECT_EQ(MakeRef<CValueCell>(Ref(u"A1:A2"))->GetValueType(), 0);
}

}  // namespace
}  // namespace sheet::formula
