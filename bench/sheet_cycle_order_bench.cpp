// The cycle check of new formulas against the order in which they are entered. One sheet of 26
// columns by 100 rows: row 1 holds numbers, the formulas fill the cells from row 2 on, row by
// row, until there are as many as asked for (2,574 fill the sheet). Three sheets:
//
//   acyclic      cell (c, r) holds =SUM($A$1:$Z$<r-1>)-c: every formula reads the rows above it;
//   cycle-first  A1 holds =SUM($A$2:$Z$100), written first; cell (c, r) holds
//                =SUM($A$1:$<column c>$<r-1>) (both corners absolute: a range is absolute or
//                relative as a whole), a rectangle holding A1, so A1 and every formula lie on
//                one cycle;
//   cycle-last   the acyclic sheet, with A1 =SUM($A$2:$Z$100) written last (one cycle again).
//
// The formulas are written in row order, column order (column by column, top to bottom), in
// reversed row order or shuffled (std::mt19937 seeded with kShuffleSeed). The time runs from the
// first queued write to the granted consistency guard, as sheet_compute queues its input.
// Counter: the dependency graph's cycle check work per formula, so that its growth with the
// formulas shows apart from the time. Every case checks its result (each formula's value, or
// #CIRC! in each formula cell) and fails when it is wrong.
//
//   build/sheet_cycle_order_bench --benchmark_counters_tabular=true
//
// One iteration per case: on engines whose cycle check grows faster than the formulas, a case of
// 2,574 formulas takes minutes. Results: see bench/README.md.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "data_handler/changes/change_manager.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "sheet/engine_test_support.h"

namespace {

using sheet::base::CellAddress;
using sheet::data_handler::testing::TestEngine;

constexpr int kColumns = 26;
constexpr int kRows = 100;
constexpr int kMostFormulas = kColumns * (kRows - 1);
constexpr unsigned kShuffleSeed = 42;

enum class Sheet { kAcyclic, kCycleFirst, kCycleLast };
enum class Order { kRows, kColumns, kReversed, kShuffled };

const char* SheetName(Sheet sheet) {
  switch (sheet) {
    case Sheet::kAcyclic:
      return "acyclic";
    case Sheet::kCycleFirst:
      return "cycle_first";
    case Sheet::kCycleLast:
      return "cycle_last";
  }
  return "";
}

const char* OrderName(Order order) {
  switch (order) {
    case Order::kRows:
      return "rows";
    case Order::kColumns:
      return "columns";
    case Order::kReversed:
      return "reversed";
    case Order::kShuffled:
      return "shuffled";
  }
  return "";
}

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string ColumnLetter(int column) { return std::string(1, static_cast<char>('A' + column)); }

// Formula i in row order, from A2 on.
CellAddress FormulaCell(int i) { return {0, i % kColumns, 1 + i / kColumns}; }

double RowOneNumber(int column) { return column + 1; }

std::u16string FormulaText(Sheet sheet, const CellAddress& cell) {
  const std::string above = std::to_string(cell.row);  // the 1-based row above the cell
  if (sheet == Sheet::kCycleFirst) {
    return Utf16("=SUM($A$1:$" + ColumnLetter(cell.column) + "$" + above + ")");
  }
  return Utf16("=SUM($A$1:$Z$" + above + ")-" + std::to_string(cell.column));
}

// The formulas' indexes in the order they are written.
std::vector<int> WriteOrder(int formulas, Order order) {
  std::vector<int> writes(static_cast<size_t>(formulas));
  std::iota(writes.begin(), writes.end(), 0);
  switch (order) {
    case Order::kRows:
      break;
    case Order::kColumns:
      std::stable_sort(writes.begin(), writes.end(),
                       [](int a, int b) { return FormulaCell(a).column < FormulaCell(b).column; });
      break;
    case Order::kReversed:
      std::reverse(writes.begin(), writes.end());
      break;
    case Order::kShuffled:
      std::shuffle(writes.begin(), writes.end(), std::mt19937(kShuffleSeed));
  }
  return writes;
}

// Acyclic sheet: the value of a formula at row index r is the total of the rows above it minus
// its column.
std::vector<double> RowTotalsAbove(int rows) {
  std::vector<double> above(static_cast<size_t>(rows) + 1, 0);  // above[r]: rows 0 .. r-1
  double rowOne = 0;
  for (int c = 0; c < kColumns; ++c) rowOne += RowOneNumber(c);
  above[1] = rowOne;
  for (int r = 1; r < rows; ++r) {
    double row = 0;
    for (int c = 0; c < kColumns; ++c) row += above[static_cast<size_t>(r)] - c;
    above[static_cast<size_t>(r) + 1] = above[static_cast<size_t>(r)] + row;
  }
  return above;
}

bool Near(const std::string& shown, double expected) {
  char* end = nullptr;
  const double value = std::strtod(shown.c_str(), &end);
  return end != shown.c_str() && *end == 0 &&
         std::abs(value - expected) <= 1e-9 * std::abs(expected);
}

// Every formula cell (and A1 on the cyclic sheets) against what the sheet must show.
bool ResultIsRight(TestEngine& engine, Sheet sheet, int formulas) {
  if (sheet == Sheet::kAcyclic) {
    if (!Near(engine.ShowHeld({0, 0, 0}), RowOneNumber(0))) return false;
    const std::vector<double> above = RowTotalsAbove(kRows);
    for (int i = 0; i < formulas; ++i) {
      const CellAddress cell = FormulaCell(i);
      if (!Near(engine.ShowHeld(cell), above[static_cast<size_t>(cell.row)] - cell.column)) {
        return false;
      }
    }
    return true;
  }
  if (engine.ShowHeld({0, 0, 0}) != "#CIRC!") return false;
  if (!Near(engine.ShowHeld({0, 1, 0}), RowOneNumber(1))) return false;
  for (int i = 0; i < formulas; ++i) {
    if (engine.ShowHeld(FormulaCell(i)) != "#CIRC!") return false;
  }
  return true;
}

void BM_CycleOrder(benchmark::State& state, Sheet sheet, Order order) {
  const int formulas = std::min(static_cast<int>(state.range(0)), kMostFormulas);
  const std::vector<int> writes = WriteOrder(formulas, order);
  std::vector<std::u16string> texts;
  for (int i = 0; i < formulas; ++i) texts.push_back(FormulaText(sheet, FormulaCell(i)));
  const std::u16string a1Formula = u"=SUM($A$2:$Z$100)";
  double work = 0;
  for (auto _ : state) {
    auto engine = std::make_unique<TestEngine>(true, 1);
    engine->handler->GetConsistentAccessGuard().reset();
    const uint64_t workBefore = engine->Manager().Graph().CycleCheckWork();
    const auto start = std::chrono::steady_clock::now();
    if (sheet == Sheet::kCycleFirst) engine->Formula({0, 0, 0}, a1Formula);
    for (int c = sheet == Sheet::kAcyclic ? 0 : 1; c < kColumns; ++c) {
      engine->Number({0, c, 0}, RowOneNumber(c));
    }
    for (int i : writes) engine->Formula(FormulaCell(i), texts[static_cast<size_t>(i)]);
    if (sheet == Sheet::kCycleLast) engine->Formula({0, 0, 0}, a1Formula);
    auto guard = engine->handler->GetConsistentAccessGuard();
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    work = static_cast<double>(engine->Manager().Graph().CycleCheckWork() - workBefore);
    if (!ResultIsRight(*engine, sheet, formulas)) state.SkipWithError("wrong result");
    guard.reset();
  }
  state.counters["formulas"] = formulas;
  state.counters["work_per_formula"] = work / formulas;
}

void Register(Sheet sheet, std::initializer_list<Order> orders) {
  for (Order order : orders) {
    const std::string name =
        std::string("BM_CycleOrder/") + SheetName(sheet) + "/" + OrderName(order);
    benchmark::RegisterBenchmark(name.c_str(), BM_CycleOrder, sheet, order)
        ->Arg(500)
        ->Arg(1000)
        ->Arg(2000)
        ->Arg(2600)  // as many as fit: 2,574
        ->ArgName("n")
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto all = {Order::kRows, Order::kColumns, Order::kReversed, Order::kShuffled};
  Register(Sheet::kAcyclic, all);
  Register(Sheet::kCycleFirst, all);
  Register(Sheet::kCycleLast, {Order::kRows, Order::kShuffled});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
