// Long changes that insert or delete rows, columns and blocks of cells, with the rewriting of
// the formulas whose references or cells move.
//
// Each range runs in the same order: the formulas are adjusted while they are still at their
// old places, pending cells and selections follow, the store moves the records, and then the
// deferred formula texts are applied at the new places. They are applied after every range
// (the next range's adjustment must see the formulas where the store now has them), and also
// when a range fails part way.
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/xovm.h"
#include "data_handler/changes/change_manager_cells.h"
#include "data_handler/changes/deleted_rows.h"
#include "data_handler/changes/long_changes.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "data_handler/recalculation/formula_entries.h"
#include "data_handler/recalculation/recalculator.h"
#include "formula/adjusted_references.h"
#include "formula/reference_shift.h"
#include "storage/common/formula_data.h"

namespace sheet::data_handler {

using formula::CFormulaRep;

namespace {

std::optional<CellAddress> ShiftCellAlong(bool rows, const CellAddress& cell,
                                          const RowColumnShift& shift) {
  return rows ? ShiftCellForRows(cell, shift) : ShiftCellForColumns(cell, shift);
}

bool ValidWholeRows(const CellRange& r, int32_t mode) {
  return r.column == 0 && r.rowCount != -1 && mode == 1;
}

bool ValidWholeColumns(const CellRange& r, int32_t mode) { return r.row == 0 && mode == 0; }

constexpr int kInsertLines = 0;
constexpr int kDeleteLines = 1;

int32_t LastOf(int32_t first, int32_t count) {
  return count == -1 ? storage::kMaxIndex
                     : static_cast<int32_t>(
                           std::min<int64_t>(int64_t{first} + count - 1, storage::kMaxIndex));
}

// One range's lines as a shift (rows: the lines are rows) and the area whose cells move. Whole
// rows (column count -1) move down; otherwise shift mode 1 moves the block's cells down and 0
// moves them right, where whole columns move every row's cells (from and to left open).
struct RangeLines {
  bool rows = false;
  RowColumnShift shift;
  CellRange area;
};

RangeLines LinesOfRange(const CellRange& r, int32_t mode, bool wholeColumns, bool remove) {
  RangeLines lines;
  lines.rows = r.columnCount == -1 || mode == 1;
  RowColumnShift& shift = lines.shift;
  shift.sheet = r.sheet;
  shift.remove = remove;
  if (r.columnCount == -1) {
    shift.first = r.row;
    shift.count = r.rowCount;
    lines.area = {r.sheet, 0, r.row, -1, -1};
  } else if (mode == 1) {
    shift.first = r.row;
    shift.count = r.rowCount;
    shift.from = r.column;
    shift.to = LastOf(r.column, r.columnCount);
    lines.area = {r.sheet, r.column, r.row, r.columnCount, -1};
  } else {
    shift.first = r.column;
    shift.count = r.columnCount;
    if (!wholeColumns) {
      shift.from = r.row;
      shift.to = LastOf(r.row, r.rowCount);
    }
    lines.area = {r.sheet, r.column, r.row, -1, wholeColumns ? -1 : r.rowCount};
  }
  return lines;
}

}  // namespace

void CLongChanges::CheckRoomForInserts(int32_t shiftMode, const RangeList& ranges, size_t count) {
  // Lines inserted per sheet and axis (true: rows), against the last stored line there.
  std::map<std::pair<int32_t, bool>, int64_t> inserted;
  for (size_t i = 0; i < count; ++i) {
    const CellRange& r = ranges[i];
    const bool rows = r.columnCount == -1 || (r.rowCount != -1 && shiftMode == 1);
    inserted[{r.sheet, rows}] += std::max(rows ? r.rowCount : r.columnCount, 0);
  }
  storage::CMemoryHandlerCellStore& store = memory_->CellStore();
  for (const auto& [key, lines] : inserted) {
    const storage::SheetRecord* s = store.GetSheetData(key.first);
    if (s == nullptr) continue;
    int64_t last = -1;
    if (key.second) {
      if (!s->rowBands.empty()) last = s->rowBands.back()->lastRow;
    } else if (!s->columnBands.empty()) {
      last = s->columnBands.back().lastColumn;
    }
    if (last + lines > storage::kMaxIndex)
      throw base::XOVM(u"Cells would be moved beyond the last row or column");
  }
}

RangeList CLongChanges::InsertRowsColumns(const CInsertCellsRequestNode& node,
                                          std::vector<ChangeNotice>& notices) {
  const RangeList ranges = cells_.RangesOf(node.ranges, node.selectionId);
  const int32_t mode = node.shiftMode;
  // Everything is checked before the first range changes anything. An invalid whole-row range
  // ends the request there without an error; an invalid whole-column range fails it.
  size_t usable = ranges.size();
  for (size_t i = 0; i < ranges.size(); ++i) {
    const CellRange& r = ranges[i];
    if (r.columnCount == -1 && !ValidWholeRows(r, mode)) {
      usable = i;
      break;
    }
    if (r.columnCount != -1 && r.rowCount == -1 && !ValidWholeColumns(r, mode))
      throw base::XOVM(u"Insert columns called with incorrect parameters");
  }
  CheckRoomForInserts(mode, ranges, usable);
  ReadBlocksOfSheets(ranges);
  std::vector<LineEditedSheet> edited;
  if (node.action) edited = LineEditsBefore(ranges);

  RangeList changed;
  try {
    for (size_t i = 0; i < usable; ++i) {
      const CellRange& r = ranges[i];
      // A whole-column range here has row 0 and shift mode 0 (checked above).
      const auto [rows, shift, area] = LinesOfRange(r, mode, r.rowCount == -1, false);
      if (shift.count <= 0) continue;
      FollowLineShift(rows, shift, node.selectionId, changed, notices);
      changed.push_back(area);
      memory_->Edits().InsertRowsOrColumns(mode, r);
      ApplyDeferredFormulaUpdates(changed);
      // Formulas that read a block only partly see other cells there now.
      if (shift.from != -1) cells_.MarkRangesAndDependentsDirty(ClipToSheet(area));
    }
    if (node.backup) node.backup->Restore(changed);
  } catch (...) {
    ApplyDeferredFormulaUpdates(changed);
    throw;
  }
  ApplyDeferredFormulaUpdates(changed);
  if (node.action) {
    RewrittenFormulas log;
    LineEditsAfter(edited);
    log.lineEdited = std::move(edited);
    node.action->FormulasRewritten(std::move(log));
  }
  return changed;
}

RangeList CLongChanges::DeleteRowsColumns(const CDeleteCellsRequestNode& node,
                                          std::vector<ChangeNotice>& notices) {
  RangeList ranges = cells_.RangesOf(node.ranges, node.selectionId);
  const int32_t mode = node.shiftMode;
  for (const CellRange& r : ranges) {
    if (r.columnCount == -1 && (r.column != 0 || mode != 1))
      throw base::XOVM(u"Delete rows called with incorrect parameters");
  }
  // Whole rows deleted move the rows below with their bands: a damaged block there is not read.
  ReadBlocksOfSheets(ranges, WholeRowsOnly(ranges, mode));
  const std::vector<bool> wholeColumns = ResolveDeletedRows(ranges, mode, node.rows);
  const std::vector<uint64_t> atUndo = LineEditsAtUndo(node.undoneInsertion);

  // An action's deletion logs the formulas it rewrites or moves, which its undo needs.
  RewrittenFormulas rewritten;
  struct LogScope {
    CLongChanges& changes;
    ~LogScope() {
      changes.rewritten_ = nullptr;
      changes.rewrittenAt_.clear();
    }
  } logScope{*this};
  if (node.action) {
    rewritten_ = &rewritten.cells;
    rewritten.lineEdited = LineEditsBefore(ranges);
  }

  RangeList changed;
  try {
    for (size_t i = 0; i < ranges.size(); ++i) {
      const CellRange& r = ranges[i];
      if (r.columnCount == 0 || r.row < 0 || r.column < 0) continue;
      if (r.rowCount <= 0 && !wholeColumns[i]) continue;
      const auto [rows, shift, area] = LinesOfRange(r, mode, wholeColumns[i], true);
      if (node.action) rewritten.lines.push_back({rows, shift});
      FollowLineShift(rows, shift, node.selectionId, changed, notices);
      changed.push_back(area);
      if (wholeColumns[i]) {
        // Every cell of the columns moves, down to the last row holding anything.
        memory_->Edits().DeleteRowsOrColumns(mode, {r.sheet, r.column, 0, r.columnCount, -1});
      } else if (r.rowCount > 0) {
        memory_->Edits().DeleteRowsOrColumns(mode, r);
      }
      ApplyDeferredFormulaUpdates(changed);
      if (shift.from != -1) cells_.MarkRangesAndDependentsDirty(ClipToSheet(area));
    }
  } catch (...) {
    ApplyDeferredFormulaUpdates(changed);
    throw;
  }
  ReturnLineEdits(node.undoneInsertion, atUndo);
  if (node.action) {
    LineEditsAfter(rewritten.lineEdited);
    NoteWhatDeletionLeft(rewritten);
    node.action->FormulasRewritten(std::move(rewritten));
  }
  return changed;
}

std::vector<bool> CLongChanges::ResolveDeletedRows(RangeList& ranges, int32_t mode,
                                                   EDeletedRows how) {
  std::vector<bool> wholeColumns;
  std::map<int32_t, int64_t> lastUsed;
  const auto lastUsedRow = [&](int32_t sheet) {
    auto it = lastUsed.find(sheet);
    if (it == lastUsed.end()) it = lastUsed.emplace(sheet, LastRowInUse(sheet)).first;
    return it->second;
  };
  for (CellRange& r : ranges) {
    const bool columns = r.row == 0 && r.columnCount != -1 && mode == kShiftRight;
    if (how == EDeletedRows::Exact) {
      // As named; an open count runs to the last row that holds anything.
      wholeColumns.push_back(columns && r.rowCount == -1);
      if (r.rowCount == -1) {
        const int64_t last = memory_->CellStore().Edits().LastRowWithRecords(r.sheet);
        r.rowCount = static_cast<int32_t>(std::max<int64_t>(last - r.row + 1, 0));
      }
      continue;
    }
    const int64_t last = lastUsedRow(r.sheet);
    bool whole = columns && r.rowCount == -1;
    if (how == EDeletedRows::WholeColumns) whole = columns;
    if (how == EDeletedRows::Unstated) whole = columns && (r.rowCount == -1 || r.rowCount > last);
    wholeColumns.push_back(whole);
    // A row count that is open or reaches beyond the last used row ends there.
    if (r.rowCount == -1 || int64_t{r.row} + r.rowCount - 1 > last)
      r.rowCount = static_cast<int32_t>(std::max<int64_t>(last - r.row + 1, 0));
  }
  return wholeColumns;
}

int64_t CLongChanges::LastRowInUse(int32_t sheet) {
  int64_t last = 0;
  try {
    last = memory_->GetLastUsedRow(sheet, 0, -1);
  } catch (const base::XOVM&) {
    // Every other block was read before: a damaged block (one that whole rows deleted move
    // unread) may hold anything up to the sheet's last row.
    last = int64_t{memory_->GetSheetSize(sheet).rows} - 1;
  }
  // A formula written but not computed yet holds no value so far; it is about to, and an action
  // resolves its rows only once everything queued before it is computed.
  ForEachFormulaEntry(memory_->Formulas(), [&](int32_t, storage::CFormulaData&,
                                               storage::IAreaSet& cells) {
    for (const CellAddress& x : ExpandCells(cells)) {
      if (x.sheet == sheet && x.row > last && !memory_->HasValue(x) && memory_->NeedsCalculation(x))
        last = x.row;
    }
  });
  return last;
}

bool CLongChanges::WholeRowsOnly(const RangeList& ranges, int32_t mode) {
  return !ranges.empty() && std::all_of(ranges.begin(), ranges.end(), [mode](const CellRange& r) {
    return mode == kShiftDown && r.column == 0 && r.columnCount == -1;
  });
}

void CLongChanges::ReadBlocksOfSheets(const RangeList& ranges, bool damagedStay) {
  std::vector<int32_t> sheets;
  for (const CellRange& r : ranges) sheets.push_back(r.sheet);
  std::sort(sheets.begin(), sheets.end());
  sheets.erase(std::unique(sheets.begin(), sheets.end()), sheets.end());
  for (const int32_t sheet : sheets)
    memory_->CellStore().Stored().ReadSheetBlocks(sheet, true, damagedStay);
}

void CLongChanges::FollowLineShift(bool rows, const RowColumnShift& shift, int32_t selectionId,
                                   RangeList& changed, std::vector<ChangeNotice>& notices) {
  const int mode = shift.remove ? kDeleteLines : kInsertLines;
  RangeList adjusted = rows ? AdjustReferencesForRows(shift.sheet, shift.first, shift.count,
                                                      shift.from, shift.to, mode)
                            : AdjustReferencesForColumns(shift.sheet, shift.first, shift.count,
                                                         shift.from, shift.to, mode);
  changed.insert(changed.end(), adjusted.begin(), adjusted.end());
  if (rows) {
    ShiftPendingRows(shift.sheet, shift.first, shift.count, shift.from, shift.to, shift.remove,
                     selectionId, notices);
  } else {
    ShiftPendingColumns(shift.sheet, shift.first, shift.count, shift.from, shift.to, shift.remove,
                        selectionId, notices);
  }
}

RangeList CLongChanges::ClipToSheet(const CellRange& area) {
  const storage::SheetSize size = memory_->GetSheetSize(area.sheet);
  const int64_t rows = std::min<int64_t>(area.LastRow(), int64_t{size.rows} - 1) - area.row + 1;
  const int64_t columns =
      std::min<int64_t>(area.LastColumn(), int64_t{size.columns} - 1) - area.column + 1;
  if (rows <= 0 || columns <= 0) return {};
  return {{area.sheet, area.column, area.row, static_cast<int32_t>(columns),
           static_cast<int32_t>(rows)}};
}

void CLongChanges::ShiftPendingRows(int32_t sheet, int32_t firstRow, int32_t count,
                                    int32_t fromColumn, int32_t toColumn, bool remove,
                                    int32_t skippedSelectionId,
                                    std::vector<ChangeNotice>& notices) {
  ShiftPendingLines(true, {sheet, firstRow, count, fromColumn, toColumn, remove},
                    skippedSelectionId, notices);
}

void CLongChanges::ShiftPendingColumns(int32_t sheet, int32_t firstColumn, int32_t count,
                                       int32_t fromRow, int32_t toRow, bool remove,
                                       int32_t skippedSelectionId,
                                       std::vector<ChangeNotice>& notices) {
  ShiftPendingLines(false, {sheet, firstColumn, count, fromRow, toRow, remove}, skippedSelectionId,
                    notices);
}

void CLongChanges::ShiftPendingLines(bool rows, const RowColumnShift& shift,
                                     int32_t skippedSelectionId,
                                     std::vector<ChangeNotice>& notices) {
  const std::vector<MovedSelection> moved =
      rows ? ShiftSelectionsForRows(*memory_, shift, skippedSelectionId)
           : ShiftSelectionsForColumns(*memory_, shift, skippedSelectionId);
  if (notifier_.IsSet()) {
    for (const MovedSelection& m : moved) notices.push_back({SelectionChanged, m.ranges, m.index});
  }
  recalculator_.AbandonPartialEvaluations();
  const auto map = [&](const CellAddress& cell) { return ShiftCellAlong(rows, cell, shift); };
  recalculator_.RemapCells(map);
  graph_.RemapCircularCells(map);
}

RangeList CLongChanges::AdjustReferencesForRows(int32_t sheet, int32_t firstRow, int32_t count,
                                                int32_t fromColumn, int32_t toColumn, int mode) {
  return AdjustReferencesForLines(
      true, {sheet, firstRow, count, fromColumn, toColumn, mode == kDeleteLines});
}

RangeList CLongChanges::AdjustReferencesForColumns(int32_t sheet, int32_t firstColumn,
                                                   int32_t count, int32_t fromRow, int32_t toRow,
                                                   int mode) {
  return AdjustReferencesForLines(
      false, {sheet, firstColumn, count, fromRow, toRow, mode == kDeleteLines});
}

RangeList CLongChanges::AdjustReferencesForLines(bool rows, const RowColumnShift& shift) {
  RangeList changed;
  const formula::LineShift line{shift.first, shift.count, shift.remove};
  const formula::LineShift none{0, 0, false};
  const auto along = [rows](const CellAddress& c) -> int64_t { return rows ? c.row : c.column; };
  const auto across = [rows](const CellAddress& c) -> int64_t { return rows ? c.column : c.row; };

  std::vector<std::pair<CellAddress, size_t>> moves;
  ForEachFormulaEntry(memory_->Formulas(), [&](int32_t id, storage::CFormulaData& entry,
                                               storage::IAreaSet& cells) {
    RefPtr<CFormulaRep> formula = engine_->GetFormulaRep(id);
    for (const CellAddress& x : ExpandCells(cells)) {
      const std::optional<CellAddress> moved = ShiftCellAlong(rows, x, shift);
      if (!moved) {
        // The cell goes with the deleted lines; the store drops it from its entry.
        NoteRewritten(x, moved, entry, moves);
        if (formula) graph_.LinkFormulaReferences(*formula, x, 1);
        continue;
      }
      const formula::AdjustedReferences adjusted =
          formula::AdjustRangeReferences(formula.get(), [&](storage::CellReference& r) {
            const int64_t sheet = r.sheetAbsolute ? r.sheet : int64_t{x.sheet} + r.sheet;
            const storage::ReferenceSpan& side = rows ? r.columns : r.rows;
            const int64_t sideBase = side.absolute ? 0 : across(x);
            const int64_t sideFirst = std::min(side.first, side.last) + sideBase;
            const int64_t sideLast = std::max(side.first, side.last) + sideBase;
            const bool subject =
                sheet == shift.sheet &&
                (shift.from == -1 || (sideFirst >= shift.from && sideLast <= shift.to));
            storage::ReferenceSpan& span = rows ? r.rows : r.columns;
            // A reference the shift leaves alone keeps naming the same cells from the cell's new
            // place.
            return formula::ShiftSpan(span, subject ? line : none, along(x), along(*moved));
          });
      if (!adjusted.deleted && !adjusted.changed) {
        if (!(*moved == x)) {
          NoteRewritten(x, moved, entry, moves);
          MoveFormulaCell(entry, formula.get(), x, *moved);
        }
        continue;
      }
      NoteRewritten(x, moved, entry, moves);
      const std::u16string text = formula::AdjustedText(*formula, adjusted);
      ReparseFormula(entry, *formula, text, x, *moved);
      changed.push_back(CellRange::OfCell(*moved));
    }
  });
  if (rewritten_ != nullptr) {
    // The places read during the pass were the old ones; they go before the new ones are taken.
    for (const auto& [cell, index] : moves) {
      auto it = rewrittenAt_.find(cell);
      if (it != rewrittenAt_.end() && it->second == index) rewrittenAt_.erase(it);
    }
    for (const auto& [cell, index] : moves) {
      const RewrittenFormula& f = (*rewritten_)[index];
      if (f.kept) rewrittenAt_[f.after] = index;
    }
  }
  return changed;
}

void CLongChanges::NoteRewritten(const CellAddress& cell, const std::optional<CellAddress>& moved,
                                 const storage::CFormulaData& entry,
                                 std::vector<std::pair<CellAddress, size_t>>& moves) {
  if (rewritten_ == nullptr) return;
  size_t index = rewritten_->size();
  if (auto it = rewrittenAt_.find(cell); it != rewrittenAt_.end()) {
    // Moved by an earlier range of the same deletion: its first place and text stand.
    index = it->second;
  } else {
    rewritten_->push_back({cell, cell, true, entry.GetText()});
  }
  moves.emplace_back(cell, index);
  RewrittenFormula& f = (*rewritten_)[index];
  f.kept = moved.has_value();
  if (moved) f.after = *moved;
}

}  // namespace sheet::data_handler
