// CRecalculator: keeps formula results current, one step at a time.
//
// It owns the pending cells (the cells waiting for calculation, in calculation order) and works
// them from the front: a step either queues the dependents of the changed cells after them
// (through the dependency graph) or evaluates one formula and stores its result. A long
// evaluation asks between its steps whether it must give way (the GiveWay callback); when it
// must, the cell is parked at the front of the list and resumes where it stopped.
//
// Threads: Recalculate and everything that changes the list run on the thread that applies
// requests (the worker, or the inline caller). HasPendingWork and IsCellPending may be asked from
// any thread. The result is stored with the structure lock held for writing (borrowed from the
// change manager); the graph, the store and the engine are borrowed and must outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "data_handler/recalculation/cell_marks.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "data_handler/recalculation/pending_cells.h"
#include "formula/calculation_engine.h"
#include "formula/formula_context.h"
#include "storage/memory_handler.h"
#include "storage/sync_aliases.h"

namespace sheet::data_handler {

using base::EErrorValue;
// The layer's synchronisation types (the structure lock, the change manager's per-thread markers).
using storage::PerThread;
using storage::QueuingRwMutex;

class CRecalculator {
 public:
  // True when the evaluation under way must stop at its next step and let waiting requests in.
  using GiveWay = std::function<bool()>;
  // Takes one log line's message; called on the thread that recalculates.
  using LogSink = std::function<void(std::string_view message)>;

  CRecalculator(CDependencyGraph& graph, QueuingRwMutex& structureLock, GiveWay giveWay);

  // The store, the engine and the context formulas are evaluated in (all borrowed); once,
  // before the first step.
  void Attach(storage::CMemoryHandler* memory, formula::CCalculationEngine* engine,
              formula::IFormulaContext* context);

  // Where faults of the evaluation go (an exception that an evaluation or the storing of its
  // result raised: the cell shows #VALUE!, and the first fault of each cell is logged). None: not
  // logged. Set before the first step.
  void SetLogSink(LogSink sink) { log_ = std::move(sink); }

  // ---- pending cells
  // Queues the cell at the back (moving an entry it already has).
  void AddPendingCell(const CellAddress& cell) { pending_.Append(cell); }
  // Queues the cell at the back unless it is pending; answers whether it was queued.
  bool AddPendingCellIfAbsent(const CellAddress& cell) { return pending_.AppendIfAbsent(cell); }
  // Queues the cell's dependents after it (done before the next evaluation).
  void QueueDependents(const CellAddress& cell) { pending_.AddRoot(cell); }
  // Any thread.
  bool HasPendingWork() const { return !pending_.Empty(); }
  bool IsCellPending(const CellAddress& cell) { return pending_.Contains(cell); }
  // Renumbers the sheets of the pending cells: map gives the new sheet, or none to drop the cell.
  void RemapSheets(const std::function<std::optional<int32_t>(int32_t)>& map) {
    pending_.RemapSheets(map);
  }
  void RemapCells(const std::function<std::optional<CellAddress>(const CellAddress&)>& map) {
    pending_.RemapCells(map);
  }

  // ---- evaluations
  // One step: queues the dependents of the changed cells, or evaluates the front cell and stores
  // its result. Answers the cell whose result was stored (none when the step queued dependents,
  // parked its cell or found no formula).
  std::optional<CellAddress> Recalculate();
  // Ends the evaluation that a pending cell's formula keeps between steps (a structural change
  // would leave its positions wrong).
  void AbandonPartialEvaluations();
  // The cell's formula is replaced or dropped: an evaluation of it that gave way is ended.
  void EndEvaluationOf(const CellAddress& cell, formula::CFormulaRep& formula);
  // Formula evaluations started so far (any thread).
  uint64_t EvaluationCount() const { return evaluations_.load(std::memory_order_relaxed); }

 private:
  void ExpandRoots();
  // Logs the exception being handled as the cell's fault, unless the cell has had one logged.
  void LogFault(const CellAddress& cell, const char* step);
  void StoreResult(const CellAddress& cell, EErrorValue status, const formula::FormulaValue& v);

  CDependencyGraph& graph_;
  QueuingRwMutex& structureLock_;
  GiveWay giveWay_;
  storage::CMemoryHandler* memory_ = nullptr;
  formula::CCalculationEngine* engine_ = nullptr;
  formula::IFormulaContext* context_ = nullptr;
  CPendingCells pending_;  // guarded by its own mutex (see CPendingCells)
  // Worker only, no lock:
  std::optional<CellAddress> parked_;  // the cell whose evaluation gave way
  std::vector<CellAddress> expandOrder_;
  CCellMarks expandRoots_;
  LogSink log_;
  CellSet faultsLogged_;
  std::atomic<uint64_t> evaluations_{0};
};

}  // namespace sheet::data_handler
