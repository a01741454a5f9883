// The worker's dispatch of structural changes, and the clearing and restoring of cells.
#include <algorithm>
#include <vector>

#include "base/xovm.h"
#include "data_handler/change_manager.h"

namespace sheet::data_handler {

RangeList CChangeManager::ApplyLongChange(CChangeRequestNode& node, std::vector<Notice>& notices) {
  QueuingRwMutex::scoped_lock lock(structureLock_, true);
  try {
    return ApplyLongChangeLocked(node, notices);
  } catch (...) {
    // Formulas already rewritten for the change still reach their cells: dropped, their cells
    // would keep entry links and texts of places they no longer have.
    RangeList ignored;
    ApplyDeferredFormulaUpdates(ignored);
    throw;
  }
}

RangeList CChangeManager::ApplyLongChangeLocked(CChangeRequestNode& node,
                                                std::vector<Notice>& notices) {
  switch (node.GetType()) {
    case ERequestType::TakeSnapShot:
      return {};  // the action's Backup did the work
    case ERequestType::InsertCells:
      return ApplyInsertCells(static_cast<CInsertCellsRequestNode&>(node), notices);
    case ERequestType::DeleteCells:
      return ApplyDeleteCells(static_cast<CDeleteCellsRequestNode&>(node), notices);
    case ERequestType::MoveCells:
      throw base::XOVM(u"NOT IMPLEMENTED YET");
    case ERequestType::ClearCells: {
      auto& n = static_cast<CClearCellsRequestNode&>(node);
      return ApplyClearCells(n.ranges, n.selectionId);
    }
    case ERequestType::InsertSheets: {
      auto& n = static_cast<CInsertSheetsRequestNode&>(node);
      RangeList changed = ApplySheetInsertion(n.first, n.count, n.backup.get());
      notices.push_back({SheetsChanged, {}, 0});
      return changed;
    }
    case ERequestType::DeleteSheets: {
      auto& n = static_cast<CDeleteSheetsRequestNode&>(node);
      RangeList changed = ApplySheetDeletion(n.first, n.count);
      notices.push_back({SheetsChanged, {}, 0});
      return changed;
    }
    case ERequestType::MoveSheets: {
      auto& n = static_cast<CMoveSheetsRequestNode&>(node);
      return ApplySheetMove(n.first, n.count, n.target);
    }
    case ERequestType::PasteData:
      return ApplyPaste(static_cast<CPasteDataRequestNode&>(node));
    case ERequestType::RestoreData:
      return ApplyRestoreData(static_cast<CRestoreDataRequestNode&>(node));
    case ERequestType::RestoreSelection: {
      auto& n = static_cast<CRestoreSelectionRequestNode&>(node);
      if (n.backup) n.backup->Restore();
      const int32_t count = memory_->GetSelectionCount();
      for (int32_t id = 1; id <= count; ++id) {
        if (storage::RefPtr<storage::ISelectionData> selection = memory_->GetSelection(id)) {
          notices.push_back({SelectionChanged, selection->GetRanges(), id - 1});
        }
      }
      return {};
    }
    default:
      return {};
  }
}

RangeList CChangeManager::ApplyClearCells(const RangeList& ranges, int32_t selectionId) {
  RangeList cleared = RangesOf(ranges, selectionId);
  // Cleared formula cells must not resume an evaluation, nor stay known as circular.
  recalculator_.AbandonPartialEvaluations();
  graph_.ForgetCircularIn(cleared);
  for (const CellRange& range : cleared) {
    // Only the cells inside the sheet's extent can hold anything.
    const storage::SheetSize size = memory_->GetSheetSize(range.sheet);
    const int64_t lastRow = std::min<int64_t>(range.LastRow(), int64_t{size.rows} - 1);
    const int64_t lastColumn = std::min<int64_t>(range.LastColumn(), int64_t{size.columns} - 1);
    for (int64_t row = std::max(range.row, 0); row <= lastRow; ++row) {
      for (int64_t column = std::max(range.column, 0); column <= lastColumn; ++column) {
        const CellAddress cell{range.sheet, static_cast<int32_t>(column),
                               static_cast<int32_t>(row)};
        memory_->ClearValue(cell, true, this);
      }
    }
  }
  // The cells that read the cleared ones see them empty from now on.
  MarkRangesAndDependentsDirty(cleared);
  return cleared;
}

void CChangeManager::MarkRangesAndDependentsDirty(const RangeList& ranges) {
  if (ranges.empty()) return;
  storage::RefPtr<storage::IAreaSetIterator> cells = memory_->CreateAreaSetIterator(ranges);
  for (; cells && !cells->IsDone(); cells->Next()) {
    const CellAddress cell = cells->GetAddress();
    recalculator_.AddPendingCell(cell);
    recalculator_.QueueDependents(cell);
  }
}

}  // namespace sheet::data_handler
