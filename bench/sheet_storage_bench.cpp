// Cell storage: cells written and read per second, memory per stored number cell, and the
// growth of interning many distinct formula texts (should be close to linear).
#include <benchmark/benchmark.h>

#include <string>

#include "storage/common/counting_heap.h"
#include "storage/memory_handler.h"

namespace {

using sheet::storage::CellAddress;
using sheet::storage::CMemoryHandler;
using sheet::storage::CountingHeap;
using sheet::storage::KindNumber;

constexpr int kColumns = 10;

CellAddress Cell(int64_t i) {
  return {0, static_cast<int32_t>(i % kColumns), static_cast<int32_t>(i / kColumns)};
}

struct Engine {
  Engine() { handler->Init(&heap, &heap); }
  CountingHeap heap;
  sheet::base::RefPtr<CMemoryHandler> handler = sheet::base::MakeRef<CMemoryHandler>();
};

void BM_WriteNumbers(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    Engine e;
    for (int64_t i = 0; i < n; ++i) e.handler->SetNumber(Cell(i), double(i), KindNumber, false);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WriteNumbers)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadNumbers(benchmark::State& state) {
  const int64_t n = state.range(0);
  Engine e;
  for (int64_t i = 0; i < n; ++i) e.handler->SetNumber(Cell(i), double(i), KindNumber, false);
  for (auto _ : state) {
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += e.handler->GetNumber(Cell(i));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReadNumbers)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_WriteTexts(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    Engine e;
    for (int64_t i = 0; i < n; ++i)
      e.handler->SetText(Cell(i), u"text " + std::u16string(1, u'a' + i % 26), false, false);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WriteTexts)->Arg(100000)->Unit(benchmark::kMillisecond);

// Heap bytes per stored number cell for a dense area (block memory only; the band and block
// objects add a few bytes per 1000 cells).
void BM_MemoryPerNumberCell(benchmark::State& state) {
  const int64_t n = state.range(0);
  double perCell = 0;
  for (auto _ : state) {
    Engine e;
    for (int64_t i = 0; i < n; ++i) e.handler->SetNumber(Cell(i), 1.5, KindNumber, false);
    perCell = static_cast<double>(e.heap.LiveBytes()) / static_cast<double>(n);
  }
  state.counters["bytes_per_cell"] = perCell;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MemoryPerNumberCell)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Distinct formula texts, one per cell: interning must stay close to linear.
void BM_InternDistinctFormulas(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    Engine e;
    for (int64_t i = 0; i < n; ++i) {
      const std::string digits = std::to_string(i);
      std::u16string text = u"=SUM(A1:B2)+";
      text.append(digits.begin(), digits.end());
      e.handler->SetFormula(Cell(i), text);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}
BENCHMARK(BM_InternDistinctFormulas)
    ->RangeMultiplier(2)
    ->Range(12500, 50000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
