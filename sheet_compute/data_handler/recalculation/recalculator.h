// CRecalculator: keeps formula results current, one step at a time.
//
// It owns the pending cells (the cells waiting for calculation, in calculation order) and works
// them from the front: a step either queues the dependents of the changed cells after them
// (through the dependency graph) or evaluates one formula and stores its result. A long
// evaluation asks between its steps whether it must give way (the GiveWay callback); when it
// must, the cell is parked at the front of the list and resumes where it stopped.
//
// Inputs still to come: while sheets are loaded one after the other, the worker says which is
// the first sheet still to come (SetFirstSheetToCome). A formula that reads such a sheet, or a
// cell that waits, waits too (CWaitingCells): pending, outside the order, so that it is computed
// once its inputs are there rather than now and again then. When the dependents of changed cells
// are queued, the formulas linked since the last time that read a later sheet or a sheet with
// waiting cells are looked at, and whatever reads a waiting cell waits along with it; the cells
// that waited for a sheet now come, and what waited only for them, join the order behind the
// cells queued then. With no sheet to come, every waiting cell joins it, in dependency order.
// With no sheet ever to come, the order is exactly that of the cells and their dependents.
// Dependents whose value cannot change are left where they are: a cell on a standing cycle that
// showed #CIRC! before the change keeps it (CDependencyGraph::CollectChangedDependentsInto).
//
// Threads: Recalculate and everything that changes the list run on the thread that applies
// requests (the worker, or the inline caller). HasPendingWork and the pending lookups may be
// asked from any thread. The result is stored with the structure lock held for writing (borrowed
// from the change manager); the graph, the store and the engine are borrowed and must outlive it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data_handler/recalculation/cell_marks.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "data_handler/recalculation/pending_cells.h"
#include "data_handler/recalculation/waiting_cells.h"
#include "formula/calculation_engine.h"
#include "formula/formula_context.h"
#include "storage/common/sync_aliases.h"
#include "storage/memory_handler.h"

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

  // A request is about to be applied: what formulas read may change, so the cycle verdicts
  // that the steps since the last request shared are dropped (see the graph's).
  void NoteRequestComing() { graph_.NoteRequestComing(); }

  // ---- pending cells
  // Queues the cell at the back (moving an entry it already has).
  void AddPendingCell(const CellAddress& cell) { pending_.Append(cell); }
  // Queues the cell at the back unless it is pending; answers whether it was queued.
  bool AddPendingCellIfAbsent(const CellAddress& cell) { return pending_.AppendIfAbsent(cell); }
  // Queues the cell's dependents after it (done before the next evaluation).
  void QueueDependents(const CellAddress& cell) { pending_.AddRoot(cell); }
  // Any thread: a cell is pending, waiting, or a root not expanded yet.
  bool HasPendingWork() const { return !pending_.Empty(); }
  // Any thread: the cell is queued or waits, or it depends on a changed cell whose dependents are
  // not queued yet, as far as the last root view (UpdateRootView) tells; Unknown when it does not
  // cover every root. The view holds what the expansion will queue: a cell that keeps its #CIRC!
  // on a standing cycle is not pending for it.
  CPendingCells::Lookup FindPendingCell(const CellAddress& cell) { return pending_.Find(cell); }
  // Worker only: gives the lookups the dependents of the roots as they stand.
  void UpdateRootView();
  // Any thread: asks the worker for a root view; answers a ticket for WaitForRootView.
  uint64_t AskForRootView();
  bool IsRootViewAsked() const { return rootViewAsked_.load(std::memory_order_acquire); }
  // Worker only: UpdateRootView for every thread that has asked.
  void ServeRootView();
  // Returns once the view asked with the ticket is there, or `stopped` answers true (checked
  // whenever the worker serves a view or Wake is called).
  void WaitForRootView(uint64_t ticket, const std::function<bool()>& stopped);
  // Wakes WaitForRootView's waiters (the worker has stopped).
  void WakeRootViewWaiters();

  // ---- inputs still to come
  static constexpr int32_t kNoSheetToCome = std::numeric_limits<int32_t>::max();
  // The first sheet whose cells are still to come (kNoSheetToCome: none); worker, before a step.
  // Once a cycle has been found nothing waits any more: the formulas that read a cycle show what
  // the order of computing makes of it, and that order is then the cells' and their dependents'.
  // A sheet past the workbook's last is no sheet to come: everything that waits is free then.
  void SetFirstSheetToCome(int32_t sheet);
  // Worker only: whether a step has anything to do with the sheets to come as set: cells queued,
  // roots to expand, or waiting cells free to join the order.
  bool HasWorkToDo() {
    if (waiting_.Empty()) return !pending_.Empty();
    return pending_.HasRoots() || CanReleaseWaiting() || pending_.QueuedCount() > 0;
  }
  // A formula was linked to the cells it reads (`spans`, its ReadSpans): it is looked at when
  // its dependents are queued. Worker only.
  void NoteLinkedFormula(const CellAddress& cell, std::span<const CellSpan> spans);
  // Every waiting cell joins the order, in dependency order (a structural change moves cells).
  void ReleaseAllWaiting();
  // Cells waiting now (worker; for tests).
  size_t WaitingCount() const { return waiting_.Count(); }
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
  // Queues the roots' dependents (as waiting ones where they wait) and the waiting cells free to
  // join the order; the cells found on a cycle since the last expansion count as changed.
  void ExpandRoots();
  // Flags a queued reader as needing calculation; a block that cannot be read leaves it as is.
  void MarkForCalculation(const CellAddress& cell);
  // Takes the cells that wait out of `queued` (in dependency order) into waiting_ and `waits`.
  void SplitOffWaiting(std::vector<CellAddress>& queued, std::vector<CellAddress>& waits);
  bool CanReleaseWaiting() const {
    return !waiting_.Empty() && (firstSheetToCome_ == kNoSheetToCome ||
                                 waiting_.HasSheetReadersBefore(firstSheetToCome_));
  }
  // The waiting cells free to join the order now, in dependency order, taken from waiting_.
  std::vector<CellAddress> TakeReleasedWaiting();
  // What keeps a formula cell from being computed now.
  enum class Blocker { None, Sheet, Cell };
  // `sheet`: for Blocker::Sheet, the highest sheet the formula reads.
  Blocker BlockerOf(const CellAddress& cell, int32_t& sheet);
  // The waiting cells that read `roots` (waiting too), transitively, roots first: every cell
  // after the cells it reads.
  std::vector<CellAddress> WaitingDependentsInOrder(const std::vector<CellAddress>& roots);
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
  int32_t firstSheetToCome_ = kNoSheetToCome;
  CWaitingCells waiting_;
  // NoteLinkedFormula's cells since the last expansion, each once (linkedListed_ marks them).
  std::vector<CellAddress> linkedToLookAt_;
  CCellMarks linkedListed_;
  CCellMarks lookAt_;  // scratch of SplitOffWaiting and the release
  CCellMarks tainted_;
  std::vector<CellSpan> blockerSpans_;
  // The root view asked by other threads: tickets handed out and served.
  std::atomic<bool> rootViewAsked_{false};
  std::mutex rootViewMutex_;
  std::condition_variable rootViewServed_;
  uint64_t rootViewTickets_ = 0;   // guarded by rootViewMutex_
  uint64_t rootViewServedTo_ = 0;  // guarded by rootViewMutex_
  LogSink log_;
  CellSet faultsLogged_;
  std::atomic<uint64_t> evaluations_{0};
};

}  // namespace sheet::data_handler
