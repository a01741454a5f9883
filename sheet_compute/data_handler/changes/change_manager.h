// CChangeManager: the single path by which the engine's content changes.
//
// Every change is a request node appended to a FIFO queue. One worker thread takes the requests
// from the front, applies them to the memory handler and the calculation engine, recalculates
// the formula cells that became pending, and reports changes through an optional callback.
// Without a worker (before StartWorker) every queue operation runs that loop on the caller's
// thread before it returns (inline mode). Readers that must see a settled state take a
// consistency guard (WaitForConsistency).
//
// The manager is a face over parts that each own one job and its fields:
// - CChangeRequests (its base): the queue operations and the formulas compiled ahead;
// - CChangeWorker: the request queue and the worker's loop, holding recalculation;
// - CConsistencyGuards: the guards' markers and read checks;
// - CCellChanges: the short requests and formulas applied to cells (the formula host's work);
// - CLongChanges: the structural changes;
// - CDependencyGraph and CRecalculator: who reads which cell, and the pending cells.
// The manager owns them, the structure lock and the change callback, wires them once (Update)
// and forwards to them; they call each other directly, never back into the manager but for the
// formula host that the store and the paste path are handed.
//
// Threads: any thread queues and takes guards; the worker applies, recalculates and notifies.
// Locks, in order: a marker's mutex, then the queue mutex; the structure lock (held for writing
// while a request is applied or a result stored) before the pending-cell mutex and every
// memory-handler lock. Callbacks run with no change-manager lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data_handler/changes/change_manager_cells.h"
#include "data_handler/changes/change_manager_formula_host.h"
#include "data_handler/changes/change_manager_guards.h"
#include "data_handler/changes/change_manager_notifier.h"
#include "data_handler/changes/change_manager_requests.h"
#include "data_handler/changes/change_manager_worker.h"
#include "data_handler/changes/change_request.h"
#include "data_handler/changes/long_changes.h"
#include "data_handler/changes/pending_shift.h"
#include "data_handler/changes/request_queue.h"
#include "data_handler/recalculation/back_references.h"
#include "data_handler/recalculation/cell_address_hash.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "data_handler/recalculation/recalculator.h"
#include "data_handler/recalculation/store_formula_context.h"
#include "formula/calculation_engine.h"
#include "storage/common/sync_aliases.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

class CStoreBackupMaker;

class CChangeManager final : public IFormulaHost,
                             public base::CReferenceCount,
                             public CChangeRequests {
 public:
  CChangeManager();
  // Stops the worker (requests still queued are dropped unapplied) and wakes every waiter.
  ~CChangeManager() override;
  CChangeManager(const CChangeManager&) = delete;
  CChangeManager& operator=(const CChangeManager&) = delete;

  // Wires the engine and the store (both borrowed, not counted); once, before any request.
  void Update(formula::CCalculationEngine* engine, storage::CMemoryHandler* memory);
  // The engine's view of the store, owned here; hand it to CCalculationEngine::Update.
  formula::IFormulaContext* FormulaContext() { return context_.get(); }
  // Whether formulas folding the same range share the fold's result (on by default; the
  // results are the same either way). Set before the first request.
  void SetSharesRangeResults(bool shares) { context_->SetSharesRangeResults(shares); }
  // Folds answered from a shared result so far (worker's count; for tests).
  uint64_t SharedRangeResults() const { return context_->SharedRangeResults(); }
  void StartWorker() { worker_.Start(); }
  // After a load replaced the store, with the worker held off: compiles every formula entry's
  // stored text again (for {0, 0, 0}, the stored form accepted), registers it under the entry's
  // id and links the cells that use it as the dependency index's readers.
  void ReloadFormulas();
  // Where the engine's faults are logged (see CRecalculator::SetLogSink): called on the worker
  // (or the inline caller), so the sink must take lines from that thread. Before StartWorker.
  void SetLogSink(CRecalculator::LogSink sink) { recalculator_.SetLogSink(std::move(sink)); }
  // Called by the destructor once the worker has stopped, while everything else is still there
  // (objects handed to clients let go of the engine there). Replaces the previous one.
  void SetStoppedHook(std::function<void()> hook) { stoppedHook_ = std::move(hook); }
  // Deferred formula update of a structural change; worker only, applied at the change's end.
  void QueueUpdateFormula(const CellAddress& cell, std::u16string text,
                          RefPtr<formula::CFormulaRep> formula) {
    long_.QueueUpdateFormula(cell, std::move(text), std::move(formula));
  }

  // ---- the worker's loop (see CChangeWorker)
  bool RunWorkerStep() { return worker_.RunWorkerStep(); }
  bool ProcessNextRequest() { return worker_.ProcessNextRequest(); }
  void Recalculate() { worker_.Recalculate(); }

  // ---- holding recalculation, and recalculation points
  // While held, the worker applies requests but computes pending cells only at a recalculation
  // point, and a consistency guard waits only for the requests queued before it. Otherwise the
  // worker computes pending cells whenever it runs out of requests, a moment that depends on
  // thread timing: where a formula reads a cycle, the order of computing decides what it shows,
  // so a bulk load that is not held can give different results from run to run.
  void HoldRecalculation(bool hold) { worker_.HoldRecalculation(hold); }
  // Queues a point at which the worker computes every pending cell before it applies anything
  // queued behind it; the worker then takes the point off the queue itself. The cells of sheet
  // `firstSheetToCome` and after are still to come: the formulas that read them, directly or
  // through formulas that wait, wait for a later point (or the end of the hold). Null without a
  // worker (inline application computes at once anyway).
  RefPtr<CConsistencyRequestNode> QueueRecalculationPoint(
      int32_t firstSheetToCome = CRecalculator::kNoSheetToCome) {
    return worker_.QueueRecalculationPoint(firstSheetToCome);
  }
  // Returns once the worker has passed the point (or has stopped); at once for null.
  void WaitForRecalculationPoint(const RefPtr<CConsistencyRequestNode>& point) {
    worker_.WaitForRecalculationPoint(point);
  }

  // ---- consistency (see CConsistencyGuards)
  RefPtr<CConsistencyRequestNode> WaitForConsistency(int32_t flags) {
    return guards_.WaitForConsistency(flags);
  }
  bool IsGuardCurrent(const CConsistencyRequestNode* marker) {
    return guards_.IsGuardCurrent(marker);
  }
  using ReadAccess = CConsistencyGuards::ReadAccess;
  ReadAccess CheckReadAccess(int32_t flags) { return guards_.CheckReadAccess(flags); }
  void ReleaseConsistency(CConsistencyRequestNode* marker) { guards_.ReleaseConsistency(marker); }
  bool IsBusy() const { return worker_.IsBusy(); }
  // Any thread: the cell waits for calculation, as the changes applied so far make it (also
  // when its dependents are not queued yet; then this may wait for the worker to look them up).
  bool IsCellPending(const CellAddress& cell);
  // Cells waiting for inputs still to come (worker's count; for tests).
  size_t WaitingCellCount() const { return recalculator_.WaitingCount(); }
  // True on the thread that applies requests right now (the worker, or the inline caller).
  bool OnWorkerThread() const { return worker_.OnWorkerThread(); }
  bool IsWorkerStopped() const { return worker_.IsStopped(); }
  // Any thread may set it at any time (an atomic swap); a notification already under way
  // finishes with the callback it started with.
  void SetChangeCallback(ChangeCallback callback) { notifier_.Set(std::move(callback)); }
  QueuingRwMutex& StructureLock() { return structureLock_; }

  // ---- IFormulaHost (see CCellChanges)
  void SetFormulaText(RangeList& changed, const CellAddress& cell,
                      const std::u16string& text) override {
    cells_.SetFormulaText(changed, cell, text);
  }
  void UnlinkFormula(int32_t formulaId, const CellAddress& cell) override {
    cells_.UnlinkFormula(formulaId, cell);
  }
  void GetFormulaText(std::u16string& text, const CellAddress& cell, int32_t formulaId) override {
    cells_.GetFormulaText(text, cell, formulaId);
  }
  void SetStoredFormulaText(RangeList& changed, const CellAddress& cell,
                            const std::u16string& text) override {
    cells_.SetStoredFormulaText(changed, cell, text);
  }

  // ---- statistics for benchmarks and tests
  uint64_t EvaluationCount() const { return recalculator_.EvaluationCount(); }
  // Formulas applied as their queuing thread compiled them (the rest were compiled by the worker).
  uint64_t PrecompiledFormulaCount() const { return cells_.PrecompiledFormulaCount(); }
  const CDependencyGraph& Graph() const { return graph_; }
  // For tests: the graph, to set its test switches before the first request.
  CDependencyGraph& GraphForTests() { return graph_; }

 private:
  // Written by every part that applies a change, read by clients (last-used queries).
  QueuingRwMutex structureLock_;
  std::function<void()> stoppedHook_;
  CChangeNotifier notifier_;  // guarded by its own mutex (see CChangeNotifier)
  // Set once by Update, before any request.
  std::unique_ptr<CStoreFormulaContext> context_;
  std::unique_ptr<CStoreBackupMaker> backups_;
  // The parts, in the order they are built; each borrows those before it.
  CDependencyGraph graph_;
  CRecalculator recalculator_{graph_, structureLock_, [this] { return worker_.ShouldGiveWay(); }};
  CCellChanges cells_{graph_, recalculator_, structureLock_, sheetGeneration_};
  CLongChanges long_{graph_, recalculator_, cells_, notifier_, structureLock_, *this};
  CChangeWorker worker_{recalculator_, cells_, long_, notifier_, structureLock_, sheetGeneration_};
  CConsistencyGuards guards_{worker_, recalculator_, longChanges_};
};

}  // namespace sheet::data_handler
