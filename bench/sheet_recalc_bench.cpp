// Time to a granted consistency guard for dependency chains and a fan-out, with the whole input
// queued before the guard is taken (as sheet_compute does). Counters: evaluations per input
// write, and the process's peak resident memory.
//
//   build/sheet_recalc_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "data_handler/engine_test_support.h"

namespace {

using sheet::data_handler::testing::TestEngine;
using sheet::frame::CellAddress;

constexpr int kColumns = 26;
constexpr int kRows = 100;
constexpr int kPerSheet = kColumns * kRows;

enum Order { kForward = 0, kReverse = 1, kShuffled = 2 };

CellAddress ChainCell(int i) {
  const int inSheet = i % kPerSheet;
  return {i / kPerSheet, inSheet % kColumns, inSheet / kColumns};
}

std::string A1(const CellAddress& c) {
  return std::string(1, static_cast<char>('A' + c.column)) + std::to_string(c.row + 1);
}

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Cell i > 0 reads cell i - 1 (on the previous sheet at a sheet boundary) and adds 1.
std::u16string ChainFormula(int i) {
  const CellAddress prev = ChainCell(i - 1);
  const CellAddress self = ChainCell(i);
  std::string text = "=";
  if (prev.sheet != self.sheet) text += "S" + std::to_string(prev.sheet) + "!";
  return Utf16(text + A1(prev) + "+1");
}

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void SetUpSheets(TestEngine& engine, int sheets) {
  for (int s = 0; s < sheets; ++s) {
    engine.handler->SetSheetName(2, s, Utf16("S" + std::to_string(s)), nullptr);
  }
}

void BM_Chain(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  const auto order = static_cast<Order>(state.range(1));
  std::vector<int> writes(static_cast<size_t>(length));
  std::iota(writes.begin(), writes.end(), 0);
  if (order == kReverse) std::reverse(writes.begin(), writes.end());
  if (order == kShuffled) std::shuffle(writes.begin(), writes.end(), std::mt19937(42));
  std::vector<std::u16string> formulas(static_cast<size_t>(length));
  for (int i = 1; i < length; ++i) formulas[static_cast<size_t>(i)] = ChainFormula(i);
  const int sheets = (length + kPerSheet - 1) / kPerSheet;
  double evaluations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<TestEngine>(true, sheets);
    SetUpSheets(*engine, sheets);
    auto settled = engine->handler->GetConsistentAccessGuard();
    settled.reset();
    const uint64_t before = engine->Manager().EvaluationCount();
    state.ResumeTiming();
    for (int i : writes) {
      if (i == 0) {
        engine->Number(ChainCell(0), 1);
      } else {
        engine->Formula(ChainCell(i), formulas[static_cast<size_t>(i)]);
      }
    }
    auto guard = engine->handler->GetConsistentAccessGuard();
    state.PauseTiming();
    if (engine->ShowHeld(ChainCell(length - 1)) != std::to_string(length)) {
      state.SkipWithError("wrong chain result");
    }
    evaluations = static_cast<double>(engine->Manager().EvaluationCount() - before);
    guard.reset();
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["evaluations_per_write"] = evaluations / length;
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}

void BM_FanOut(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const int sheets = (readers + 1 + kPerSheet - 1) / kPerSheet;
  double evaluations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<TestEngine>(true, sheets);
    SetUpSheets(*engine, sheets);
    auto settled = engine->handler->GetConsistentAccessGuard();
    settled.reset();
    const uint64_t before = engine->Manager().EvaluationCount();
    state.ResumeTiming();
    for (int i = 1; i <= readers; ++i) engine->Formula(ChainCell(i), u"=S0!$A$1*2");
    engine->Number(ChainCell(0), 21);
    auto guard = engine->handler->GetConsistentAccessGuard();
    state.PauseTiming();
    if (engine->ShowHeld(ChainCell(readers)) != "42") state.SkipWithError("wrong fan-out result");
    evaluations = static_cast<double>(engine->Manager().EvaluationCount() - before);
    guard.reset();
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["evaluations_per_write"] = evaluations / (readers + 1);
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}

BENCHMARK(BM_Chain)
    ->ArgsProduct({{1000, 10000, 100000}, {kForward, kReverse}})
    ->ArgNames({"cells", "order"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// Shuffled writes fragment the store's cell list of the chain's shared formula entry, and each
// write then costs time in proportion to the fragments (inside the store, not the recalculation):
// 100,000 cells take minutes, so the default run stops at 10,000.
BENCHMARK(BM_Chain)
    ->ArgsProduct({{1000, 10000}, {kShuffled}})
    ->ArgNames({"cells", "order"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_FanOut)->Arg(10000)->ArgName("readers")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
