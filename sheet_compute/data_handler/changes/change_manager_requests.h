// CChangeRequests: the change manager's queue operations, one per kind of request.
//
// Each builds its request node with the causing action (may be null) attached and hands it to
// the worker, which queues it and, without a worker thread, applies it before the call returns.
// Long nodes count themselves in the long-change counter kept here from construction to
// destruction. A formula text is compiled on the queuing thread when it can be (PrecompileFormula),
// against the sheet list as of the sheet generation, which the worker bumps after every request
// that may change sheet indexes by name.
//
// Threads: any thread queues (the worker too, from a callback). CChangeManager derives from it
// and wires it (Wire, Attach) before the first request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data_handler/changes/backup_interfaces.h"
#include "data_handler/changes/change_request.h"
#include "data_handler/changes/internal_action.h"
#include "data_handler/recalculation/precompiled_formula.h"
#include "data_handler/recalculation/store_formula_context.h"
#include "formula/calculation_engine.h"
#include "storage/common/sync_aliases.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

class CChangeWorker;

class CChangeRequests {
 public:
  CChangeRequests() = default;
  CChangeRequests(const CChangeRequests&) = delete;
  CChangeRequests& operator=(const CChangeRequests&) = delete;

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
  // `undoneInsertion`: for the undo of an insertion, the sheets whose cells it moved.
  void QueueDeleteCells(ActionRef action, int32_t shiftMode, RangeList ranges, int32_t selectionId,
                        EDeletedRows rows = EDeletedRows::Used,
                        std::vector<LineEditedSheet> undoneInsertion = {});
  void QueueMoveCells(ActionRef action, int32_t shiftMode, RangeList ranges, int32_t selectionId,
                      const CellAddress& target);
  void QueueClearCells(ActionRef action, RangeList ranges, int32_t selectionId);
  void QueueInsertSheets(ActionRef action, int32_t first, int32_t count, RefPtr<IDataBackup> backup,
                         RewrittenFormulas formulas = {});
  void QueueDeleteSheets(ActionRef action, int32_t first, int32_t count);
  void QueueMoveSheets(ActionRef action, int32_t first, int32_t count, int32_t target);
  void QueuePasteData(ActionRef action, const CellAddress& target, RangeList ranges,
                      RefPtr<IPasteSource> source);
  void QueueRestoreData(ActionRef action, RefPtr<IDataBackup> backup,
                        RewrittenFormulas formulas = {});
  // `after` (may be null): a data backup whose restore, queued before, this one goes with; when
  // that restore was refused, this one changes nothing.
  void QueueRestoreSelection(ActionRef action, RefPtr<ISelectionBackup> backup,
                             RefPtr<IDataBackup> after = nullptr);

  // ---- the journal of changes a guard holds back
  // Queues `write` to run on the worker once every request queued before it has been applied,
  // before any queued after it (a journal record that must follow what those changes left);
  // dropped unrun when the worker stops first.
  void QueueJournalWrite(std::function<void()> write);
  // Whether a journal write is queued and has not finished: a record written now would come
  // before it in the journal though its change is applied after.
  bool JournalWritesQueued() const { return journalWrites_.load(std::memory_order_acquire) > 0; }

  // ---- formulas compiled ahead
  // Compiles the text for the cell on the calling thread, as the worker would (sheet names read
  // through CallerSheetLookup); null when it cannot be done ahead. Any thread, beside the worker.
  RefPtr<CPrecompiledFormula> PrecompileFormula(const CellAddress& cell,
                                                const std::u16string& text);
  // The same through CPrecompiledFormula::CompileLike: shares `like`'s compile (may be null)
  // when it can, and signs the result so that the next one may share it.
  RefPtr<CPrecompiledFormula> PrecompileFormulaLike(const CellAddress& cell,
                                                    const std::u16string& text,
                                                    const CPrecompiledFormula* like);
  // Sheet indexes by name for a compile on the calling thread (a formula queued or checked):
  // read under the structure lock, through a cache the worker's sheet changes invalidate; the
  // worker (or inline caller) itself reads the store directly.
  // `generation` is the sheet-list generation read before the compile (SheetGeneration()).
  storage::SheetIndexLookup CallerSheetLookup(uint64_t generation);
  uint64_t SheetGeneration() const { return sheetGeneration_.load(std::memory_order_acquire); }

  // A long request is queued or being applied (its node is alive). Lock-free.
  bool IsLongChangeRunning() const { return longChanges_.load(std::memory_order_acquire) > 0; }

 protected:
  ~CChangeRequests() = default;
  // The worker that takes the requests and the lock a caller's sheet lookup reads under
  // (both the owner's); once, before the first request.
  void Wire(CChangeWorker* worker, storage::QueuingRwMutex* structureLock) {
    worker_ = worker;
    structureLock_ = structureLock;
  }
  // The engine, the store and the formula context a compile ahead uses (borrowed).
  void Attach(formula::CCalculationEngine* engine, storage::CMemoryHandler* memory,
              CStoreFormulaContext* context) {
    engine_ = engine;
    memory_ = memory;
    context_ = context;
  }

  // Counted by every long node alive; read lock-free by the consistency guards.
  std::atomic<int32_t> longChanges_{0};
  // Bumped by the worker after every request that may change sheet indexes by name.
  std::atomic<uint64_t> sheetGeneration_{0};
  // Counted by every journal-write node alive.
  std::atomic<int32_t> journalWrites_{0};

 private:
  void Enqueue(RefPtr<CChangeRequestNode> node);

  // Set once by Wire and Attach, before any request; the pointees are borrowed.
  CChangeWorker* worker_ = nullptr;
  storage::QueuingRwMutex* structureLock_ = nullptr;
  formula::CCalculationEngine* engine_ = nullptr;
  storage::CMemoryHandler* memory_ = nullptr;
  CStoreFormulaContext* context_ = nullptr;
  // On a cache line of its own: the preparing threads write the cache's lock on every lookup;
  // beside fields the worker reads per request every such write cost the other side a cache
  // miss.
  alignas(64) CSheetIndexCache sheetIndexCache_;  // guarded by its own lock
};

}  // namespace sheet::data_handler
