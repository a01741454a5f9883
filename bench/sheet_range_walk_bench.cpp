// Functions over stored ranges, evaluated through the store's formula context: ranges inside the
// written area of a sheet, and ranges that reach far past it (whole columns, the whole grid),
// which must cost about what the written part costs. Each iteration is one whole evaluation of
// the formula; the sheet holds 26 columns x 100 rows of numbers (A1:Z100) and nothing else.
#include <benchmark/benchmark.h>

#include <string>

#include "base/heap.h"
#include "data_handler/recalculation/store_formula_context.h"
#include "formula/calculation_engine.h"
#include "formula/formula_rep.h"
#include "storage/memory_handler.h"

namespace {

using sheet::base::CellAddress;
namespace formula = sheet::formula;
namespace storage = sheet::storage;

struct Store {
  Store() : heap(sheet::base::ProcessHeap()) {
    memory->Init(&heap, &heap);
    memory->InsertSheets(0, 2);
    for (int32_t column = 0; column < 26; ++column) {
      for (int32_t row = 0; row < 100; ++row) {
        memory->SetNumber({0, column, row}, column * 100.0 + row, storage::KindNumber, false);
      }
    }
    // Folds of equal ranges are not shared here: every iteration walks its range.
    context.SetSharesRangeResults(false);
    engine->Update(&context);
  }
  sheet::base::CSpreadsheetHeapImpl heap;
  sheet::base::RefPtr<storage::CMemoryHandler> memory =
      sheet::base::MakeRef<storage::CMemoryHandler>();
  formula::Ptr<formula::CCalculationEngine> engine =
      sheet::base::MakeRef<formula::CCalculationEngine>();
  sheet::data_handler::CStoreFormulaContext context{memory.get(), engine.get()};
};

const char* const kFormulas[] = {
    "=SUM(A1:Z100)",
    "=SUM(A1:A1048576)",
    "=SUM(A1:XFD1048576)",
    "=AND(B1:XFD1048576)",
    "=COUNTA(A1:XFD1048576)",
    "=COUNTIF(A1:Z100,\">500\")",
    "=COUNTIF(A1:A1048576,\">50\")",
    "=SUMIF(A1:Z100,\">500\",B1:AA100)",
    "=SUMIF(A1:XFD1048576,\">500\",B1:XFD1048576)",
};

void BM_RangeFunction(benchmark::State& state) {
  Store s;
  const std::string text = kFormulas[state.range(0)];
  constexpr CellAddress kBase{0, 40, 200};  // an unwritten cell of the sheet
  formula::Ptr<formula::CFormulaRep> compiled;
  s.engine->CompileFormula(std::u16string(text.begin(), text.end()), kBase, compiled, false);
  if (!compiled) {
    state.SkipWithError("no formula");
    return;
  }
  formula::FormulaValue result;
  const auto code = formula::EvaluateFormula(*compiled, &s.context, kBase, result);
  std::u16string shown;
  result.ToText(shown);
  state.SetLabel(text + " -> " + std::to_string(static_cast<int32_t>(code)) + " " +
                 std::string(shown.begin(), shown.end()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(formula::EvaluateFormula(*compiled, &s.context, kBase, result));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeFunction)->DenseRange(0, std::size(kFormulas) - 1);

}  // namespace

BENCHMARK_MAIN();
