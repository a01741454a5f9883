// The data handler's copy and paste: the clipboard, pastes of other engines' cells, and the
// backups of undo.
#include "data_handler/actions.h"
#include "data_handler/apply_changes.h"
#include "data_handler/data_handler.h"

namespace sheet::data_handler {

template <class F>
EErrorValue CDataHandler::WhileHeldOff(int32_t flags, F&& f) {
  if (manager_->CheckReadAccess(flags) == CChangeManager::ReadAccess::Refused)
    return base::LongChangeRunning;
  if (manager_->CheckReadAccess(1) == CChangeManager::ReadAccess::Granted) {
    f();
    return base::NoError;
  }
  CConsistentAccessGuard guard(1, manager_);
  if (!guard.IsCurrent()) return base::LongChangeRunning;
  f();
  return base::NoError;
}

namespace {

RangeList ResolveEach(storage::CMemoryHandler& memory, const RangeList& ranges) {
  RangeList out;
  for (const CellRange& range : ranges) out.push_back(memory.ResolveRange(range, false, false));
  return out;
}

}  // namespace

EErrorValue CDataHandler::CopyCells(int32_t flags, const CellRange& range) {
  return WhileHeldOff(flags, [&] {
    clipboardRanges_ = ResolveEach(*memory_, {range});
    clipboardData_ =
        base::MakeRef<CBackupPaste>(storage::CDataBackup::Create(*memory_, {range}, false));
  });
}

EErrorValue CDataHandler::CopyCellsInSelection(int32_t flags, int32_t selectionId) {
  if (selectionId <= 0) return base::NoTarget;
  return WhileHeldOff(flags, [&] {
    const RangeList ranges = memory_->GetSelectionRanges(selectionId);
    clipboardRanges_ = ResolveEach(*memory_, ranges);
    clipboardData_ =
        base::MakeRef<CBackupPaste>(storage::CDataBackup::Create(*memory_, ranges, false));
  });
}

EErrorValue CDataHandler::PasteCells(int32_t flags, const CellAddress& target,
                                     ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CPasteCellsAction>(
                                      *this, flags, target, clipboardRanges_, clipboardData_));
  }
  return ApplyPasteCells(*this, nullptr, flags, target, clipboardRanges_, clipboardData_);
}

EErrorValue CDataHandler::PasteDataObject(int32_t flags, const CellAddress& target,
                                          IPasteDataObject* source, ActionHolder* action) {
  if (source == nullptr) return base::NoTarget;
  if (action != nullptr) {
    RefPtr<IPasteSource> data = source->GetDataBackup(flags);
    const CellRange range = source->GetSourceRange(flags);
    return HandBackAction(action, base::MakeRef<CPasteCellsAction>(
                                      *this, flags, target, RangeList{range}, std::move(data)));
  }
  // Queued under a guard of this engine, so the paste lands behind it.
  CConsistentAccessGuard guard(1 | flags, manager_);
  RefPtr<IPasteSource> data = source->GetDataBackup(flags);
  const CellRange range = source->GetSourceRange(flags);
  return ApplyPasteCells(*this, nullptr, flags, target, {range}, std::move(data));
}

EErrorValue CDataHandler::CreateCopiedCells(int32_t flags, const CellRange& range,
                                            RefPtr<IPasteDataObject>* out) {
  if (out == nullptr) return base::InvalidArgument;
  RefPtr<CCopiedCells> cells;
  const EErrorValue status =
      WhileHeldOff(flags, [&] { cells = CCopiedCells::Copy(*memory_, {range}); });
  if (status != base::NoError) return status;
  *out = base::MakeRef<CCopiedCellsObject>(std::move(cells), range);
  return base::NoError;
}

EErrorValue CDataHandler::ResolveRangesHeldOff(const RangeList& ranges, RangeList* resolved) {
  return WhileHeldOff(1, [&] { *resolved = memory_->ResolveRanges(ranges); });
}

RefPtr<IDataBackup> CDataHandler::CreateDataBackup(const RangeList& ranges, bool deletion) {
  return base::MakeRef<CBackupRestore>(storage::CDataBackup::Create(*memory_, ranges, deletion),
                                       manager_.get());
}

void CDataHandler::ReleaseClipboard() {
  if (!clipboardData_) return;
  if (!manager_ || manager_->IsWorkerStopped() ||
      manager_->CheckReadAccess(1) == CChangeManager::ReadAccess::Granted) {
    clipboardData_.reset();
    return;
  }
  CConsistentAccessGuard guard(1, manager_);
  clipboardData_.reset();
}

}  // namespace sheet::data_handler
