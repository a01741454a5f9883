// Throughput of the formula engine core.
//
// BM_CompileAndDisplay: formulas compiled (scan, postfix, stored rendering) and rendered for
// display, per second. BM_Evaluate*: whole evaluations per second on the in-memory context;
// BM_EvaluateAggregate also reports cells_per_second for a 26 x 100 aggregate walked by the
// shared aggregate walk with a plain fold; BM_EvaluateSum the same with the SUM function.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "formula/calculation_engine.h"
#include "formula/function_families.h"
#include "sheet/fake_formula_context.h"

namespace {

using namespace sheet::formula;
using sheet::formula::testing::FakeFormulaContext;

// Formula text reaches CFold by the name given here: BM_EvaluateAggregate compiles
// "=FOLD(A1:Z100)" after Fixture has registered the plugin.
constexpr FunctionInfo kFoldInfo{0x80213000u, u"FOLD",       FunctionFamily::Aggregate,     1, -1,
                                 -1,          u"numberList", FunctionCategory::Mathematical};

// Keeps a running sum across Accumulate calls; GetAggregateResult turns it into the result, and
// ResetState must clear it before the next evaluation.
class CFold final : public CSingleRangeIteratorFunctionPlugin {
 public:
  CFold() : CSingleRangeIteratorFunctionPlugin(kFoldInfo) {}
  EErrorValue Accumulate(IFormulaCell& cell) override {
    const int32_t kind = cell.GetValueType();
    // Integers are read through their own getter and widened to double; kinds 3 to 7 are read as
    // numbers, and a cell of another kind adds nothing.
    if (kind == 2) sum_ += static_cast<double>(cell.GetInteger());
    if (kind >= 3 && kind <= 7) sum_ += cell.GetNumber();
    // Returned for skipped kinds too, so a cell that adds nothing looks no different to the
    // caller.
    return EErrorValue::InProgress;
  }
  EErrorValue GetAggregateResult(FormulaValue& result) override {
    result = FormulaValue::MakeReal(sum_);
    return EErrorValue::NoError;
  }
  // One registered instance serves every iteration, so a sum left here would carry over into the
  // next evaluation. The base class keeps state of its own, hence the call to it.
  void ResetState() override {
    CSingleRangeIteratorFunctionPlugin::ResetState();
    sum_ = 0;
  }

 private:
  double sum_ = 0;
};

struct Fixture {
  Fixture() {
    engine->Update(&context);
    engine->RegisterFunction(MakeRef<CFold>(), true);
    for (int32_t column = 0; column < 26; ++column) {
      for (int32_t row = 0; row < 100; ++row) {
        // A checkerboard of integers and reals, 1300 of each, so that a walk meets both branches
        // of Accumulate: A1 is integer 0, B1 is 1.0, B2 is integer 101.
        if ((column + row) % 2 == 0) {
          context.SetInteger({0, column, row}, column * 100 + row);
        } else {
          context.SetNumber({0, column, row}, column + row * 0.5);
        }
      }
    }
  }
  // Declared before the engine, which is given its address, so it is destroyed after the engine.
  FakeFormulaContext context;
  Ptr<CCalculationEngine> engine = MakeRef<CCalculationEngine>();
};

const std::vector<std::u16string> kFormulas = {
    u"=A1+B2*C3",
    u"=SUM(A1:Z100)",
    u"=IF(A1>=10,\"big\",\"small\")&B1",
    u"=(A1+A2+A3+A4)/4-0.125*$B$1",
    u"=ROUND(AVERAGE(A1:A10),2)+MAX(B1:B10)-MIN(C1:C10)",
    u"=-2^2+3%-'Sheet2'!A1",
    u"=CONCATENATE(\"x\",A1,\"y\",TRUE,#N/A)",
    u"=1.234567890123+9.87654321E-5*A$7",
};

void BM_CompileAndDisplay(benchmark::State& state) {
  Fixture f;
  // Column 30, row 5 (0-based) is AE6, outside the filled A1:Z100, so no formula here reads its
  // own cell.
  constexpr sheet::storage::CellAddress kBase{0, 30, 5};
  size_t i = 0;
  for (auto _ : state) {
    Ptr<CFormulaRep> formula;
    // Cycles through the list, so the reported rate is an average over the mix of formulas.
    f.engine->CompileFormula(kFormulas[i++ % kFormulas.size()], kBase, formula, false);
    benchmark::DoNotOptimize(formula->GetFormulaText(kBase));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileAndDisplay);

void BM_EvaluateArithmetic(benchmark::State& state) {
  Fixture f;
  constexpr sheet::storage::CellAddress kBase{0, 30, 5};
  Ptr<CFormulaRep> formula;
  // Compiled once outside the loop, so only evaluation is timed. With the fixture's values: 0*2 +
  // 1/3 - (200+3)% is about -1.697.
  f.engine->CompileFormula(u"=A1*2+B1/3-(C1+D1)%", kBase, formula, false);
  FormulaValue result;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EvaluateFormula(*formula, &f.context, kBase, result));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateArithmetic);

void BM_EvaluateAggregate(benchmark::State& state) {
  Fixture f;
  constexpr sheet::storage::CellAddress kBase{0, 30, 5};
  Ptr<CFormulaRep> formula;
  f.engine->CompileFormula(u"=FOLD(A1:Z100)", kBase, formula, false);
  FormulaValue result;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EvaluateFormula(*formula, &f.context, kBase, result));
  }
  state.SetItemsProcessed(state.iterations());
  // 2600 is the 26 x 100 cells of one walk; kIsRate divides the total by the elapsed time.
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 2600, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateAggregate);

void BM_EvaluateSum(benchmark::State& state) {
  Fixture f;
  constexpr sheet::storage::CellAddress kBase{0, 30, 5};
  Ptr<CFormulaRep> formula;
  // Same range and data as the FOLD case, so the two rates can be compared directly.
  f.engine->CompileFormula(u"=SUM(A1:Z100)", kBase, formula, false);
  FormulaValue result;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EvaluateFormula(*formula, &f.context, kBase, result));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 2600, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateSum);

}  // namespace

BENCHMARK_MAIN();
