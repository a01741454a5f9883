// The worker's dispatch of structural changes, the clearing of cells and the restoring of
// selections, and the formula updates that a structural change defers.
#include "data_handler/changes/long_changes.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/xovm.h"
#include "data_handler/changes/change_manager_cells.h"
#include "data_handler/changes/formula_cell_blocks.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "data_handler/recalculation/formula_entries.h"
#include "data_handler/recalculation/recalculator.h"
#include "formula/calculation_engine.h"
#include "storage/cells/cell_store.h"
#include "storage/common/formula_data.h"

namespace sheet::data_handler {

using formula::CFormulaRep;

RangeList CLongChanges::ApplyLongChange(CChangeRequestNode& node,
                                        std::vector<ChangeNotice>& notices) {
  QueuingRwMutex::scoped_lock lock(structureLock_, true);
  TakeOutDeletedLostBlocks(node);
  ReadFormulaCellBlocks(*memory_, node, CompiledFormulas());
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

FormulaRepOf CLongChanges::CompiledFormulas() {
  return [this](int32_t id) -> RefPtr<CFormulaRep> {
    return engine_ != nullptr ? RefPtr<CFormulaRep>(engine_->GetFormulaRepOnWriter(id)) : nullptr;
  };
}

void CLongChanges::PrepareBackup(const CChangeRequestNode& node) {
  if (node.GetType() == ERequestType::DeleteCells) {
    QueuingRwMutex::scoped_lock lock(structureLock_, true);
    TakeOutDeletedLostBlocks(node);
    return;
  }
  if (node.GetType() != ERequestType::ClearCells) return;
  const auto& clear = static_cast<const CClearCellsRequestNode&>(node);
  QueuingRwMutex::scoped_lock lock(structureLock_, true);
  DropLostBlocks(cells_.RangesOf(clear.ranges, clear.selectionId));
}

namespace {

// Whether the ranges together hold every cell of `area` (an open count runs to the last index).
bool CoveredBy(const CellRange& area, const RangeList& ranges) {
  struct Box {
    int64_t c0, c1, r0, r1;
  };
  std::vector<Box> left{{area.column, area.LastColumn(), area.row, area.LastRow()}};
  for (const CellRange& r : ranges) {
    if (r.sheet != area.sheet || r.columnCount == 0 || r.rowCount == 0) continue;
    const Box cut{r.column, r.LastColumn(), r.row, r.LastRow()};
    std::vector<Box> next;
    for (const Box& b : left) {
      if (cut.c1 < b.c0 || cut.c0 > b.c1 || cut.r1 < b.r0 || cut.r0 > b.r1) {
        next.push_back(b);
        continue;
      }
      // What of b lies outside the cut: above, below, then left and right of it.
      const int64_t r0 = std::max(b.r0, cut.r0), r1 = std::min(b.r1, cut.r1);
      if (b.r0 < cut.r0) next.push_back({b.c0, b.c1, b.r0, cut.r0 - 1});
      if (b.r1 > cut.r1) next.push_back({b.c0, b.c1, cut.r1 + 1, b.r1});
      if (b.c0 < cut.c0) next.push_back({b.c0, cut.c0 - 1, r0, r1});
      if (b.c1 > cut.c1) next.push_back({cut.c1 + 1, b.c1, r0, r1});
    }
    left.swap(next);
    if (left.empty()) return true;
  }
  return left.empty();
}

}  // namespace

void CLongChanges::TakeOutDeletedLostBlocks(const CChangeRequestNode& node) {
  if (node.GetType() != ERequestType::DeleteCells) return;
  const auto& deletion = static_cast<const CDeleteCellsRequestNode&>(node);
  // What the deletion removes, by the lines it names: an open row count, or the whole columns
  // of an action (resolved when it was built), run to the last row.
  RangeList removed;
  for (CellRange r : cells_.RangesOf(deletion.ranges, deletion.selectionId)) {
    if (r.sheet < 0 || r.row < 0 || r.column < 0 || r.columnCount == 0 || r.rowCount == 0) continue;
    if (deletion.rows == EDeletedRows::WholeColumns && r.row == 0 && r.columnCount != -1 &&
        deletion.shiftMode == kShiftRight)
      r.rowCount = -1;
    removed.push_back(r);
  }
  storage::CStoredBlocks& stored = memory_->CellStore().Stored();
  // Whole rows deleted cut a damaged block they take part of at their edges, as a clear does:
  // the parts inside go with the rows, the parts outside move with their bands, unread.
  const bool wholeRows = WholeRowsOnly(removed, deletion.shiftMode);
  if (wholeRows) {
    bool partly = false;
    for (const CellRange& range : removed) {
      for (const storage::CStoredBlocks::UnreadableBlock& block : stored.UnreadableBlocksIn(range))
        partly = partly || (block.damaged && !CoveredBy(block.area, removed));
    }
    if (partly) {
      for (const CellRange& range : removed) memory_->CellStore().Edits().CutBandsAtDamage(range);
    }
  }
  // The damaged blocks whose every place the deletion removes: their cells are lost already.
  // The block's extent is its place in the bands, never what its damaged records claim.
  RangeList lost;
  for (const CellRange& range : removed) {
    for (const storage::CStoredBlocks::UnreadableBlock& block : stored.UnreadableBlocksIn(range)) {
      if (!block.damaged || !CoveredBy(block.area, removed)) continue;
      if (std::find(lost.begin(), lost.end(), block.area) == lost.end()) lost.push_back(block.area);
    }
  }
  if (lost.empty()) return;
  // Every other block of the edited sheets, and every formula cell the change may move or
  // rewrite, is read first: a change refused for one of them changes nothing.
  std::vector<int32_t> sheets;
  for (const CellRange& r : removed) sheets.push_back(r.sheet);
  std::sort(sheets.begin(), sheets.end());
  sheets.erase(std::unique(sheets.begin(), sheets.end()), sheets.end());
  for (const int32_t sheet : sheets) {
    for (const storage::CStoredBlocks::UnreadableBlock& block :
         stored.UnreadableBlocksIn({sheet, 0, 0, -1, -1})) {
      if (wholeRows && block.damaged) continue;  // moved with its band, unread
      if (std::find(lost.begin(), lost.end(), block.area) == lost.end())
        throw base::XOVM(u"Failed to load cell block into memory");
    }
  }
  ReadFormulaCellBlocks(*memory_, node, CompiledFormulas(), lost);
  DropBlocks(lost);
}

RangeList CLongChanges::ApplyLongChangeLocked(CChangeRequestNode& node,
                                              std::vector<ChangeNotice>& notices) {
  switch (node.GetType()) {
    case ERequestType::TakeSnapShot:
      return {};  // the action's Backup did the work
    case ERequestType::InsertCells:
      return InsertRowsColumns(static_cast<CInsertCellsRequestNode&>(node), notices);
    case ERequestType::DeleteCells:
      return DeleteRowsColumns(static_cast<CDeleteCellsRequestNode&>(node), notices);
    case ERequestType::MoveCells:
      throw base::XOVM(u"NOT IMPLEMENTED YET");
    case ERequestType::ClearCells: {
      auto& n = static_cast<CClearCellsRequestNode&>(node);
      return ApplyClearCells(n.ranges, n.selectionId);
    }
    case ERequestType::InsertSheets: {
      auto& n = static_cast<CInsertSheetsRequestNode&>(node);
      const int32_t sheetsBefore = memory_->GetSheetCount();
      RangeList changed = ApplySheetInsertion(n.first, n.count, n.backup.get(), n.formulas);
      if (n.action) {
        // Its undo deletes these sheets, wherever they stand by then.
        std::vector<uint64_t> keys;
        const int32_t inserted = memory_->GetSheetCount() - sheetsBefore;
        for (int32_t i = 0; i < inserted; ++i)
          keys.push_back(memory_->CellStore().Sheets().MarkOf(n.first + i).key);
        n.action->SheetsInserted(std::move(keys));
      }
      notices.push_back({SheetsChanged, {}, 0});
      return changed;
    }
    case ERequestType::DeleteSheets: {
      auto& n = static_cast<CDeleteSheetsRequestNode&>(node);
      RangeList changed = ApplySheetDeletion(n.first, n.count, n.action.get());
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
    case ERequestType::RestoreSelection:
      return ApplyRestoreSelection(static_cast<CRestoreSelectionRequestNode&>(node), notices);
    default:
      return {};
  }
}

RangeList CLongChanges::ApplyRestoreSelection(const CRestoreSelectionRequestNode& node,
                                              std::vector<ChangeNotice>& notices) {
  if (node.after && node.after->RestoreRefused()) return {};
  if (node.backup) node.backup->Restore();
  const int32_t count = memory_->GetSelectionCount();
  for (int32_t id = 1; id <= count; ++id) {
    if (storage::RefPtr<storage::ISelectionData> selection = memory_->GetSelection(id)) {
      notices.push_back({SelectionChanged, selection->GetRanges(), id - 1});
    }
  }
  return {};
}

void CLongChanges::DropLostBlocks(const RangeList& cleared) {
  storage::CStoredBlocks& stored = memory_->CellStore().Stored();
  // The damaged blocks the ranges cover whole (a clear in pieces takes one as a whole clear
  // does). A block that cannot be read for the moment fails the clear before anything changes.
  RangeList lost;
  bool partly = false;
  const auto gather = [&] {
    for (const CellRange& range : cleared) {
      for (const storage::CStoredBlocks::UnreadableBlock& block :
           stored.UnreadableBlocksIn(range)) {
        if (!block.damaged) throw base::XOVM(u"Failed to load cell block into memory");
        if (!CoveredBy(block.area, cleared)) {
          partly = true;
        } else if (std::find(lost.begin(), lost.end(), block.area) == lost.end()) {
          lost.push_back(block.area);
        }
      }
    }
  };
  gather();
  // A damaged block the clear takes only part of is cut at the clear's edges: the parts inside
  // are lost as a whole block is, the parts outside stay damaged.
  if (partly) {
    for (const CellRange& range : cleared) memory_->CellStore().Edits().CutBandsAtDamage(range);
    lost.clear();
    partly = false;
    gather();
    if (partly) throw base::XOVM(u"Failed to load cell block into memory");
  }
  DropBlocks(lost);
}

void CLongChanges::DropBlocks(const RangeList& lost) {
  if (lost.empty()) return;
  storage::CStoredBlocks& stored = memory_->CellStore().Stored();
  std::vector<std::pair<int32_t, CellAddress>> members;
  ForEachFormulaEntry(
      memory_->Formulas(), [&](int32_t id, storage::CFormulaData&, storage::IAreaSet& cells) {
        for (const CellRange& r : cells.GetRanges()) {
          const bool meets = std::any_of(lost.begin(), lost.end(),
                                         [&](const CellRange& area) { return area.Intersects(r); });
          if (!meets) continue;
          for (const CellAddress& x : ExpandCells(cells)) {
            for (const CellRange& area : lost)
              if (area.Contains(x)) members.emplace_back(id, x);
          }
          break;
        }
      });
  for (const auto& [id, cell] : members) {
    RefPtr<storage::CFormulaData> entry = memory_->Formulas().GetFormulaEntry(id);
    if (!entry) continue;
    entry->Cells().Remove(cell);
    entry.reset();
    host_.UnlinkFormula(id, cell);
    memory_->Formulas().ReleaseFormula(id);
  }
  for (const CellRange& area : lost) stored.DropCellBlock(area);
}

RangeList CLongChanges::ApplyClearCells(const RangeList& ranges, int32_t selectionId) {
  RangeList cleared = cells_.RangesOf(ranges, selectionId);
  DropLostBlocks(cleared);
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
        memory_->ClearValue(cell, true, &host_);
      }
    }
  }
  // The cells that read the cleared ones see them empty from now on.
  cells_.MarkRangesAndDependentsDirty(cleared);
  return cleared;
}

void CLongChanges::QueueUpdateFormula(const CellAddress& cell, std::u16string text,
                                      RefPtr<CFormulaRep> formula) {
  deferred_.push_back(
      base::MakeRef<CUpdateFormulaRequestNode>(cell, std::move(text), std::move(formula)));
}

void CLongChanges::ReparseFormula(storage::IFormula& entry, CFormulaRep& formula,
                                  const std::u16string& text, const CellAddress& oldCell,
                                  const CellAddress& newCell) {
  graph_.LinkFormulaReferences(formula, oldCell, 1);
  if (!(newCell == oldCell)) memory_->UnlinkFormulaCell(&entry, oldCell);
  auto rewritten = base::MakeRef<CFormulaRep>(*engine_);
  RefPtr<CFormulaRep> compiled = rewritten;
  if (rewritten->Parse(text, newCell, true) != base::NoError) compiled.reset();
  QueueUpdateFormula(newCell, text, compiled);
}

void CLongChanges::MoveFormulaCell(storage::IFormula& entry, CFormulaRep* formula,
                                   const CellAddress& oldCell, const CellAddress& newCell) {
  // Same text at a new place: the cell is registered and linked there again.
  if (formula != nullptr) graph_.LinkFormulaReferences(*formula, oldCell, 1);
  memory_->UnlinkFormulaCell(&entry, oldCell);
  if (formula != nullptr) {
    QueueUpdateFormula(newCell, entry.GetText(), RefPtr<CFormulaRep>(formula));
  } else {
    memory_->LinkFormulaCell(&entry, newCell);
  }
}

void CLongChanges::ApplyDeferredFormulaUpdates(RangeList& changed) {
  std::vector<RefPtr<CUpdateFormulaRequestNode>> updates;
  updates.swap(deferred_);
  // Until the last of them is in, formulas still to come hold their texts from before the
  // change: the cycle checks wait for all of them.
  cells_.PostponeCycleChecks();
  try {
    for (const auto& update : updates) {
      cells_.ApplyFormula(changed, update->cell, update->text, update->formula,
                          update->formula ? base::NoError : base::ErrorRef);
      // The moved cell may already carry the entry's id; make sure the entry lists it.
      if (storage::RefPtr<storage::IFormula> entry = memory_->GetFormula(update->cell)) {
        memory_->LinkFormulaCell(entry.get(), update->cell);
      }
    }
  } catch (...) {
    cells_.CheckPostponedCycles(changed);
    throw;
  }
  cells_.CheckPostponedCycles(changed);
}

std::vector<CellAddress> CLongChanges::ExpandCells(const storage::IAreaSet& cells) {
  std::vector<CellAddress> members;
  for (const CellRange& r : cells.GetRanges()) {
    for (int64_t row = r.row; row <= r.LastRow() && r.rowCount > 0; ++row) {
      for (int64_t col = r.column; col <= r.LastColumn() && r.columnCount > 0; ++col) {
        members.push_back({r.sheet, static_cast<int32_t>(col), static_cast<int32_t>(row)});
      }
    }
  }
  return members;
}

}  // namespace sheet::data_handler
