/*
 * Copies cells into a backup and pastes from it or from another data object. A copy sets
 * clipboardRanges_ and clipboardData_ together, and PasteCells hands both on, so they must always
 * describe the same copy. Pastes are applied directly or built as actions when a holder is given.
 */
#include "data_handler/data_handler_clipboard.h"

#include <optional>

#include "data_handler/changes/apply_changes.h"
#include "data_handler/data_handler_guard.h"
#include "data_handler/sheet_bounds.h"
#include "data_handler/undo/actions.h"

namespace sheet::data_handler {

namespace {

// Keeps the order and number of the ranges, so each resolved range still stands for the one it
// came from.
RangeList ResolveEach(storage::CMemoryHandler& memory, const RangeList& ranges) {
  RangeList out;
  for (const CellRange& range : ranges) out.push_back(memory.ResolveRange(range, false, false));
  return out;
}

}  // namespace

EErrorValue CDataHandlerClipboard::CopyCells(int32_t flags, const CellRange& range) {
  // Both fields are set inside one held-off section, so the ranges and the backup come from the
  // same state of the document.
  return WhileHeldOff(manager_, flags, [&] {
    clipboardRanges_ = ResolveEach(*memory_, {range});
    clipboardData_ =
        base::MakeRef<CBackupPaste>(storage::CDataBackup::Create(*memory_, {range}, false));
  });
}

EErrorValue CDataHandlerClipboard::CopyCellsInSelection(int32_t flags, int32_t selectionId) {
  // Ids start at 1 here; 0 is what a missing selection gives.
  if (selectionId <= 0) return base::NoTarget;
  return WhileHeldOff(manager_, flags, [&] {
    const RangeList ranges = memory_->GetSelectionRanges(selectionId);
    clipboardRanges_ = ResolveEach(*memory_, ranges);
    clipboardData_ =
        base::MakeRef<CBackupPaste>(storage::CDataBackup::Create(*memory_, ranges, false));
  });
}

EErrorValue CDataHandlerClipboard::PasteCells(int32_t flags, const CellAddress& target,
                                              ActionHolder* action) {
  if (!CellWithinSheetBounds(target)) return base::InvalidArgument;
  if (clipboardData_ && clipboardData_->IsDetached()) {
    // Copied from a document a load replaced: the copy holds nothing any more.
    clipboardData_.reset();
    clipboardRanges_.clear();
    return base::NoTarget;
  }
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CPasteCellsAction>(
                                      handler_, flags, target, clipboardRanges_, clipboardData_));
  }
  // The clipboard is passed on without being moved from, so the same copy can be pasted again.
  return ApplyPasteCells(handler_, nullptr, flags, target, clipboardRanges_, clipboardData_);
}

EErrorValue CDataHandlerClipboard::PasteDataObject(int32_t flags, const CellAddress& target,
                                                   IOVMSpreadsheetData* source,
                                                   ActionHolder* action) {
  if (source == nullptr) return base::NoTarget;
  if (!CellWithinSheetBounds(target)) return base::InvalidArgument;
  // Queued under a guard of this engine, so the paste lands behind it.
  std::optional<CConsistentAccessGuard> guard;
  // Taken before the source is read and held until the function returns. The action form needs
  // none, as it queues nothing here.
  if (action == nullptr) guard.emplace(1 | flags, manager_);
  IPasteSource* backup = nullptr;
  source->GetDataBackup(&backup);
  RefPtr<IPasteSource> data(backup);
  if (data && data->IsDetached()) return base::NoTarget;  // its source loaded another document
  CellRange range;
  source->GetRange(&range);
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CPasteCellsAction>(
                                      handler_, flags, target, RangeList{range}, std::move(data)));
  }
  return ApplyPasteCells(handler_, nullptr, flags, target, {range}, std::move(data));
}

void CDataHandlerClipboard::Release() {
  if (!clipboardData_) return;
  // The null test must come first, as the other two call the manager. If the worker has stopped or
  // read access is already granted, the data is dropped without a guard.
  if (!manager_ || manager_->IsWorkerStopped() ||
      manager_->CheckReadAccess(1) == CChangeManager::ReadAccess::Granted) {
    clipboardData_.reset();
    return;
  }
  // Otherwise the guard gains access first and, declared before the reset, outlives it.
  CConsistentAccessGuard guard(1, manager_);
  clipboardData_.reset();
}

}  // namespace sheet::data_handler
