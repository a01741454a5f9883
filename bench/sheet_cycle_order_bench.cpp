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
// Counters: the dependency graph's cycle check work per formula, so that its growth with the
// formulas shows apart from the time, and for workbooks the formula evaluations per formula (how
// much each new formula makes the recalculation do again). Every case checks its result (each
// formula's value, or #CIRC! in each formula cell) and fails when it is wrong.
//
//   build/sheet_cycle_order_bench --benchmark_counters_tabular=true
//
// Workbooks of several sheets (BM_Workbook; sheets named s0, s1, ...; 'next' is the following
// sheet in a ring, 'prev' the one before; each sheet up to 26 x 100 with numbers in row 1; n is
// the formulas of the whole workbook, spread evenly over its sheets, each filling its rows from
// row 2 on):
//
//   ring/<order>       10 sheets, cell (c, r) =SUM($A$1:$Z$<r-1>)+SUM('next'!$A$1:$Z$<r-1>)-c
//                      (no cycle of cells, but the sheets read each other round);
//   ring2/<order>      the same on 2 sheets;
//   ring2_closed       the same, then A1 of s0 =SUM('s1'!$A$<l>:$Z$<l>) (l the last row of s1
//                      that holds formulas), which closes one cycle through nearly all of them;
//   cycles_of_5        5 sheets, cell (c, r) =SUM($A$1:$Z$<r-1>)+'next'!<the same cell>-c: every
//                      cell on a cycle through its namesakes on all five sheets;
//   three_rows         10 sheets, cell (c, r) reads the three rows above it, here and on 'next';
//   small_sheets       S sheets of 52 formulas: row 2 =SUM('next'!$A$3:$Z$3)-c, row 3
//                      =SUM('prev'!$A$2:$Z$2)+SUM($A$2:$Z$2)-c, one cycle through all (n = 52 S).
//
// Orders: sheet by sheet and row by row (rows), by columns (each column of every sheet, top to
// bottom, sheet by sheet), sheets in reverse order, shuffled (kShuffleSeed), and rows computed
// after each sheet (sheet_by_sheet: the results are awaited before the next sheet's formulas, as
// sheet_compute's load computes at its point after each sheet). `hash` is an FNV-1a hash of every
// cell's shown text, to compare two builds' results.
//
// Rewrites on a cycle (BM_Rewrite): one sheet, row 1 numbers, n formulas =SUM($A$1:$Z$<r-1>)-c
// row by row from row 2, Z100 =Y100 and Y100 =Z100 (a cycle of two), then K more formulas for
// Y100 (=Z100+i); `every_10`: a rewrite of Y100 after every 10th formula (the cycle written
// first); `shuffled_every`: 1,000 formulas shuffled, a rewrite after each.
//
// Rewrites of a cell on a standing cycle, K times (BM_CycleCellRewrites; each case in a forked
// child, so that its memory is its own):
//
//   one_sheet      a cycle of 1,000 cells on one sheet, 26 to a row from A1: each cell
//                  =<the next cell>+1, the last =A1+1; then A1 =B1+i for i = 1 .. K;
//   across_sheets  a cycle of 4,100 cells through 100 sheets of 41 rows in column A: each cell
//                  reads the next row, the last row the first row of the next sheet, the last
//                  sheet's A1 of the first; a chain of 1,000 readers in column B of the first
//                  sheet (B1 =A1+1, B<r> =B<r-1>+1); then A1 of the first sheet =A2+i, K times.
//
// All of it is queued as sheet_compute queues its input, then a consistency guard is awaited.
// Counters: rewrite_cpu_s, the process CPU time of the rewrites (queued and applied, up to the
// guard); peak_mb, the peak resident size from before the rewrites to the guard, less the
// resident size before them (so K = 0 gives what the rewrites add to); kept_mb, the resident
// size after them less that before; evaluations, the formulas computed meanwhile (how often the
// recalculation got in between). Every cycle cell must show #CIRC! at the end.
//
// One iteration per case: on engines whose cycle check grows faster than the formulas, a case of
// 2,574 formulas takes minutes. Results: see bench/README.md.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "data_handler/changes/change_manager.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "sheet/engine_test_support.h"
#include "sheet/process_memory.h"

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

// ---------------------------------------------------------------- workbooks of several sheets

enum class Workbook { kRing, kRing2, kRing2Closed, kCyclesOf5, kThreeRows, kSmallSheets };
enum class Entry { kRows, kColumns, kSheetsReversed, kShuffled, kSheetBySheet };

struct WorkbookShape {
  const char* name;
  int sheets;  // 0: n / 52 small sheets
};

WorkbookShape ShapeOf(Workbook workbook) {
  switch (workbook) {
    case Workbook::kRing:
      return {"ring", 10};
    case Workbook::kRing2:
      return {"ring2", 2};
    case Workbook::kRing2Closed:
      return {"ring2_closed", 2};
    case Workbook::kCyclesOf5:
      return {"cycles_of_5", 5};
    case Workbook::kThreeRows:
      return {"three_rows", 10};
    case Workbook::kSmallSheets:
      return {"small_sheets", 0};
  }
  return {"", 1};
}

const char* EntryName(Entry entry) {
  switch (entry) {
    case Entry::kRows:
      return "rows";
    case Entry::kSheetBySheet:
      return "sheet_by_sheet";
    case Entry::kColumns:
      return "columns";
    case Entry::kSheetsReversed:
      return "sheets_reversed";
    case Entry::kShuffled:
      return "shuffled";
  }
  return "";
}

std::string SheetName(int sheet) { return "s" + std::to_string(sheet); }

struct Write {
  CellAddress cell;
  std::u16string text;
};

std::vector<Write> WorkbookFormulas(Workbook workbook, int sheets, int formulas) {
  std::vector<Write> writes;
  if (workbook == Workbook::kSmallSheets) {
    for (int s = 0; s < sheets; ++s) {
      const std::string next = "'" + SheetName((s + 1) % sheets) + "'!";
      const std::string prev = "'" + SheetName((s + sheets - 1) % sheets) + "'!";
      for (int row = 1; row <= 2; ++row) {
        for (int c = 0; c < kColumns; ++c) {
          const std::string text =
              row == 1 ? "=SUM(" + next + "$A$3:$Z$3)-" + std::to_string(c)
                       : "=SUM(" + prev + "$A$2:$Z$2)+SUM($A$2:$Z$2)-" + std::to_string(c);
          writes.push_back({{s, c, row}, Utf16(text)});
        }
      }
    }
    return writes;
  }
  const int perSheet = std::min(formulas / sheets, kMostFormulas);
  for (int s = 0; s < sheets; ++s) {
    const std::string next = "'" + SheetName((s + 1) % sheets) + "'!";
    for (int i = 0; i < perSheet; ++i) {
      const CellAddress cell{s, i % kColumns, 1 + i / kColumns};
      const std::string above = std::to_string(cell.row);  // the 1-based row above
      const std::string minus = "-" + std::to_string(cell.column);
      std::string text;
      if (workbook == Workbook::kCyclesOf5) {
        text = "=SUM($A$1:$Z$" + above + ")+" + next + ColumnLetter(cell.column) +
               std::to_string(cell.row + 1) + minus;
      } else if (workbook == Workbook::kThreeRows) {
        const std::string rows = "$A$" + std::to_string(std::max(1, cell.row - 2)) + ":$Z$" + above;
        text = "=SUM(" + rows + ")+SUM(" + next + rows + ")" + minus;
      } else {
        text = "=SUM($A$1:$Z$" + above + ")+SUM(" + next + "$A$1:$Z$" + above + ")" + minus;
      }
      writes.push_back({cell, Utf16(text)});
    }
  }
  return writes;
}

void Arrange(std::vector<Write>& writes, Entry entry) {
  switch (entry) {
    case Entry::kRows:
    case Entry::kSheetBySheet:
      break;
    case Entry::kColumns:
      std::stable_sort(writes.begin(), writes.end(), [](const Write& a, const Write& b) {
        return std::tie(a.cell.sheet, a.cell.column) < std::tie(b.cell.sheet, b.cell.column);
      });
      break;
    case Entry::kSheetsReversed:
      std::stable_sort(writes.begin(), writes.end(),
                       [](const Write& a, const Write& b) { return a.cell.sheet > b.cell.sheet; });
      break;
    case Entry::kShuffled:
      std::shuffle(writes.begin(), writes.end(), std::mt19937(kShuffleSeed));
  }
}

// FNV-1a over every cell's shown text, row 1 to 100 of every sheet (fits a double exactly).
double ShownHash(TestEngine& engine, int sheets) {
  uint32_t hash = 2166136261u;
  for (int s = 0; s < sheets; ++s) {
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kColumns; ++c) {
        for (const char ch : engine.ShowHeld({s, c, r}) + "|") {
          hash = (hash ^ static_cast<uint8_t>(ch)) * 16777619u;
        }
      }
    }
  }
  return hash;
}

int CountShown(TestEngine& engine, int sheets, const std::string& text) {
  int count = 0;
  for (int s = 0; s < sheets; ++s) {
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kColumns; ++c) count += engine.ShowHeld({s, c, r}) == text ? 1 : 0;
    }
  }
  return count;
}

void BM_Workbook(benchmark::State& state, Workbook workbook, Entry entry) {
  const int asked = static_cast<int>(state.range(0));
  const WorkbookShape shape = ShapeOf(workbook);
  const int sheets = shape.sheets == 0 ? std::max(2, asked / 52) : shape.sheets;
  std::vector<Write> writes = WorkbookFormulas(workbook, sheets, asked);
  Arrange(writes, entry);
  if (workbook == Workbook::kRing2Closed) {
    // The last row of s1 that holds formulas.
    const int perSheet = std::min(asked / sheets, kMostFormulas);
    const std::string last = std::to_string(2 + (perSheet - 1) / kColumns);
    writes.push_back({{0, 0, 0}, Utf16("=SUM('s1'!$A$" + last + ":$Z$" + last + ")")});
  }
  double work = 0;
  double evaluations = 0;
  double hash = 0;
  double circ = 0;
  for (auto _ : state) {
    auto engine = std::make_unique<TestEngine>(true, sheets);
    for (int s = 0; s < sheets; ++s) {
      const std::string name = SheetName(s);
      engine->handler->SetSheetName(2, s, Utf16(name), nullptr);
    }
    engine->handler->GetConsistentAccessGuard().reset();
    const uint64_t workBefore = engine->Manager().Graph().CycleCheckWork();
    const uint64_t evaluationsBefore = engine->Manager().EvaluationCount();
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < sheets; ++s) {
      for (int c = 0; c < kColumns; ++c) engine->Number({s, c, 0}, RowOneNumber(c));
    }
    for (size_t i = 0; i < writes.size(); ++i) {
      engine->Formula(writes[i].cell, writes[i].text);
      const bool sheetDone =
          i + 1 == writes.size() || writes[i + 1].cell.sheet != writes[i].cell.sheet;
      if (entry == Entry::kSheetBySheet && sheetDone)
        engine->handler->GetConsistentAccessGuard().reset();
    }
    auto guard = engine->handler->GetConsistentAccessGuard();
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    work = static_cast<double>(engine->Manager().Graph().CycleCheckWork() - workBefore);
    evaluations = static_cast<double>(engine->Manager().EvaluationCount() - evaluationsBefore);
    hash = ShownHash(*engine, sheets);
    circ = CountShown(*engine, sheets, "#CIRC!");
    const bool cyclic = workbook == Workbook::kRing2Closed || workbook == Workbook::kCyclesOf5 ||
                        workbook == Workbook::kSmallSheets;
    if ((circ > 0) != cyclic) state.SkipWithError("wrong cycle marks");
    if (workbook == Workbook::kCyclesOf5 && circ != static_cast<double>(writes.size())) {
      state.SkipWithError("a cell of a cycle without #CIRC!");
    }
    guard.reset();
  }
  state.counters["formulas"] = static_cast<double>(writes.size());
  state.counters["work_per_formula"] = work / static_cast<double>(writes.size());
  state.counters["evaluations_per_formula"] = evaluations / static_cast<double>(writes.size());
  state.counters["circ"] = circ;
  state.counters["hash"] = hash;
}

// ---------------------------------------------------------------- rewrites on a cycle

enum class Rewrites { kAtTheEnd, kEvery10, kShuffledEvery };

void BM_Rewrite(benchmark::State& state, Rewrites rewrites) {
  const int formulas = rewrites == Rewrites::kShuffledEvery
                           ? std::min(static_cast<int>(state.range(0)), kColumns * (kRows - 2))
                           : kColumns * (kRows - 2);
  const int k = rewrites == Rewrites::kAtTheEnd ? static_cast<int>(state.range(0)) : 0;
  std::vector<int> order(static_cast<size_t>(formulas));
  std::iota(order.begin(), order.end(), 0);
  if (rewrites == Rewrites::kShuffledEvery) {
    std::shuffle(order.begin(), order.end(), std::mt19937(kShuffleSeed));
  }
  const int writes = rewrites == Rewrites::kEvery10
                         ? std::min(formulas, static_cast<int>(state.range(0)))
                         : formulas;
  const CellAddress y{0, 24, kRows - 1};
  const CellAddress z{0, 25, kRows - 1};
  double work = 0;
  double hash = 0;
  int rewritten = 0;
  for (auto _ : state) {
    auto engine = std::make_unique<TestEngine>(true, 1);
    engine->handler->GetConsistentAccessGuard().reset();
    const uint64_t workBefore = engine->Manager().Graph().CycleCheckWork();
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kColumns; ++c) engine->Number({0, c, 0}, RowOneNumber(c));
    rewritten = 0;
    auto rewrite = [&] { engine->Formula(y, Utf16("=Z100+" + std::to_string(++rewritten))); };
    auto cycle = [&] {
      engine->Formula(z, u"=Y100");
      engine->Formula(y, u"=Z100");
    };
    if (rewrites != Rewrites::kAtTheEnd) cycle();
    for (int i = 0; i < writes; ++i) {
      const CellAddress cell = FormulaCell(order[static_cast<size_t>(i)]);
      engine->Formula(cell, FormulaText(Sheet::kAcyclic, cell));
      if (rewrites == Rewrites::kShuffledEvery || (rewrites == Rewrites::kEvery10 && i % 10 == 9)) {
        rewrite();
      }
    }
    if (rewrites == Rewrites::kAtTheEnd) {
      cycle();
      for (int i = 0; i < k; ++i) rewrite();
    }
    auto guard = engine->handler->GetConsistentAccessGuard();
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    work = static_cast<double>(engine->Manager().Graph().CycleCheckWork() - workBefore);
    hash = ShownHash(*engine, 1);
    if (engine->ShowHeld(y) != "#CIRC!" || engine->ShowHeld(z) != "#CIRC!") {
      state.SkipWithError("the cycle of two without #CIRC!");
    }
    guard.reset();
  }
  state.counters["formulas"] = writes;
  state.counters["rewrites"] = rewritten;
  state.counters["work_per_write"] = work / (writes + rewritten + 2);
  state.counters["hash"] = hash;
}

enum class CycleRewrites { kOneSheet, kAcrossSheets };

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct CycleRewriteRun {
  double cpuSeconds = -1;
  long rssBeforeKb = 0;
  long peakKb = 0;
  long rssAfterKb = 0;
  double evaluations = 0;
  bool right = false;
};

CycleRewriteRun RunCycleRewrites(CycleRewrites shape, int rewrites) {
  auto engine = std::make_unique<TestEngine>(true, shape == CycleRewrites::kOneSheet ? 1 : 100);
  std::vector<CellAddress> cycle;
  if (shape == CycleRewrites::kOneSheet) {
    for (int i = 0; i < 1000; ++i) cycle.push_back({0, i % kColumns, i / kColumns});
  } else {
    for (int s = 0; s < 100; ++s) {
      for (int r = 0; r < 41; ++r) cycle.push_back({s, 0, r});
    }
  }
  // A reference to `to` as the formula in `from` writes it.
  auto ref = [](const CellAddress& from, const CellAddress& to) {
    std::string column;
    for (int c = to.column + 1; c > 0; c = (c - 1) / 26) {
      column.insert(column.begin(), static_cast<char>('A' + (c - 1) % 26));
    }
    const std::string cell = column + std::to_string(to.row + 1);
    return from.sheet == to.sheet ? cell : "s" + std::to_string(to.sheet) + "!" + cell;
  };
  if (shape == CycleRewrites::kAcrossSheets) {
    for (int s = 0; s < 100; ++s) {
      engine->handler->SetSheetName(0, s, Utf16("s" + std::to_string(s)), nullptr);
    }
  }
  for (size_t i = 0; i < cycle.size(); ++i) {
    const CellAddress& next = cycle[(i + 1) % cycle.size()];
    engine->Formula(cycle[i], Utf16("=" + ref(cycle[i], next) + "+1"));
  }
  if (shape == CycleRewrites::kAcrossSheets) {
    engine->Formula({0, 1, 0}, u"=A1+1");
    for (int r = 1; r < 1000; ++r) {
      engine->Formula({0, 1, r}, Utf16("=B" + std::to_string(r) + "+1"));
    }
  }
  engine->handler->GetConsistentAccessGuard().reset();
  CycleRewriteRun run;
  run.rssBeforeKb = sheet::testing::StatusKb("VmRSS:");
  sheet::testing::ResetPeakRss();
  const uint64_t evaluations = engine->Manager().EvaluationCount();
  const double cpu = ProcessCpuSeconds();
  const std::string next = "=" + ref(cycle[0], cycle[1]) + "+";
  for (int i = 1; i <= rewrites; ++i) engine->Formula(cycle[0], Utf16(next + std::to_string(i)));
  auto guard = engine->handler->GetConsistentAccessGuard();
  run.cpuSeconds = ProcessCpuSeconds() - cpu;
  run.evaluations = static_cast<double>(engine->Manager().EvaluationCount() - evaluations);
  run.peakKb = sheet::testing::StatusKb("VmHWM:");
  run.rssAfterKb = sheet::testing::StatusKb("VmRSS:");
  run.right = std::all_of(cycle.begin(), cycle.end(),
                          [&](const CellAddress& c) { return engine->ShowHeld(c) == "#CIRC!"; });
  return run;
}

void BM_CycleCellRewrites(benchmark::State& state, CycleRewrites shape) {
  const int rewrites = static_cast<int>(state.range(0));
  CycleRewriteRun run;
  for (auto _ : state) {
    run = sheet::testing::RunForked<CycleRewriteRun>(
        [&] { return RunCycleRewrites(shape, rewrites); });
    state.SetIterationTime(std::max(run.cpuSeconds, 0.0));
    if (run.cpuSeconds < 0) state.SkipWithError("the forked case failed");
    if (!run.right) state.SkipWithError("a cycle cell without #CIRC!");
  }
  state.counters["rewrites"] = rewrites;
  state.counters["rewrite_cpu_s"] = run.cpuSeconds;
  state.counters["peak_mb"] = static_cast<double>(run.peakKb - run.rssBeforeKb) / 1024;
  state.counters["kept_mb"] = static_cast<double>(run.rssAfterKb - run.rssBeforeKb) / 1024;
  state.counters["evaluations"] = run.evaluations;
}

void RegisterWorkbook(Workbook workbook, std::initializer_list<Entry> entries,
                      std::initializer_list<int64_t> sizes) {
  for (Entry entry : entries) {
    const std::string name =
        std::string("BM_Workbook/") + ShapeOf(workbook).name + "/" + EntryName(entry);
    auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_Workbook, workbook, entry);
    for (const int64_t n : sizes) b->Arg(n);
    b->ArgName("n")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  }
}

void RegisterRewrite(Rewrites rewrites, const char* name, std::initializer_list<int64_t> sizes) {
  auto* b = benchmark::RegisterBenchmark((std::string("BM_Rewrite/") + name).c_str(), BM_Rewrite,
                                         rewrites);
  for (const int64_t n : sizes) b->Arg(n);
  b->ArgName(rewrites == Rewrites::kAtTheEnd ? "k" : "n")
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  const auto all = {Order::kRows, Order::kColumns, Order::kReversed, Order::kShuffled};
  Register(Sheet::kAcyclic, all);
  Register(Sheet::kCycleFirst, all);
  Register(Sheet::kCycleLast, {Order::kRows, Order::kShuffled});
  RegisterWorkbook(Workbook::kRing, {Entry::kRows, Entry::kColumns, Entry::kShuffled},
                   {2500, 5000, 10000, 25740});
  RegisterWorkbook(Workbook::kRing2, {Entry::kSheetsReversed, Entry::kShuffled},
                   {1300, 2600, 5200});
  RegisterWorkbook(Workbook::kRing2Closed, {Entry::kShuffled}, {1300, 2600, 5200});
  RegisterWorkbook(Workbook::kCyclesOf5, {Entry::kShuffled}, {1250, 2500, 5000});
  RegisterWorkbook(Workbook::kThreeRows, {Entry::kShuffled}, {2500, 5000, 10000});
  RegisterWorkbook(Workbook::kSmallSheets, {Entry::kRows, Entry::kSheetBySheet},
                   {5200, 10400, 20800});
  RegisterRewrite(Rewrites::kAtTheEnd, "at_the_end", {0, 30, 300, 3000});
  RegisterRewrite(Rewrites::kEvery10, "every_10", {500, 1000, 2000, 2548});
  RegisterRewrite(Rewrites::kShuffledEvery, "shuffled_every", {250, 500, 1000});
  for (const auto& [shape, name] : {std::pair{CycleRewrites::kOneSheet, "one_sheet"},
                                    std::pair{CycleRewrites::kAcrossSheets, "across_sheets"}}) {
    benchmark::RegisterBenchmark((std::string("BM_CycleCellRewrites/") + name).c_str(),
                                 BM_CycleCellRewrites, shape)
        ->Arg(0)
        ->Arg(300)
        ->Arg(3000)
        ->Arg(10000)
        ->ArgName("k")
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
