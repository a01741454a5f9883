// Time to a granted consistency guard for dependency chains and a fan-out, with the whole input
// queued before the guard is taken (as sheet_compute does). Each run of a case happens in a
// forked child, so that its memory is its own: peak_rss_growth_kb is the child's peak resident
// size over the case minus its resident size when the first write was queued. Counters:
// evaluations per input write and that peak growth.
//
//   build/sheet_recalc_bench --benchmark_counters_tabular=true
//
// Results: see bench/README.md.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sheet/engine_test_support.h"
#include "sheet/process_memory.h"

namespace {

using sheet::base::CellAddress;
using sheet::data_handler::testing::TestEngine;
using sheet::testing::ResetPeakRss;
using sheet::testing::RunForked;
using sheet::testing::StatusKb;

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

struct CaseResult {
  double seconds = 0;
  double evaluations = 0;
  double peakGrowthKb = 0;
  bool ok = false;
};

void SetUpSheets(TestEngine& engine, int sheets) {
  for (int s = 0; s < sheets; ++s) {
    engine.handler->SetSheetName(2, s, Utf16("S" + std::to_string(s)), nullptr);
  }
}

// Times `write` (queueing every input) up to the granted guard on an engine whose sheets are set
// up; `check` reads the result under that guard. `writes` is the number of input writes.
template <class Write, class Check>
CaseResult RunCase(std::unique_ptr<TestEngine> engine, double writes, Write&& write,
                   Check&& check) {
  engine->handler->GetConsistentAccessGuard().reset();
  const uint64_t before = engine->Manager().EvaluationCount();
  const long rssBefore = StatusKb("VmRSS:");
  ResetPeakRss();
  const auto start = std::chrono::steady_clock::now();
  write(*engine);
  auto guard = engine->handler->GetConsistentAccessGuard();
  const auto stop = std::chrono::steady_clock::now();
  CaseResult result;
  result.seconds = std::chrono::duration<double>(stop - start).count();
  result.peakGrowthKb = static_cast<double>(StatusKb("VmHWM:") - rssBefore);
  result.evaluations = static_cast<double>(engine->Manager().EvaluationCount() - before) / writes;
  result.ok = check(*engine);
  guard.reset();
  return result;
}

// The same on a fresh engine with `sheets` sheets named S0, S1, ...
template <class Write, class Check>
CaseResult RunCase(int sheets, double writes, Write&& write, Check&& check) {
  auto engine = std::make_unique<TestEngine>(true, sheets);
  SetUpSheets(*engine, sheets);
  return RunCase(std::move(engine), writes, write, check);
}

void Report(benchmark::State& state, const CaseResult& r) {
  if (!r.ok) state.SkipWithError("wrong result");
  state.SetIterationTime(r.seconds);
  state.counters["evaluations_per_write"] = r.evaluations;
  state.counters["peak_rss_growth_kb"] = r.peakGrowthKb;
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
  for (auto _ : state) {
    Report(state, RunForked<CaseResult>([&] {
             return RunCase(
                 sheets, length,
                 [&](TestEngine& engine) {
                   for (int i : writes) {
                     if (i == 0) {
                       engine.Number(ChainCell(0), 1);
                     } else {
                       engine.Formula(ChainCell(i), formulas[static_cast<size_t>(i)]);
                     }
                   }
                 },
                 [&](TestEngine& engine) {
                   return engine.ShowHeld(ChainCell(length - 1)) == std::to_string(length);
                 });
           }));
  }
}

void BM_FanOut(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  const int sheets = (readers + 1 + kPerSheet - 1) / kPerSheet;
  for (auto _ : state) {
    Report(state, RunForked<CaseResult>([&] {
             return RunCase(
                 sheets, readers + 1,
                 [&](TestEngine& engine) {
                   for (int i = 1; i <= readers; ++i) {
                     engine.Formula(ChainCell(i), u"=S0!$A$1*2");
                   }
                   engine.Number(ChainCell(0), 21);
                 },
                 [&](TestEngine& engine) { return engine.ShowHeld(ChainCell(readers)) == "42"; });
           }));
  }
}

// Eleven sheets of `rows` rows by 26 columns: sheet k > 0 holds =SUM(<sheet k-1>!A1:Z100) in
// every cell, the first sheet the number 1. Named s0 to s10, the sheets' order (the byte order of
// their names) puts s10 third, so its formulas come before the ones they read and every formula
// of s9 is written under all of them; named s00 to s10, sheet order is dependency order. Written
// sheet by sheet in sheet order, as sheet_compute does.
void BM_SheetOrder(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool padded = state.range(1) != 0;
  constexpr int kSheets = 11;
  std::vector<std::string> names;  // by dependency: names[k] reads names[k - 1]
  for (int k = 0; k < kSheets; ++k) {
    names.push_back((padded && k < 10 ? "s0" : "s") + std::to_string(k));
  }
  std::vector<std::string> order = names;  // by sheet index
  std::sort(order.begin(), order.end());
  auto indexOf = [&](const std::string& name) {
    return static_cast<int>(std::find(order.begin(), order.end(), name) - order.begin());
  };
  const double cells = double{kColumns} * rows;
  for (auto _ : state) {
    Report(state, RunForked<CaseResult>([&] {
             auto engine = std::make_unique<TestEngine>(true, kSheets);
             for (int s = 0; s < kSheets; ++s) {
               engine->handler->SetSheetName(2, s, Utf16(order[static_cast<size_t>(s)]), nullptr);
             }
             return RunCase(
                 std::move(engine), cells * kSheets,
                 [&](TestEngine& e) {
                   for (int s = 0; s < kSheets; ++s) {
                     const auto k =
                         std::find(names.begin(), names.end(), order[static_cast<size_t>(s)]) -
                         names.begin();
                     const std::u16string text =
                         k == 0 ? u""
                                : Utf16("=SUM(" + names[static_cast<size_t>(k - 1)] + "!A1:Z100)");
                     for (int row = 0; row < rows; ++row) {
                       for (int column = 0; column < kColumns; ++column) {
                         if (k == 0) {
                           e.Number({s, column, row}, 1);
                         } else {
                           e.Formula({s, column, row}, text);
                         }
                       }
                     }
                   }
                 },
                 [&](TestEngine& e) {
                   const double expected = std::pow(cells, kSheets - 1);
                   const double last = std::strtod(
                       e.ShowHeld({indexOf(names.back()), kColumns - 1, rows - 1}).c_str(),
                       nullptr);
                   return std::abs(last - expected) <= 1e-9 * expected;
                 });
           }));
  }
}

// A sheet whose formulas each read a range holding all of them, a common mistake (totals that
// include themselves): cell i of sheet S0 (row by row, 26 to a row) holds =SUM($A$1:$Z$100)-i,
// and every one of them lies on the cycle and shows #CIRC!. Beside it (cyclic 0) the same
// formulas read the range on a second sheet of numbers, where nothing is circular. The cycle
// check should cost about what the acyclic sheet costs, growing near-linearly with the cells.
void BM_DenseRangeCycle(benchmark::State& state) {
  const int formulas = static_cast<int>(state.range(0));
  const bool cyclic = state.range(1) != 0;
  std::vector<std::u16string> texts;
  for (int i = 0; i < formulas; ++i) {
    texts.push_back(
        Utf16(std::string("=SUM(") + (cyclic ? "" : "S1!") + "$A$1:$Z$100)-" + std::to_string(i)));
  }
  for (auto _ : state) {
    Report(state, RunForked<CaseResult>([&] {
             return RunCase(
                 2, formulas,
                 [&](TestEngine& engine) {
                   if (!cyclic) {
                     for (int i = 0; i < kPerSheet; ++i) {
                       engine.Number({1, i % kColumns, i / kColumns}, 1);
                     }
                   }
                   for (int i = 0; i < formulas; ++i) {
                     engine.Formula({0, i % kColumns, i / kColumns}, texts[static_cast<size_t>(i)]);
                   }
                 },
                 [&](TestEngine& engine) {
                   const CellAddress last{0, (formulas - 1) % kColumns, (formulas - 1) / kColumns};
                   const std::string expected =
                       cyclic ? "#CIRC!" : std::to_string(kPerSheet - (formulas - 1));
                   return engine.ShowHeld(last) == expected &&
                          engine.ShowHeld({0, 0, 0}) == (cyclic ? "#CIRC!" : "2600");
                 });
           }));
  }
}

BENCHMARK(BM_Chain)
    ->ArgsProduct({{1000, 10000, 100000}, {kForward, kReverse, kShuffled}})
    ->ArgNames({"cells", "order"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_FanOut)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->ArgName("readers")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_DenseRangeCycle)
    ->ArgsProduct({{500, 1300, 2600}, {1, 0}})
    ->ArgNames({"formulas", "cyclic"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_SheetOrder)
    ->ArgsProduct({{30, 100}, {0, 1}})
    ->ArgNames({"rows", "padded"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
