// CStructuralEdits: rows, columns, ranges and sheets inserted, deleted, cleared, moved and copied.
#include "storage/edits/structural_edits.h"

#include <algorithm>
#include <mutex>

#include "storage/common/formula_data.h"
#include "storage/common/internal_error.h"

namespace sheet::storage {

// A count of -1 stands for whole lines: columnCount -1 means whole rows, rowCount -1 whole
// columns, and both at once are refused. With two real counts only the cells beside or below the
// range shift. For example, mode 1 with row 3, rowCount 2, column 0 and columnCount -1 inserts two
// full rows at row 3.
void CStructuralEdits::InsertRowsOrColumns(int32_t mode, const CellRange& range) {
  if (range.columnCount == -1) {
    if (range.column != 0 || range.rowCount == -1 || mode != 1 || range.row < 0)
      ThrowInternalError(u"Insert rows called with incorrect parameters");
    // Checked after the arguments, so a malformed call throws even with a zero count, while a
    // valid empty one leaves the document unmarked.
    if (range.rowCount <= 0) return;
    cells_.Store().InsertRows(range.sheet, range.row, range.rowCount);
    attributes_.AdjustAttributeAreasForRows(range.sheet, range.row, range.rowCount);
  } else if (range.rowCount == -1) {
    if (range.row != 0 || mode != 0 || range.column < 0)
      ThrowInternalError(u"Insert columns called with incorrect parameters");
    if (range.columnCount <= 0) return;
    cells_.Store().InsertColumns(range.sheet, range.column, range.columnCount);
  } else if (mode == 1) {
    cells_.Store().ShiftCellsDown(range);
  } else {
    cells_.Store().ShiftCellsRight(range);
  }
  cells_.Store().Sheets().NoteLineEdit(range.sheet);
  shared_.MarkModified();
}

CellRange CStructuralEdits::ClampRowsToUsed(const CellRange& range) {
  CellRange out = range;
  const int64_t last = cells_.Store().Edits().LastRowWithRecords(range.sheet);
  const int64_t available = std::max<int64_t>(last - range.row + 1, 0);
  // With the last used row 9, a range at row 5 with 10 rows would end at 14 and is cut to 5 rows;
  // one at row 12 gets 0. The sum is 64-bit because row plus count may exceed int32_t.
  if (range.rowCount == -1 || int64_t{range.row} + range.rowCount - 1 > last)
    out.rowCount = static_cast<int32_t>(available);
  return out;
}

void CStructuralEdits::DeleteRowsOrColumns(int32_t mode, const CellRange& range) {
  if (range.columnCount == -1 && (range.column != 0 || mode != 1))
    ThrowInternalError(u"Delete rows called with incorrect parameters");
  if (range.row < 0 || range.column < 0) return;
  const CellRange resolved = ClampRowsToUsed(range);
  // Rows past the last used one hold nothing to delete, so such a call returns without marking the
  // document modified.
  if (resolved.rowCount <= 0 || resolved.columnCount == 0) return;
  // Whole columns have no branch of their own: their rowCount of -1 has been resolved to the used
  // rows by now, so mode 0 shifts the cells to their right leftwards over those rows.
  if (resolved.columnCount == -1) {
    cells_.Store().DeleteRows(resolved.sheet, resolved.row, resolved.rowCount);
  } else if (mode == 1) {
    cells_.Store().ShiftCellsUp(resolved);
  } else {
    cells_.Store().ShiftCellsLeft(resolved);
  }
  cells_.Store().Sheets().NoteLineEdit(resolved.sheet);
  shared_.MarkModified();
}

void CStructuralEdits::ClearRange(const CellRange& range, bool clearValues,
                                  IFormulaUnlinkObserver* observer) {
  const SheetSize size = cells_.Store().GetSheetSize(range.sheet);
  // The bounds are cut to the sheet's size, so a range ending at row 139 in a sheet of 100 rows
  // stops at 99. An empty sheet gives -1 and the loop does not run.
  const int64_t lastRow = std::min<int64_t>(range.LastRow(), int64_t{size.rows} - 1);
  const int64_t lastColumn = std::min<int64_t>(range.LastColumn(), int64_t{size.columns} - 1);
  for (int64_t row = std::max(range.row, 0); row <= lastRow; ++row) {
    for (int64_t column = std::max(range.column, 0); column <= lastColumn; ++column) {
      const CellAddress cell{range.sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)};
      if (clearValues) {
        cells_.ClearValue(cell, true, observer);
      } else {
        cells_.PrepareCellForWrite(cell, true, observer);
      }
    }
  }
}

void CStructuralEdits::MoveCells(const CellAddress& target, const SheetSize& size,
                                 const CellAddress& offset, const CellRange& sourceRange,
                                 CCellBlock* block) {
  SheetSize z = size;
  if (z.columns == -1) z.columns = cells_.Store().GetLastUsedColumn(sourceRange.sheet, 0, -1) + 1;
  cells_.Store().WriteBlockIntoRange(target, z, offset, sourceRange, block);
  const int64_t column = int64_t{target.column} + offset.column;
  if (column > kMaxIndex) return;
  // Only the rows this block wrote take references: a range spanning several row bands is
  // written block by block, and the rows of the other blocks have theirs already.
  const int64_t height = z.rows == -1 ? int64_t{kMaxIndex} - target.row + 1 : z.rows;
  // Target row 10, offset row 1000 and 1000 source rows give rows 1010 to 2009, with end exclusive
  // at 2010. A negative offset cuts off the block's top: offset -3 with 8 rows gives rows 10 to
  // 14, and fewer if the height is smaller.
  const int64_t first = int64_t{target.row} + std::max<int64_t>(offset.row, 0);
  const int64_t end =
      int64_t{target.row} + std::min<int64_t>(height, int64_t{offset.row} + sourceRange.rowCount);
  const SheetRecord* sheet = cells_.Store().GetSheetData(target.sheet);
  if (sheet == nullptr || sheet->rowBands.empty()) return;
  // Rows below the last row band have no records, so the walk stops there even when the block
  // reaches further.
  const int64_t lastBandRow = sheet->rowBands.back()->lastRow;
  for (int64_t row = first; row < std::min(end, lastBandRow + 1); ++row) {
    const CellAddress cell{target.sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)};
    const CellRecord r = cells_.ReadRecord(cell);
    if (r.IsEmpty()) continue;
    if (r.Kind() == KindText && r.StringId() != 0) {
      if (RefPtr<CStringData> text = strings_.GetString(static_cast<int32_t>(r.StringId()))) {
        text->AddRef();  // the written cell's own reference
      }
    }
    // Tested apart from the text, since a formula cell whose result is a text needs a reference
    // for each. The explicit AddRef outlives the local RefPtr, which gives back only its own
    // reference.
    if (r.FormulaId() != 0) {
      if (RefPtr<CFormulaData> entry =
              formulas_.GetFormulaEntry(static_cast<int32_t>(r.FormulaId()))) {
        entry->AddRef();
        cells_.LinkFormulaCell(entry.get(), cell);
      }
    }
  }
  shared_.MarkModified();
}

void CStructuralEdits::CopyCells(const SourceTextReader& sourceText, IPasteFormulaCallback* paste,
                                 const CellAddress& target, const SheetSize& size,
                                 const CellAddress& offset, const CellRange& sourceRange,
                                 const CellRange& copiedRange, CCellBlock* block) {
  cells_.Store().WriteBlockIntoRange(target, size, offset, sourceRange, block);
  // Only the rows the block wrote hold the source's ids; each is replaced by this handler's.
  const int64_t firstRow = std::max<int64_t>(copiedRange.row, sourceRange.row);
  const int64_t lastRow = std::min<int64_t>(copiedRange.LastRow(), sourceRange.LastRow());
  const int64_t column = sourceRange.column;
  if (column < copiedRange.column || column > copiedRange.LastColumn()) return;
  for (int64_t row = firstRow; row <= lastRow; ++row) {
    // A row keeps its distance from the top of the copied range: with copied rows from 5, a block
    // of rows 0 to 9 and target row 20, rows 5 to 9 land on 20 to 24. This finds the written cells
    // only if offset is the block's position minus the copied range's, here -5 for the row.
    const int64_t tr = int64_t{target.row} + (row - copiedRange.row);
    const int64_t tc = int64_t{target.column} + (column - copiedRange.column);
    // Rows ascend and the column stays the same, so once one cell lies past the limit all later
    // ones do too.
    if (tr > kMaxIndex || tc > kMaxIndex) break;
    const CellAddress to{target.sheet, static_cast<int32_t>(tc), static_cast<int32_t>(tr)};
    const CellRecord r = cells_.ReadRecord(to);
    if (r.IsEmpty()) continue;
    if (r.AttributeSetId() != 0) cells_.WriteAttributeSetId(to, 0);
    if (r.Kind() == KindText) {
      // The source's text by the id the copied record holds (the source keeps it alive).
      const int32_t id = strings_.AddString(sourceText(static_cast<int32_t>(r.StringId())));
      cells_.WriteStringPayload(to, id, true);
    }
    if (r.FormulaId() != 0) {
      // The foreign id is cleared first, so that the callback does not find it in the cell. The
      // local record r was read before the writes and still holds the source's id to pass on.
      // Without a callback the cell keeps just its value.
      cells_.WriteFormulaId(to, 0);
      if (paste != nullptr) paste->PasteFormula(to, static_cast<int32_t>(r.FormulaId()));
    }
  }
  shared_.MarkModified();
}

void CStructuralEdits::SetSheetName(int32_t index, std::u16string_view name) {
  cells_.Store().SetSheetName(index, name);
  shared_.MarkModified();
}

void CStructuralEdits::InsertSheets(int32_t first, int32_t count) {
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  cells_.Store().InsertSheets(first, count);
  shared_.MarkModified();
}

void CStructuralEdits::DeleteSheets(int32_t first, int32_t count) {
  cells_.Store().DeleteSheets(first, count);
  shared_.MarkModified();
}

// The document is marked only once the store's call has returned, so a move that throws does not
// set the flag here.
void CStructuralEdits::MoveSheets(int32_t first, int32_t count, int32_t target) {
  cells_.Store().MoveSheets(first, count, target);
  shared_.MarkModified();
}

}  // namespace sheet::storage
