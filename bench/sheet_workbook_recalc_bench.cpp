// Recalculation of a whole workbook on the change manager's worker: the generated benchmark
// workbook (26 columns x 100 rows per sheet: numbers, arithmetic, running SUMs, IF, ROUND, ABS,
// MOD, links to the previous sheet), or eleven sheets that each sum the whole previous one under
// names whose order agrees or disagrees with their dependencies, is built once; each iteration
// changes the first sheet's A1, which every later sheet depends on, and waits for the guard. So
// the time is the dependents walk and the evaluation of nearly every formula, without parsing or
// applying formulas.
//
//   build/sheet_workbook_recalc_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sheet/engine_test_support.h"

namespace {

using sheet::base::CellAddress;
using sheet::data_handler::testing::TestEngine;

constexpr int kColumns = 26;
constexpr int kRows = 100;

std::string SheetName(int sheet) {
  char name[16];
  std::snprintf(name, sizeof name, "S%03d", sheet + 1);
  return name;
}

// The generator's cell texts for a row (1-based r) of a sheet; the numbers are fixed here.
std::string CellText(int sheet, int column, int r) {
  const std::string R = std::to_string(r);
  const std::string prev = sheet > 0 ? SheetName(sheet - 1) + "!" : "";
  switch (column) {
    case 0:
      return std::to_string((r * 37 + sheet * 11) % 900 - 450) + ".25";
    case 1:
      return std::to_string((r * 13 + sheet * 7) % 100) + ".5";
    case 2:
      return std::to_string((r * 101 + sheet) % 1000);
    case 3:
      return "=A" + R + "+B" + R + "*C" + R + "/100";
    case 4:
      return "=SUM(D1:D" + R + ")";
    case 5:
      return "=IF(A" + R + ">0,A" + R + "*2,B" + R + "-A" + R + ")";
    case 6:
      return "=ROUND(D" + R + "/7,3)";
    case 7:
      return "=ABS(A" + R + "-B" + R + "*3)";
    case 8:
      return "=MOD(C" + R + "*7+3,11)";
    case 9:
      return sheet > 0 ? "=" + prev + "J" + R + "*0.5+" + prev + "D" + R + "/10" : "761.33";
    case 10:
      return sheet > 0 ? "=" + prev + "K" + R + "+A" + R + "/100" : "=A" + R + "/100";
    case 11:
      return "=SUM(A" + R + ":C" + R + ")";
    case 12:
      return "=IF(MOD(C" + R + ",2)=0,ROUND(B" + R + "*1.5,1),ABS(A" + R + "))";
    case 13:
      return "=(A" + R + "-B" + R + ")*(C" + R + "+1)/(B" + R + "+1)";
    case 14:
      return "=SUM(N1:N" + R + ")";
    case 15:
      return "=ROUND(SUM(G1:G" + R + "),2)";
    case 16:
      return "=MOD(ROUND(ABS(D" + R + ")*100,0),97)";
    case 17:
      return "46.12";
    case 18:
      return "=R" + R + "*2-D" + R;
    case 19:
      return "=IF(S" + R + ">E" + R + ",S" + R + ",E" + R + ")";
    case 20:
      return sheet > 0 ? "=" + prev + "U" + R + "+" + prev + "T" + R + "/1000" : "7.21";
    case 21:
      return "=ABS(U" + R + "-J" + R + ")";
    case 22:
      return "=ROUND(V" + R + "+K" + R + ",4)";
    case 23:
      return "=SUM(W1:W" + R + ")/" + R;
    case 24:
      return "=MOD(ABS(ROUND(X" + R + ",0)),13)";
    default:
      return sheet > 0 ? "=" + prev + "Z" + R + "+I" + R + "+Q" + R : "=Y" + R + "+I" + R;
  }
}

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void BM_WorkbookRecalculation(benchmark::State& state) {
  const int sheets = static_cast<int>(state.range(0));
  TestEngine engine(true, sheets);
  for (int s = 0; s < sheets; ++s) {
    engine.handler->SetSheetName(2, s, Utf16(SheetName(s)), nullptr);
  }
  for (int s = 0; s < sheets; ++s) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 0; c < kColumns; ++c) {
        const std::string text = CellText(s, c, r);
        const CellAddress cell{s, c, r - 1};
        if (text.front() == '=') {
          engine.Formula(cell, Utf16(text));
        } else {
          engine.Number(cell, std::stod(text));
        }
      }
    }
  }
  { auto guard = engine.handler->GetConsistentAccessGuard(); }
  const uint64_t before = engine.Manager().EvaluationCount();
  double value = 1.5;
  for (auto _ : state) {
    engine.Number({0, 0, 0}, value);
    value += 1.0;
    auto guard = engine.handler->GetConsistentAccessGuard();
    benchmark::DoNotOptimize(guard);
  }
  state.counters["evaluations"] =
      benchmark::Counter(static_cast<double>(engine.Manager().EvaluationCount() - before) /
                         static_cast<double>(state.iterations()));
}

// Eleven sheets of `rows` rows by 26 columns: sheet k > 0 holds =SUM(<sheet k-1>!A1:Z100) in
// every cell, the first sheet numbers. Named s0 to s10 their order (the byte order of the names)
// disagrees with the order of their dependencies (s10 is the third sheet); named s00 to s10 it
// agrees. Each iteration changes the first sheet's A1, which every formula depends on.
void BM_SheetOrderRecalculation(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool padded = state.range(1) != 0;
  constexpr int kSheets = 11;
  std::vector<std::string> names;  // by dependency: names[k] reads names[k - 1]
  for (int k = 0; k < kSheets; ++k) {
    names.push_back((padded && k < 10 ? "s0" : "s") + std::to_string(k));
  }
  std::vector<std::string> order = names;  // by sheet index
  std::sort(order.begin(), order.end());
  TestEngine engine(true, kSheets);
  for (int s = 0; s < kSheets; ++s) {
    engine.handler->SetSheetName(2, s, Utf16(order[static_cast<size_t>(s)]), nullptr);
  }
  for (int s = 0; s < kSheets; ++s) {
    const auto k =
        std::find(names.begin(), names.end(), order[static_cast<size_t>(s)]) - names.begin();
    const std::u16string text =
        k == 0 ? u"" : Utf16("=SUM(" + names[static_cast<size_t>(k - 1)] + "!A1:Z100)");
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        if (k == 0) {
          engine.Number({s, column, row}, 1);
        } else {
          engine.Formula({s, column, row}, text);
        }
      }
    }
  }
  { auto guard = engine.handler->GetConsistentAccessGuard(); }
  const uint64_t before = engine.Manager().EvaluationCount();
  double value = 1.5;
  for (auto _ : state) {
    engine.Number({0, 0, 0}, value);
    value += 1.0;
    auto guard = engine.handler->GetConsistentAccessGuard();
    benchmark::DoNotOptimize(guard);
  }
  state.counters["evaluations"] =
      benchmark::Counter(static_cast<double>(engine.Manager().EvaluationCount() - before) /
                         static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_WorkbookRecalculation)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SheetOrderRecalculation)
    ->ArgsProduct({{30, 100}, {0, 1}})
    ->ArgNames({"rows", "padded"})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
