// The stepped evaluator (InProgress re-calls, parking, ending mid-call), the range walk and the
// renderer's failure paths.
#include "formula/formula_rep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formula/calculation_engine.h"
#include "formula/formula_error.h"
#include "sheet/fake_formula_context.h"
#include "sheet/formula_test_support.h"

namespace sheet::formula {
namespace {

using testing::Ascii;
using testing::Describe;
using testing::FakeFormulaContext;

// A function outside the table that needs three calls per evaluation and records them.
class CStepperPlugin final : public CReferenceCountImpl<IFunctionPlugin> {
 public:
  static constexpr CAFId kId = 0x80212001u;
  CAFId GetId() override { return kId; }
  std::u16string_view GetName() override { return u"STEPPER"; }
  std::u16string_view GetDisplayName() override { return u"STEPPER"; }
  // With -1 in all three counts, the tests can compile calls with one argument as well as with
  // two.
  int32_t GetArgumentCount() override { return -1; }
  int32_t GetMinArguments() override { return -1; }
  int32_t GetMaxArguments() override { return -1; }
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList& arguments) override {
    ++calls;
    // The addresses are kept only to be compared with each other, not to be read through later.
    seenArguments.push_back(&arguments);
    argumentCount = arguments.size();
    // Calls one and two answer InProgress and the third gives the result. The counter is not set
    // back here: without ResetState the next evaluation would finish on its first call.
    if (++progress < 3) return EErrorValue::InProgress;
    // The value shows how many arguments arrived: two give 200.
    result = FormulaValue::MakeInteger(static_cast<int64_t>(arguments.size()) * 100);
    return EErrorValue::NoError;
  }
  // Only progress starts again; calls keeps counting over the plug-in's whole life.
  void ResetState() override {
    progress = 0;
    ++resets;
  }
  std::u16string_view GetArgumentHint() override { return u""; }
  int32_t GetCategory() override { return 3; }
  bool IsAggregate() override { return false; }

  int calls = 0, progress = 0, resets = 0;
  size_t argumentCount = 0;
  std::vector<const ArgumentList*> seenArguments;
};

// GoogleTest builds a new fixture for each test, so the stepper's counters start at zero every
// time.
class FormulaRepTest : public ::testing::Test {
 protected:
  FormulaRepTest() {
    // Parsing without a context of its own reads references through the engine's, so this is set
    // before a test compiles anything.
    engine_->Update(&context_);
    engine_->RegisterFunction(stepper_, true);
    context_.SetInteger({0, 0, 0}, 4);  // A1
  }

  Ptr<CFormulaRep> Compile(const char16_t* text) {
    Ptr<CFormulaRep> formula;
    // EXPECT is used because ASSERT returns without a value and so does not fit a function that
    // returns one.
    EXPECT_EQ(engine_->CompileFormula(text, kBase, formula, false), EErrorValue::NoError);
    return formula;
  }

  // Sheet 0, column 2, row 2, counted from zero: cell C3. The offsets in the stored texts below
  // are taken from here.
  static constexpr CellAddress kBase{0, 2, 2};
  // Declared before the engine, which is given its address: members are destroyed in reverse
  // order, so the context goes last.
  FakeFormulaContext context_;
  Ptr<CCalculationEngine> engine_ = MakeRef<CCalculationEngine>();
  Ptr<CStepperPlugin> stepper_ = MakeRef<CStepperPlugin>();
};

TEST_F(FormulaRepTest, StepsOneTokenAtATime) {
  Ptr<CFormulaRep> formula = Compile(u"=1+2");
  // In postfix order these are 1, 2 and +.
  ASSERT_EQ(formula->Tokens().size(), 3u);
  formula->BeginEvaluation();
  int steps = 0;
  do {
    EXPECT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::NoError);
    ++steps;
    EXPECT_EQ(formula->HasResult(), steps != 2);  // after 1: one value; after 2: two; after +: one
  } while (formula->NextToken());
  EXPECT_EQ(steps, 3);
  // The addition answers a Real although both operands are written as integers.
  EXPECT_EQ(Describe(formula->GetResult()), "Real 3");
  formula->EndEvaluation();
  EXPECT_FALSE(formula->HasResult());
  EXPECT_EQ(Describe(formula->GetResult()), "Empty");
}

TEST_F(FormulaRepTest, InProgressCallsAreRepeatedWithTheSameArguments) {
  Ptr<CFormulaRep> formula = Compile(u"=STEPPER(A1,2)+1");
  formula->BeginEvaluation();
  // marker, A1, separator, 2, then the call.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::NoError);
    ASSERT_TRUE(formula->NextToken());
  }
  EXPECT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::InProgress);
  EXPECT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::InProgress);
  EXPECT_FALSE(formula->HasResult());  // the stack holds nothing until the result comes
  EXPECT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::NoError);
  EXPECT_EQ(stepper_->calls, 3);
  EXPECT_EQ(stepper_->argumentCount, 2u);
  // The first and third call get the same list object: the arguments are gathered once and held
  // while the call is in progress.
  EXPECT_EQ(stepper_->seenArguments[0], stepper_->seenArguments[2]);
  // Checked before EndEvaluation, so this reset comes from the call finishing, not from the
  // evaluation being ended.
  EXPECT_EQ(stepper_->resets, 1);
  // NextToken runs first to leave the finished call; stepping before it would start the call
  // again. What remains is the operand 1 and the +.
  while (formula->NextToken())
    ASSERT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::NoError);
  // Two arguments give 200, and the formula adds 1.
  EXPECT_EQ(Describe(formula->GetResult()), "Real 201");
  formula->EndEvaluation();
}

TEST_F(FormulaRepTest, ArgumentsReachThePluginWithTheirReferenceContext) {
  class CProbe final : public CReferenceCountImpl<IFunctionPlugin> {
   public:
    CAFId GetId() override { return 0x80212002u; }
    std::u16string_view GetName() override { return u"PROBE"; }
    std::u16string_view GetDisplayName() override { return u"PROBE"; }
    int32_t GetArgumentCount() override { return -1; }
    int32_t GetMinArguments() override { return -1; }
    int32_t GetMaxArguments() override { return -1; }
    EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                         ArgumentList& arguments) override {
      std::string seen;
      for (const FormulaValue& a : arguments) {
        // The number is added only when the value converts: A1 holds 4 and gives "=4;", while the
        // text "t" gives just ";".
        double d = 0;
        seen += Describe(a) + (a.ToDouble(d) ? fmt::format("={};", d) : std::string(";"));
      }
      result = FormulaValue::MakeText(testing::U16(seen));
      return EErrorValue::NoError;
    }
    void ResetState() override {}
    std::u16string_view GetArgumentHint() override { return u""; }
    int32_t GetCategory() override { return 3; }
    bool IsAggregate() override { return false; }
  };
  engine_->RegisterFunction(MakeRef<CProbe>(), true);
  // Five argument places, one of them empty, make four entries. The inner PROBE() sees no
  // arguments and so returns a text without characters, which is the last entry.
  Ptr<CFormulaRep> formula = Compile(u"=PROBE(A1,,\"t\",1+1,PROBE())");
  FormulaValue result;
  ASSERT_EQ(EvaluateFormula(*formula, &context_, kBase, result), EErrorValue::NoError);
  // Empty arguments leave no value; the reference converts through its context.
  EXPECT_EQ(Describe(result), "Text Range=4;Text t;Real 2=2;Text ;");
}

TEST_F(FormulaRepTest, EndingInTheMiddleOfACallResetsThePlugin) {
  Ptr<CFormulaRep> formula = Compile(u"=STEPPER(1)");
  formula->BeginEvaluation();
  // The tokens are the marker, the 1 and the call, so the third step is the first to reach the
  // plug-in.
  ASSERT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::NoError);
  ASSERT_TRUE(formula->NextToken());
  ASSERT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::NoError);
  ASSERT_TRUE(formula->NextToken());
  ASSERT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::InProgress);
  // Taken while the call is in progress, so it includes the call state's reference. Comparing with
  // this count spares the test from knowing how many others hold the plug-in.
  const int32_t held = stepper_->GetRefCount();
  formula->EndEvaluation();
  EXPECT_EQ(stepper_->resets, 1);
  EXPECT_EQ(stepper_->progress, 0);
  EXPECT_EQ(stepper_->GetRefCount(), held - 1);  // the call state's reference is gone

  // A new evaluation starts from the first token.
  FormulaValue result;
  ASSERT_EQ(EvaluateFormula(*formula, &context_, kBase, result), EErrorValue::NoError);
  // One argument gives 100, and with no operator after the call it stays an Integer.
  EXPECT_EQ(Describe(result), "Integer 100");
}

TEST_F(FormulaRepTest, ParkedEvaluationResumesWhereItStopped) {
  Ptr<CFormulaRep> formula = Compile(u"=STEPPER(1)*2");
  formula->BeginEvaluation();
  formula->EvaluateStep(&context_, kBase);
  formula->NextToken();
  formula->EvaluateStep(&context_, kBase);
  formula->NextToken();
  ASSERT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::InProgress);
  formula->BeginEvaluation();  // parked: nothing changes
  // A restart would have stepped the marker and answered NoError; a second InProgress shows that
  // the position and the plug-in's progress were both kept.
  ASSERT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::InProgress);
  ASSERT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::NoError);
  while (formula->NextToken()) formula->EvaluateStep(&context_, kBase);
  EXPECT_EQ(Describe(formula->GetResult()), "Real 200");
  // One call came before the second BeginEvaluation and two after it.
  EXPECT_EQ(stepper_->calls, 3);
  formula->EndEvaluation();
}

TEST_F(FormulaRepTest, EmptyListAndUnbalancedLists) {
  Ptr<CFormulaRep> empty = MakeRef<CFormulaRep>(*engine_);
  empty->BeginEvaluation();
  // With no tokens, position 0 is already the end of the list, which counts as done, not as an
  // error.
  EXPECT_EQ(empty->EvaluateStep(&context_, kBase), EErrorValue::NoError);
  EXPECT_FALSE(empty->NextToken());
  EXPECT_FALSE(empty->HasResult());
  EXPECT_EQ(Ascii(empty->GetText(kBase)), "");
  empty->EndEvaluation();

  // "=1 2" parses to two operands: no single result, and no rendering.
  Ptr<CFormulaRep> two = MakeRef<CFormulaRep>(*engine_);
  ASSERT_EQ(two->Parse(u"=1 2", kBase, false), EErrorValue::NoError);
  FormulaValue result;
  EXPECT_EQ(EvaluateFormula(*two, &context_, kBase, result), EErrorValue::ErrorForm);
  // Stored and display rendering share the check for a single remaining item, so both throw.
  EXPECT_THROW(two->GetText(kBase), FormulaException);
  EXPECT_THROW(two->GetFormulaText(kBase), FormulaException);

  // "=2*-3": the multiplication lacks an operand.
  Ptr<CFormulaRep> broken = MakeRef<CFormulaRep>(*engine_);
  ASSERT_EQ(broken->Parse(u"=2*-3", kBase, false), EErrorValue::NoError);
  EXPECT_EQ(EvaluateFormula(*broken, &context_, kBase, result), EErrorValue::ErrorForm);
}

TEST_F(FormulaRepTest, ParseErrorTokenEndsTheFormulaAtTheFirstStep) {
  // Parsed directly, because Compile expects NoError and this formula is meant to fail.
  Ptr<CFormulaRep> formula = MakeRef<CFormulaRep>(*engine_);
  EXPECT_EQ(formula->Parse(u"=NOSUCH(1)", kBase, false), EErrorValue::ErrorFunc);
  ASSERT_EQ(formula->Tokens().size(), 1u);
  // The error token keeps the text after the "=", and rendering puts the "=" back in front.
  EXPECT_EQ(Ascii(formula->GetText(kBase)), "=NOSUCH(1)");
  formula->BeginEvaluation();
  EXPECT_EQ(formula->EvaluateStep(&context_, kBase), EErrorValue::ErrorFunc);
  formula->EndEvaluation();
}

TEST_F(FormulaRepTest, RangeTokensAreWalkedInOrder) {
  Ptr<CFormulaRep> formula = Compile(u"=A1+SUM(B1:B2)");
  EXPECT_TRUE(formula->HasRangeTokens());
  Ptr<CRangeToken> token;
  size_t index = 0;
  ASSERT_TRUE(formula->GetNextRangeToken(token, index));
  // A1 is token 0, so the index now stands at 1, where the next call resumes the search.
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(Ascii(token->RangeSet()->GetDisplayText(kBase)), "A1");
  ASSERT_TRUE(formula->GetNextRangeToken(token, index));
  EXPECT_EQ(Ascii(token->RangeSet()->GetDisplayText(kBase)), "B1:B2");
  EXPECT_FALSE(formula->GetNextRangeToken(token, index));
  // A search that finds nothing leaves the index at the list's length, so calling again is false
  // as well.
  EXPECT_EQ(index, formula->Tokens().size());
  EXPECT_FALSE(Compile(u"=1+2")->HasRangeTokens());
}

TEST_F(FormulaRepTest, AdjustedTextReplacesRangeTokensInOrder) {
  Ptr<CFormulaRep> formula = Compile(u"=A1+B1+C1");
  const std::string stored = Ascii(formula->GetText(kBase));
  // From C3, A1 lies two columns left and two rows up, hence -2,-2; C1 is in the same column,
  // hence 0,-2.
  EXPECT_EQ(stored, "=[0;-2,-2]+[0;-1,-2]+[0;0,-2]");
  EXPECT_EQ(Ascii(formula->RenderAdjustedText({})), stored);
  // Two references for three range tokens: the first is absolute in column and row, the second
  // spans columns 1 to 2 and has an absolute sheet.
  const CellReference moved[] = {
      CellReference({5, 5, true}, {6, 6, true}, 0, false),
      CellReference({1, 2, false}, {0, 0, false}, 1, true),
  };
  // The third range token finds no reference left and keeps its own text, [0;0,-2].
  EXPECT_EQ(Ascii(formula->RenderAdjustedText(moved)), "=[0;$5,$6]+[$1;1:2,0]+[0;0,-2]");
}

}  // namespace
}  // namespace sheet::formula
