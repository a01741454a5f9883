// CChangeManager: the single path by which the engine's content changes.
//
// Every change is a request node appended to a FIFO queue. One worker thread takes the requests
// from the front, applies them to the memory handler and the calculation engine, recalculates
// the formula cells that became pending, and reports changes through an optional callback.
// Without a worker (before StartWorker) every queue operation runs that loop on the caller's
// thread before it returns (inline mode).
//
// Consistency guards: WaitForConsistency queues a marker behind every earlier request and blocks
// until the marker is at the front, no cell is pending and no recalculation step runs. While the
// marker holds the front, nothing behind it is applied. A thread that already holds a guard gets
// its nested marker just before its own older one. A guard never waits for ever: when the worker
// has stopped, waiters wake and their guard is not current. On the worker's own thread (a change
// callback) no marker is queued and the caller reads the state as it stands.
//
// Two parts do the formula work, each in its own class: the dependency graph (who reads which
// cell, cycle checks, dependents) and the recalculator (pending cells, evaluation, results). The
// change manager calls them; they never call it: the recalculator asks whether to give way to a
// waiting request through a callback.
//
// Threads: any thread queues and takes guards; the worker applies, recalculates and notifies.
// Locks, in order: a marker's mutex, then the queue mutex; the structure lock (held for writing
// while a request is applied or a result stored) before the pending-cell mutex and every
// memory-handler lock. Callbacks run with no change-manager lock held.
#pragma once

#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "data_handler/back_references.h"
#include "data_handler/cell_address_hash.h"
#include "data_handler/change_request.h"
#include "data_handler/dependency_graph.h"
#include "data_handler/pending_shift.h"
#include "data_handler/recalculator.h"
#include "data_handler/request_queue.h"
#include "data_handler/store_formula_context.h"
#include "formula/calculation_engine.h"
#include "storage/memory_handler.h"
#include "storage/sync_aliases.h"

namespace sheet::data_handler {

using storage::CellRange;
using storage::RangeList;

enum EChangeCode : uint32_t {
  ValuesChanged = 0x8021A000u,
  SelectionChanged = 0x8021A001u,
  ChangeFailed = 0x8021A002u,
  SheetsChanged = 0x8021A004u,
};

using ChangeCallback =
    std::function<void(EChangeCode code, const std::vector<CellRange>& ranges, int32_t index)>;

// The formula operations the store and the paste path call back into (UnlinkFormula is the
// store's unlink observer).
class IFormulaHost : public storage::IFormulaUnlinkObserver {
 public:
  virtual void SetFormulaText(RangeList& changed, const CellAddress& cell,
                              const std::u16string& text) = 0;
  virtual void GetFormulaText(std::u16string& text, const CellAddress& cell, int32_t formulaId) = 0;
  // SetFormulaText for a text in the stored form (bracket references relative to the cell,
  // functions by id): how formulas travel between engines, whose sheets and names differ.
  virtual void SetStoredFormulaText(RangeList& changed, const CellAddress& cell,
                                    const std::u16string& text) = 0;

 protected:
  ~IFormulaHost() = default;
};

class CSpreadsheetThread;
class CStoreBackupMaker;

class CChangeManager final : public IFormulaHost, public base::CReferenceCount {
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
  void StartWorker();
  // After a load replaced the store, with the worker held off: compiles every formula entry's
  // stored text again (for {0, 0, 0}, the stored form accepted), registers it under the entry's
  // id and links the cells that use it as the dependency index's readers (change_manager_load).
  void ReloadFormulas();
  // Where the engine's faults are logged (see CRecalculator::SetLogSink): called on the worker
  // (or the inline caller), so the sink must take lines from that thread. Before StartWorker.
  void SetLogSink(CRecalculator::LogSink sink) { recalculator_.SetLogSink(std::move(sink)); }

  // ---- queue operations: each queues one request and returns (inline mode: after applying it).
  // The action (may be null) caused the request; its Backup runs just before it is applied.
  // A non-zero selection id wins over the range list given with it.
  void QueueSetNumber(ActionRef action, const CellAddress& cell, double value, uint32_t kind,
                      int32_t flags);
  void QueueSetInteger(ActionRef action, const CellAddress& cell, int64_t value, int32_t flags);
  void QueueSetString(ActionRef action, const CellAddress& cell, std::u16string text,
                      int32_t flags);
  void QueueSetFormula(ActionRef action, const CellAddress& cell, std::u16string text);
  // QueueSetFormula with the text already compiled for the cell by PrecompileFormula (null: the
  // worker compiles it). The worker takes the compiled formula only while it is current.
  void QueuePreparedFormula(ActionRef action, const CellAddress& cell, std::u16string text,
                            RefPtr<CPrecompiledFormula> precompiled);
  // Compiles the text for the cell on the calling thread, as the worker would (sheet names read
  // through CallerSheetLookup); null when it cannot be done ahead. Any thread, beside the worker.
  RefPtr<CPrecompiledFormula> PrecompileFormula(const CellAddress& cell,
                                                const std::u16string& text);
  // The same through CPrecompiledFormula::CompileLike: shares `like`'s compile (may be null)
  // when it can, and signs the result so that the next one may share it.
  RefPtr<CPrecompiledFormula> PrecompileFormulaLike(const CellAddress& cell,
                                                    const std::u16string& text,
                                                    const CPrecompiledFormula* like);
  void QueueSheetNameChange(ActionRef action, int32_t sheet, std::u16string name);
  void QueueSetFlag(ActionRef action, int32_t mask, bool value);
  void QueueAddAttribute(ActionRef action, RangeList ranges, int32_t selectionId,
                         std::u16string name, RefPtr<storage::CAttributeValue> value,
                         int32_t flags);
  void QueueRemoveAttribute(ActionRef action, RangeList ranges, int32_t selectionId,
                            std::u16string name);
  void QueueReplaceAttribute(ActionRef action, RangeList ranges, int32_t selectionId,
                             std::u16string name, const storage::CellOffset& offset,
                             std::vector<RefPtr<storage::IAttribute>> attributes);
  void QueueSetSelectionFlags(ActionRef action, int32_t selectionId, int32_t flags);
  void QueueSelectionChange(ActionRef action, int32_t selectionId, bool clearFirst,
                            RangeList ranges, int32_t sourceSelectionId);
  void QueueTakeSnapShot(ActionRef action, RangeList ranges, int32_t selectionId);
  void QueueInsertCells(ActionRef action, int32_t shiftMode, RangeList ranges, int32_t selectionId,
                        RefPtr<IDataBackup> backup);
  void QueueDeleteCells(ActionRef action, int32_t shiftMode, RangeList ranges, int32_t selectionId);
  void QueueMoveCells(ActionRef action, int32_t shiftMode, RangeList ranges, int32_t selectionId,
                      const CellAddress& target);
  void QueueClearCells(ActionRef action, RangeList ranges, int32_t selectionId);
  void QueueInsertSheets(ActionRef action, int32_t first, int32_t count,
                         RefPtr<IDataBackup> backup);
  void QueueDeleteSheets(ActionRef action, int32_t first, int32_t count);
  void QueueMoveSheets(ActionRef action, int32_t first, int32_t count, int32_t target);
  void QueuePasteData(ActionRef action, const CellAddress& target, RangeList ranges,
                      RefPtr<IPasteSource> source);
  void QueueRestoreData(ActionRef action, RefPtr<IDataBackup> backup,
                        RewrittenFormulas formulas = {});
  void QueueRestoreSelection(ActionRef action, RefPtr<ISelectionBackup> backup);
  // Deferred formula update of a structural change; worker only, applied at the change's end.
  void QueueUpdateFormula(const CellAddress& cell, std::u16string text,
                          RefPtr<formula::CFormulaRep> formula);

  // ---- the worker's loop
  // One pass: applies the front request or computes one pending cell. With a worker it sleeps
  // while nothing can be done. False when the queue and the pending cells were idle.
  bool RunWorkerStep();
  // Applies the front request; false when the front is a marker.
  bool ProcessNextRequest();
  // One recalculation step (one cell, or queuing the dependents of the changed cells), with the
  // notification of a stored result.
  void Recalculate();

  // ---- holding recalculation, and recalculation points
  // While held, the worker applies requests but computes pending cells only at a recalculation
  // point, and a consistency guard waits only for the requests queued before it. Otherwise the
  // worker computes pending cells whenever it runs out of requests, a moment that depends on
  // thread timing: where a formula reads a cycle, the order of computing decides what it shows,
  // so a bulk load that is not held can give different results from run to run.
  void HoldRecalculation(bool hold);
  bool IsRecalculationHeld() const { return recalculationHeld_.load(std::memory_order_acquire); }
  // Queues a point at which the worker computes every pending cell before it applies anything
  // queued behind it; the worker then takes the point off the queue itself. Null without a
  // worker (inline application computes at once anyway).
  RefPtr<CConsistencyRequestNode> QueueRecalculationPoint();
  // Returns once the worker has passed the point (or has stopped); at once for null.
  void WaitForRecalculationPoint(const RefPtr<CConsistencyRequestNode>& point);

  // ---- consistency
  RefPtr<CConsistencyRequestNode> WaitForConsistency(int32_t flags);
  bool IsGuardCurrent(const CConsistencyRequestNode* marker);
  // How a read with these flags may proceed on the calling thread, decided without a marker or
  // a shared counter: Granted on the worker's thread or under this thread's current guard, and
  // for a flags-0 read of a thread without a guard while no long change runs; Refused for such a
  // read while one runs; NeedsGuard otherwise (the caller takes a CConsistentAccessGuard).
  enum class ReadAccess { Granted, Refused, NeedsGuard };
  ReadAccess CheckReadAccess(int32_t flags);
  void ReleaseConsistency(CConsistencyRequestNode* marker);
  bool IsLongChangeRunning() const { return longChanges_.load(std::memory_order_acquire) > 0; }
  bool IsBusy() const { return applying_.load() > 0 || recalculating_.load() > 0; }
  bool IsCellPending(const CellAddress& cell) { return recalculator_.IsCellPending(cell); }
  // True on the thread that applies requests right now (the worker, or the inline caller).
  bool OnWorkerThread() const;
  bool IsWorkerStopped() const { return workerStopped_.load(std::memory_order_acquire); }
  // Any thread may set it at any time (an atomic swap); a notification already under way
  // finishes with the callback it started with.
  void SetChangeCallback(ChangeCallback callback) {
    std::shared_ptr<const ChangeCallback> next =
        callback ? std::make_shared<const ChangeCallback>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> lock(callbackMutex_);
    hasCallback_.store(next != nullptr, std::memory_order_release);
    callback_.swap(next);
  }
  // Lock-free: lets the worker skip building a notice that no callback would receive.
  bool HasChangeCallback() const { return hasCallback_.load(std::memory_order_acquire); }
  QueuingRwMutex& StructureLock() { return structureLock_; }
  // Sheet indexes by name for a compile on the calling thread (a formula queued or checked):
  // read under the structure lock, through a cache the worker's sheet changes invalidate; the
  // worker (or inline caller) itself reads the store directly.
  // `generation` is the sheet-list generation read before the compile (SheetGeneration()).
  storage::SheetIndexLookup CallerSheetLookup(uint64_t generation);
  uint64_t SheetGeneration() const { return sheetGeneration_.load(std::memory_order_acquire); }

  // ---- IFormulaHost
  void SetFormulaText(RangeList& changed, const CellAddress& cell,
                      const std::u16string& text) override;
  void UnlinkFormula(int32_t formulaId, const CellAddress& cell) override;
  void GetFormulaText(std::u16string& text, const CellAddress& cell, int32_t formulaId) override;
  void SetStoredFormulaText(RangeList& changed, const CellAddress& cell,
                            const std::u16string& text) override;

  // ---- formula application (worker only)
  void ApplyFormula(RangeList& changed, const CellAddress& cell, const std::u16string& text,
                    RefPtr<formula::CFormulaRep> formula, EErrorValue status);
  // ApplyFormula of a formula compiled ahead (current, see CPrecompiledFormula::IsCurrent),
  // with the text hash, spans and flags it carries instead of working them out here.
  void ApplyPrecompiledFormula(RangeList& changed, const CellAddress& cell,
                               const CPrecompiledFormula& precompiled);
  // Both of the above: `precompiled`, when given, supplies the read spans and flags.
  void ApplyFormulaWith(RangeList& changed, const CellAddress& cell, const std::u16string& text,
                        uint32_t textHash, RefPtr<formula::CFormulaRep> formula, EErrorValue status,
                        const CPrecompiledFormula* precompiled);

  // ---- statistics for benchmarks and tests
  uint64_t EvaluationCount() const { return recalculator_.EvaluationCount(); }
  // Formulas applied as their queuing thread compiled them (the rest were compiled by the worker).
  uint64_t PrecompiledFormulaCount() const {
    return precompiledApplied_.load(std::memory_order_relaxed);
  }
  const CDependencyGraph& Graph() const { return graph_; }

 private:
  friend class CChangeManagerThreadTask;

  void Enqueue(RefPtr<CChangeRequestNode> node);
  // ProcessNextRequest for the front entry the caller has just peeked.
  bool ProcessRequest(RefPtr<CChangeRequestNode> node);
  void ProcessIfNoWorker();
  // Inline mode: applies what can be applied and computes what is pending; false when idle.
  bool RunInlineSteps();
  // Recalculate with the recalculating marker set; nothing it throws leaves the step.
  void RecalculateStep();
  // Takes a recalculation point off the queue and wakes its waiter.
  void PassRecalculationPoint(CConsistencyRequestNode* point);
  void Notify(EChangeCode code, const std::vector<CellRange>& ranges, int32_t index = 0);
  void StopAndWakeAll();
  RangeList ApplyCellRequest(CChangeRequestNode& node);
  // ApplyCellRequest with the structure lock already held for writing.
  RangeList ApplyCellRequestLocked(CChangeRequestNode& node);
  // Worker only, while no change callback is set: applies the front run of value and formula
  // requests that carry no action under one hold of the structure lock, and pops the run with
  // one hold of the queue's lock. What each request does is what ProcessRequest does with it
  // (with no action and no callback there is nothing to back up or notify, and a request that
  // throws changes nothing more). False, having applied nothing, when the front is no such run.
  bool ApplyCellRun();
  // A notification raised by a request, delivered once the request's locks are released.
  struct Notice {
    EChangeCode code;
    RangeList ranges;
    int32_t index = 0;
  };
  RangeList ApplyShortRequest(CChangeRequestNode& node, std::vector<Notice>& notices);
  RangeList ApplyLongChange(CChangeRequestNode& node, std::vector<Notice>& notices);
  // The dispatch of ApplyLongChange, with the structure lock held for writing.
  RangeList ApplyLongChangeLocked(CChangeRequestNode& node, std::vector<Notice>& notices);
  // The selection's current ranges when selectionId is not 0, else `ranges`.
  RangeList RangesOf(const RangeList& ranges, int32_t selectionId);
  RangeList ApplyClearCells(const RangeList& ranges, int32_t selectionId);
  RangeList ApplySheetInsertion(int32_t first, int32_t count, IDataBackup* backup);
  RangeList ApplySheetDeletion(int32_t first, int32_t count);
  RangeList ApplySheetMove(int32_t first, int32_t count, int32_t target);
  // mode 0 insert, 1 delete, 2 move (target: the first moved sheet's new index).
  RangeList AdjustReferencesForSheets(int32_t first, int32_t count, int32_t target, int mode);
  // Inserted and deleted rows, columns and blocks of cells (cell_shift_changes.cpp).
  RangeList ApplyInsertCells(const CInsertCellsRequestNode& node, std::vector<Notice>& notices);
  RangeList ApplyDeleteCells(const CDeleteCellsRequestNode& node, std::vector<Notice>& notices);
  // Throws before anything changes when the ranges' inserts would push stored cells past the
  // last row or column.
  void CheckRoomForInserts(int32_t shiftMode, const RangeList& ranges, size_t count);
  // Rewrites the formulas whose references or cells the shift moves (rows: lines are rows and
  // from/to columns), deferring their new texts; answers the rewritten cells' new places.
  RangeList AdjustReferencesForLines(bool rows, const RowColumnShift& shift);
  // Logs (rewritten_) a formula cell that AdjustReferencesForLines rewrites or moves; `moves`
  // gathers the new places, which take effect once the pass is over.
  void NoteRewritten(const CellAddress& cell, const std::optional<CellAddress>& moved,
                     const storage::CFormulaData& entry,
                     std::vector<std::pair<CellAddress, size_t>>& moves);
  // A deletion's undo: the rewritten formulas the backup does not rebuild, unlinked where they
  // stand (before the restore) and given their old texts at their old places (after it).
  void UnlinkRewrittenFormulas(const CRestoreDataRequestNode& node);
  void ReapplyRewrittenFormulas(const CRestoreDataRequestNode& node, RangeList& restored);
  // Pending cells, remembered circular cells and selections follow the shift.
  void ShiftPendingLines(bool rows, const RowColumnShift& shift, int32_t skippedSelectionId,
                         std::vector<Notice>& notices);
  // The part of the area inside the sheet's extent (none or one range).
  RangeList ClipToSheet(const CellRange& area);
  // Every cell of a formula entry's cell list.
  static std::vector<CellAddress> ExpandCells(const storage::IAreaSet& cells);
  // Queues every cell of the ranges and the cells that depend on them for calculation.
  void MarkRangesAndDependentsDirty(const RangeList& ranges);
  // Pasted and restored cells (paste_changes.cpp): every formula cell of the ranges compiled
  // again for its place, linked and queued.
  void RefreshFormulasInRanges(const RangeList& ranges);
  RangeList ApplyPaste(const CPasteDataRequestNode& node);
  RangeList ApplyRestoreData(const CRestoreDataRequestNode& node);
  void ApplyDeferredFormulaUpdates(RangeList& changed);
  void MarkCircular(RangeList& changed, const CellAddress& cell,
                    const std::vector<CellAddress>& visited);
  // The recalculator's question between two evaluation steps.
  bool ShouldGiveWay() const { return stop_.load() || queue_.HasApplicableFront(); }

  // What a formula being applied reads: ReadSpansAndFlags, shared by its cycle check and links;
  // kept from call to call so that applying a formula does not allocate anew.
  struct ApplyScratch {
    std::vector<CellSpan> spans;
    std::vector<uint8_t> flags;
  };

  // Written by the worker (longChanges_: by whichever thread builds or drops a long node), read
  // by any thread; atomics, no lock.
  std::atomic<int32_t> applying_{0};
  std::atomic<int32_t> recalculating_{0};
  std::atomic<bool> recalculationHeld_{false};
  std::atomic<int32_t> longChanges_{0};
  QueuingRwMutex structureLock_;
  // Set once by Update, before any request; the pointees are borrowed.
  formula::CCalculationEngine* engine_ = nullptr;
  storage::CMemoryHandler* memory_ = nullptr;
  std::unique_ptr<CStoreFormulaContext> context_;
  // The maker of the data backups that actions take just before their request is applied.
  std::unique_ptr<CStoreBackupMaker> backups_;
  CRequestQueue queue_;  // guarded by its own mutex (see CRequestQueue)
  // The thread that applies requests only, no lock:
  std::vector<RefPtr<CUpdateFormulaRequestNode>> deferred_;
  // While a deletion of cells for an action runs: the formulas AdjustReferencesForLines
  // rewrites or moves, and where each stands now (index into it).
  RewrittenFormulas* rewritten_ = nullptr;
  boost::unordered_flat_map<CellAddress, size_t, CellAddressHash> rewrittenAt_;
  CDependencyGraph graph_;
  CRecalculator recalculator_{graph_, structureLock_, [this] { return ShouldGiveWay(); }};
  ApplyScratch applyScratch_;
  // The worker has asked the engine to free replaced formulas on a thread of its own.
  bool backgroundRelease_ = false;
  // Set by StartWorker before the worker runs; read by every thread afterwards.
  std::unique_ptr<CSpreadsheetThread> worker_;
  std::atomic<std::thread::id> workerThread_{};
  std::atomic<std::thread::id> inlineThread_{};
  std::mutex inlineMutex_;  // held by the thread that runs the inline loop (RunInlineSteps)
  PerThread<RefPtr<CConsistencyRequestNode>> tokens_;  // each entry touched by its own thread
  std::mutex callbackMutex_;  // guards callback_ (the pointer only); never held during a call
  std::shared_ptr<const ChangeCallback> callback_;
  std::atomic<bool> hasCallback_{false};  // callback_ is set; written under callbackMutex_
  std::atomic<bool> stop_{false};
  std::atomic<bool> workerStopped_{false};
  // Bumped by the worker after every request that may change sheet indexes by name.
  std::atomic<uint64_t> sheetGeneration_{0};
  // Each on a cache line of its own: the worker counts every formula it applies, and the
  // preparing threads write the cache's lock on every lookup; beside each other or beside the
  // fields above (which the worker reads per request) every such write cost the other side a
  // cache miss.
  alignas(64) std::atomic<uint64_t> precompiledApplied_{0};
  alignas(64) CSheetIndexCache sheetIndexCache_;  // guarded by its own lock
};

}  // namespace sheet::data_handler
