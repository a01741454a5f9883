/*
 * Turns each kind of edit into a request node and passes it to the change worker, which applies
 * the nodes in queue order. A queue method moves its arguments into a node, attaches the causing
 * action and ends in Enqueue, which notes the followed sheets on nodes that have no action.
 * Formulas take a longer path: the text is compiled on the calling thread, against a sheet
 * generation read beforehand, and travels together with the result so that the worker can still
 * compile it itself. Wire must come before the first request, because worker_ is used without a
 * test; without engine or store, the compile steps just return null.
 */
#include "data_handler/changes/change_manager_requests.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "data_handler/changes/change_manager_worker.h"
#include "data_handler/changes/followed_sheets.h"

namespace sheet::data_handler {

// The node must be complete when it gets here: a worker thread may apply it at once, and without
// one it is applied before this call returns. Fields set afterwards could be missed.
void CChangeRequests::Enqueue(RefPtr<CChangeRequestNode> node) {
  // An undo's requests follow the sheets of its action; those the worker queues meanwhile (inline
  // mode) do not.
  if (!node->action) node->followed = CFollowingSheets::Current();
  // Stays in force until the function returns, so it spans requests applied inline inside the
  // worker's Enqueue. It starts only after Current() has been read above, so this node still gets
  // its own sheets.
  const CFollowingSheets::Suspended suspended;
  worker_->Enqueue(std::move(node));
}

namespace {
// Returns the node under its own type, so that callers can go on filling fields of the derived
// class. A null action is stored as it is, and Enqueue then takes the followed sheets instead.
template <class Node>
RefPtr<Node> AttachAction(RefPtr<Node> node, ActionRef action) {
  node->action = std::move(action);
  return node;
}
}  // namespace

// The node is given the journalWrites_ counter and counts itself from construction, so
// JournalWritesQueued is already true before the node stands in the queue. It carries no action.
void CChangeRequests::QueueJournalWrite(std::function<void()> write) {
  Enqueue(base::MakeRef<CJournalWriteRequestNode>(std::move(write), journalWrites_));
}

// Numbers, integers and texts share one node class, and kind tells which of its value fields
// counts. Here the caller chooses the kind; the integer and text variants set it themselves.
void CChangeRequests::QueueSetNumber(ActionRef action, const CellAddress& cell, double value,
                                     uint32_t kind, int32_t flags) {
  auto node = AttachAction(base::MakeRef<CSetValueRequestNode>(cell), std::move(action));
  node->number = value;
  node->kind = kind;
  node->flags = flags;
  Enqueue(node);
}

// Integers have a path of their own because a double cannot hold each int64_t: 9007199254740993
// passed to QueueSetNumber would arrive as 9007199254740992.
void CChangeRequests::QueueSetInteger(ActionRef action, const CellAddress& cell, int64_t value,
                                      int32_t flags) {
  auto node = AttachAction(base::MakeRef<CSetValueRequestNode>(cell), std::move(action));
  node->integer = value;
  node->kind = kKindInteger;
  node->flags = flags;
  Enqueue(node);
}

void CChangeRequests::QueueSetString(ActionRef action, const CellAddress& cell, std::u16string text,
                                     int32_t flags) {
  auto node = AttachAction(base::MakeRef<CSetValueRequestNode>(cell), std::move(action));
  node->text = std::move(text);
  node->kind = kKindText;
  node->flags = flags;
  Enqueue(node);
}

namespace {
// Retired formulas are freed in batches, so that the retired list's lock is rarely taken.
constexpr size_t kRetiredBatch = 256;
}  // namespace

// Whether to read the store directly or through the cache is decided once, when the function is
// built, so it must be called on the thread that asked for it. It captures this and must not
// outlive the object.
storage::SheetIndexLookup CChangeRequests::CallerSheetLookup(uint64_t generation) {
  // The thread that applies requests is the only writer: it reads the store as it stands.
  if (worker_->OnWorkerThread()) {
    // Takes no lock, since this thread may already hold the structure lock. It also bypasses the
    // cache: the generation is bumped only after a request, so in the middle of one a cached
    // answer could predate changes already made.
    return [this](std::u16string_view name) { return memory_->GetSheetIndex(name); };
  }
  return [this, generation](std::u16string_view name) {
    // The generation is captured by value, so all names of one compile are looked up under the
    // same number even when the sheet list changes meanwhile. The first callback answers for a
    // single name, the second lists the answers for the whole store.
    return sheetIndexCache_.Lookup(
        name, generation,
        [&] {
          // Passing false takes the lock as a reader, so preparing threads do not shut each other
          // out, only a writer.
          storage::QueuingRwMutex::scoped_lock lock(*structureLock_, false);
          return memory_->GetSheetIndex(name);
        },
        [&] {
          std::vector<std::pair<std::u16string, int32_t>> answers;
          // Held across the whole loop, so that the count, the names and the indexes belong to one
          // state of the sheet list.
          storage::QueuingRwMutex::scoped_lock lock(*structureLock_, false);
          const int32_t count = memory_->GetSheetCount();
          // A negative count converted to size_t would become a huge number and make reserve
          // throw; clamped to 0, the loop does not run and the list stays empty.
          answers.reserve(static_cast<size_t>(std::max(count, 0)));
          for (int32_t i = 0; i < count; ++i) {
            std::u16string sheetName = memory_->GetSheetName(i);
            // Asks the store by name instead of using i, so each listed answer equals what a
            // single lookup of that name gives. The name is moved away only after this call.
            const int32_t index = memory_->GetSheetIndex(sheetName);
            answers.emplace_back(std::move(sheetName), index);
          }
          return answers;
        });
  };
}

RefPtr<CPrecompiledFormula> CChangeRequests::PrecompileFormula(const CellAddress& cell,
                                                               const std::u16string& text) {
  if (engine_ == nullptr || memory_ == nullptr) return nullptr;
  // The thread that applies requests holds (or may hold) the structure lock, and needs none to
  // read.
  try {
    // Read before any name is looked up. If the generation goes from 7 to 8 during the compile,
    // the result carries 7 and the worker does not take it; read afterwards, a formula built on
    // old indexes would pass as current.
    const uint64_t generation = SheetGeneration();
    return CPrecompiledFormula::Compile(*engine_, context_, CallerSheetLookup(generation),
                                        generation, cell, text);
  } catch (...) {
    return nullptr;  // the worker compiles it and reports what fails
  }
}

// Follows the same steps as PrecompileFormula and returns null in the same cases. For a run of
// similar formulas, start with a null like and pass each result to the next call.
RefPtr<CPrecompiledFormula> CChangeRequests::PrecompileFormulaLike(
    const CellAddress& cell, const std::u16string& text, const CPrecompiledFormula* like) {
  if (engine_ == nullptr || memory_ == nullptr) return nullptr;
  try {
    const uint64_t generation = SheetGeneration();
    return CPrecompiledFormula::CompileLike(*engine_, context_, CallerSheetLookup(generation),
                                            generation, cell, text, like);
  } catch (...) {
    return nullptr;  // the worker compiles it and reports what fails
  }
}

void CChangeRequests::QueueSetFormula(ActionRef action, const CellAddress& cell,
                                      std::u16string text) {
  // Compiled here rather than on the worker, which every change waits for.
  RefPtr<CPrecompiledFormula> precompiled = PrecompileFormula(cell, text);
  // Kept apart from the compile, which reads text by reference: within a single call the arguments
  // have no fixed order, and the text could be moved away before it was compiled.
  QueuePreparedFormula(std::move(action), cell, std::move(text), std::move(precompiled));
}

// The text is sent even when a compiled formula comes with it, since the worker needs it if the
// sheet generation has moved on before the request is applied.
void CChangeRequests::QueuePreparedFormula(ActionRef action, const CellAddress& cell,
                                           std::u16string text,
                                           RefPtr<CPrecompiledFormula> precompiled) {
  auto node =
      AttachAction(base::MakeRef<CSetFormulaRequestNode>(cell, std::move(text)), std::move(action));
  node->precompiled = std::move(precompiled);
  // The formulas that the worker's applies replaced are freed here, beside it.
  if (engine_ != nullptr && !worker_->OnWorkerThread()) {
    engine_->ReleaseRetiredFormulas(kRetiredBatch);
  }
  Enqueue(std::move(node));
}

void CChangeRequests::QueueSheetNameChange(ActionRef action, int32_t sheet, std::u16string name) {
  Enqueue(AttachAction(base::MakeRef<CSheetNameChangeRequestNode>(sheet, std::move(name)),
                       std::move(action)));
}

void CChangeRequests::QueueSetFlag(ActionRef action, int32_t mask, bool value) {
  Enqueue(AttachAction(base::MakeRef<CSetFlagRequestNode>(mask, value), std::move(action)));
}

// Hands over a reference to the attribute value, not a copy, so the caller should leave that
// object unchanged once the request is queued.
void CChangeRequests::QueueAddAttribute(ActionRef action, RangeList ranges, int32_t selectionId,
                                        std::u16string name, RefPtr<storage::CAttributeValue> value,
                                        int32_t flags) {
  Enqueue(
      AttachAction(base::MakeRef<CAddAttributeRequestNode>(
                       std::move(ranges), selectionId, std::move(name), std::move(value), flags),
                   std::move(action)));
}

void CChangeRequests::QueueRemoveAttribute(ActionRef action, RangeList ranges, int32_t selectionId,
                                           std::u16string name) {
  Enqueue(AttachAction(
      base::MakeRef<CRemoveAttributeRequestNode>(std::move(ranges), selectionId, std::move(name)),
      std::move(action)));
}

void CChangeRequests::QueueReplaceAttribute(ActionRef action, RangeList ranges, int32_t selectionId,
                                            std::u16string name, const storage::CellOffset& offset,
                                            std::vector<RefPtr<storage::IAttribute>> attributes) {
  Enqueue(AttachAction(
      base::MakeRef<CReplaceAttributeRequestNode>(std::move(ranges), selectionId, std::move(name),
                                                  offset, std::move(attributes)),
      std::move(action)));
}

void CChangeRequests::QueueSetSelectionFlags(ActionRef action, int32_t selectionId, int32_t flags) {
  Enqueue(AttachAction(base::MakeRef<CSetSelectionFlagsRequestNode>(selectionId, flags),
                       std::move(action)));
}

void CChangeRequests::QueueSelectionChange(ActionRef action, int32_t selectionId, bool clearFirst,
                                           RangeList ranges, int32_t sourceSelectionId) {
  Enqueue(AttachAction(base::MakeRef<CAddSelectionRequestNode>(
                           selectionId, clearFirst, std::move(ranges), sourceSelectionId),
                       std::move(action)));
}

// Being given longChanges_ marks this as a long request. The node counts from construction until
// its last reference goes, so reads with flags 0 on threads without a guard are refused even while
// it still waits.
void CChangeRequests::QueueTakeSnapShot(ActionRef action, RangeList ranges, int32_t selectionId) {
  Enqueue(AttachAction(
      base::MakeRef<CTakeSnapShotRequestNode>(longChanges_, std::move(ranges), selectionId),
      std::move(action)));
}

void CChangeRequests::QueueInsertCells(ActionRef action, int32_t shiftMode, RangeList ranges,
                                       int32_t selectionId, RefPtr<IDataBackup> backup) {
  Enqueue(
      AttachAction(base::MakeRef<CInsertCellsRequestNode>(
                       longChanges_, shiftMode, std::move(ranges), selectionId, std::move(backup)),
                   std::move(action)));
}

void CChangeRequests::QueueDeleteCells(ActionRef action, int32_t shiftMode, RangeList ranges,
                                       int32_t selectionId, EDeletedRows rows,
                                       std::vector<LineEditedSheet> undoneInsertion) {
  auto node = base::MakeRef<CDeleteCellsRequestNode>(longChanges_, shiftMode, std::move(ranges),
                                                     selectionId, rows);
  // Filled in before Enqueue, because the request may be applied before that call returns. For an
  // ordinary deletion the list is empty.
  node->undoneInsertion = std::move(undoneInsertion);
  Enqueue(AttachAction(std::move(node), std::move(action)));
}

void CChangeRequests::QueueMoveCells(ActionRef action, int32_t shiftMode, RangeList ranges,
                                     int32_t selectionId, const CellAddress& target) {
  Enqueue(AttachAction(base::MakeRef<CMoveCellsRequestNode>(longChanges_, shiftMode,
                                                            std::move(ranges), selectionId, target),
                       std::move(action)));
}

void CChangeRequests::QueueClearCells(ActionRef action, RangeList ranges, int32_t selectionId) {
  Enqueue(AttachAction(
      base::MakeRef<CClearCellsRequestNode>(longChanges_, std::move(ranges), selectionId),
      std::move(action)));
}

void CChangeRequests::QueueInsertSheets(ActionRef action, int32_t first, int32_t count,
                                        RefPtr<IDataBackup> backup, RewrittenFormulas formulas) {
  Enqueue(AttachAction(base::MakeRef<CInsertSheetsRequestNode>(
                           longChanges_, first, count, std::move(backup), std::move(formulas)),
                       std::move(action)));
}

// A formula queued behind this request but compiled before it was applied carries the older sheet
// generation, so the worker compiles its text again against the remaining sheets.
void CChangeRequests::QueueDeleteSheets(ActionRef action, int32_t first, int32_t count) {
  Enqueue(AttachAction(base::MakeRef<CDeleteSheetsRequestNode>(longChanges_, first, count),
                       std::move(action)));
}

void CChangeRequests::QueueMoveSheets(ActionRef action, int32_t first, int32_t count,
                                      int32_t target) {
  Enqueue(AttachAction(base::MakeRef<CMoveSheetsRequestNode>(longChanges_, first, count, target),
                       std::move(action)));
}

void CChangeRequests::QueuePasteData(ActionRef action, const CellAddress& target, RangeList ranges,
                                     RefPtr<IPasteSource> source) {
  Enqueue(AttachAction(base::MakeRef<CPasteDataRequestNode>(longChanges_, target, std::move(ranges),
                                                            std::move(source)),
                       std::move(action)));
}

void CChangeRequests::QueueRestoreData(ActionRef action, RefPtr<IDataBackup> backup,
                                       RewrittenFormulas formulas) {
  Enqueue(AttachAction(
      base::MakeRef<CRestoreDataRequestNode>(longChanges_, std::move(backup), std::move(formulas)),
      std::move(action)));
}

// Queue the data restore named by after first: requests are applied in order, so its outcome is
// known by the time this one runs.
void CChangeRequests::QueueRestoreSelection(ActionRef action, RefPtr<ISelectionBackup> backup,
                                            RefPtr<IDataBackup> after) {
  Enqueue(AttachAction(base::MakeRef<CRestoreSelectionRequestNode>(longChanges_, std::move(backup),
                                                                   std::move(after)),
                       std::move(action)));
}

}  // namespace sheet::data_handler
