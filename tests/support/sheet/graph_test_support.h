// A store and a formula engine with a dependency graph and a recalculator over them, and no
// change manager: tests put formulas in place as the change manager's formula application does
// and drive the recalculation steps themselves, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/heap.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "data_handler/recalculation/recalculator.h"
#include "data_handler/recalculation/reference_cursor.h"
#include "data_handler/recalculation/store_formula_context.h"

namespace sheet::data_handler::testing {

class GraphFixture {
  // First in, last out: the store allocates from them until it goes.
  base::CSpreadsheetHeapImpl heapA_;
  base::CSpreadsheetHeapImpl heapB_;

 public:
  explicit GraphFixture(int32_t sheets = 1)
      : heapA_(base::ProcessHeap()), heapB_(base::ProcessHeap()) {
    memory = base::MakeRef<storage::CMemoryHandler>();
    memory->Init(&heapA_, &heapB_);
    memory->InsertSheets(0, sheets);
    engine = base::MakeRef<formula::CCalculationEngine>();
    context = std::make_unique<CStoreFormulaContext>(memory.get(), engine.get());
    engine->Update(context.get());
    graph.Attach(memory.get(), engine.get());
    recalculator.Attach(memory.get(), engine.get(), context.get());
  }

  void Number(const CellAddress& cell, double value) {
    memory->SetNumber(cell, value, 3, true);
    recalculator.AddPendingCell(cell);
    recalculator.QueueDependents(cell);
  }
  // Compiles and stores the formula, links it into the graph and queues it with its dependents;
  // answers the cycle check's verdict (false: circular), whose cells on a cycle go to onCycle.
  bool Formula(const CellAddress& cell, const std::u16string& text) {
    RefPtr<formula::CFormulaRep> formula = Store(cell, text);
    std::vector<CellSpan> spans;
    std::vector<uint8_t> flags;
    ReadSpansAndFlags(*formula, cell, spans, flags);
    onCycle.clear();
    const bool acyclic = graph.CheckNewFormula(onCycle, *formula, cell, spans);
    graph.LinkReadSpans(cell, spans, flags, 0);
    recalculator.AddPendingCell(cell);
    recalculator.QueueDependents(cell);
    return acyclic;
  }
  // The same without the cycle check (as a structural change links the formulas it rewrites
  // before it checks them).
  void StoreAndLink(const CellAddress& cell, const std::u16string& text) {
    RefPtr<formula::CFormulaRep> formula = Store(cell, text);
    std::vector<CellSpan> spans;
    std::vector<uint8_t> flags;
    ReadSpansAndFlags(*formula, cell, spans, flags);
    graph.LinkReadSpans(cell, spans, flags, 0);
    recalculator.AddPendingCell(cell);
    recalculator.QueueDependents(cell);
  }
  // Compiles the formula and stores it in the cell.
  RefPtr<formula::CFormulaRep> Store(const CellAddress& cell, const std::u16string& text) {
    RefPtr<formula::CFormulaRep> formula;
    engine->CompileFormula(text, cell, formula, false);
    EXPECT_TRUE(formula) << "does not compile";
    const std::u16string stored = formula->TakeStoredText(cell);
    memory->Values().SetFormula(cell, stored, storage::CStringHeap::TextHash(stored));
    engine->SetFormulaRep(memory->Values().FormulaIdOf(cell), formula);
    return formula;
  }
  // Runs recalculation steps until nothing is pending or `limit` steps were taken; answers the
  // cells whose results were stored, in order.
  std::vector<CellAddress> Recalculate(int limit = 1000) {
    std::vector<CellAddress> stored;
    for (int i = 0; i < limit && recalculator.HasPendingWork(); ++i) {
      if (auto cell = recalculator.Recalculate()) stored.push_back(*cell);
    }
    return stored;
  }
  double NumberAt(const CellAddress& cell) { return memory->GetNumber(cell); }
  // Whether `from`'s formula leads to `to` along formula references, walking every formula cell
  // it reaches: the plain answer that the graph's searches are compared with.
  bool ReachesByPlainWalk(const CellAddress& from, const CellAddress& to) {
    std::vector<CellAddress> stack{from};
    std::vector<CellAddress> seen;
    while (!stack.empty()) {
      const CellAddress x = stack.back();
      stack.pop_back();
      RefPtr<formula::CFormulaRep> formula = graph.FormulaOf(x);
      if (!formula) continue;
      ReferenceCursor cursor(formula, x);
      CellAddress t;
      while (cursor.Next(t)) {
        if (t == to) return true;
        if (!memory->HasFormula(t) || std::find(seen.begin(), seen.end(), t) != seen.end()) {
          continue;
        }
        seen.push_back(t);
        stack.push_back(t);
      }
    }
    return false;
  }
  bool OnCycleByPlainWalk(const CellAddress& cell) { return ReachesByPlainWalk(cell, cell); }

  bool giveWay = false;
  std::vector<CellAddress> onCycle;  // the last Formula's
  RefPtr<storage::CMemoryHandler> memory;
  RefPtr<formula::CCalculationEngine> engine;
  std::unique_ptr<CStoreFormulaContext> context;
  CDependencyGraph graph;
  QueuingRwMutex structureLock;
  CRecalculator recalculator{graph, structureLock, [this] { return giveWay; }};
};

}  // namespace sheet::data_handler::testing
