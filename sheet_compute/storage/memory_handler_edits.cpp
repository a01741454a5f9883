// The memory handler's structural edits: rows, columns and partial ranges inserted, deleted and
// cleared. The cell store moves the records; the handler checks the arguments first, so that a
// refused edit changes nothing, and keeps the named attributes' areas in step.
#include <algorithm>
#include <mutex>

#include "storage/internal_error.h"
#include "storage/memory_handler.h"

namespace sheet::storage {

// A column count of -1 marks whole rows and a row count of -1 whole columns. With both counts
// given, only the cells of the range make room, moving down for mode 1 and right for other modes.
void CMemoryHandler::InsertRowsOrColumns(int32_t mode, const CellRange& range) {
  if (range.columnCount == -1) {
    if (range.column != 0 || range.rowCount == -1 || mode != 1 || range.row < 0)
      ThrowInternalError(u"Insert rows called with incorrect parameters");
    // A count of 0, or one below -1, is accepted as nothing to insert and leaves the modified flag
    // alone.
    if (range.rowCount <= 0) return;
    cellStore_->InsertRows(range.sheet, range.row, range.rowCount);
    // With 3 rows inserted at row 5, an area on rows 4 to 6 grows to six rows and one starting at
    // row 10 moves to 13.
    sets_.AdjustAttributeAreasForRows(range.sheet, range.row, range.rowCount);
  } else if (range.rowCount == -1) {
    if (range.row != 0 || mode != 0 || range.column < 0)
      ThrowInternalError(u"Insert columns called with incorrect parameters");
    if (range.columnCount <= 0) return;
    cellStore_->InsertColumns(range.sheet, range.column, range.columnCount);
  } else if (mode == 1) {
    cellStore_->ShiftCellsDown(range);
  } else {
    cellStore_->ShiftCellsRight(range);
  }
  MarkModified();
}

// Cuts the row count at the last row with records; -1 becomes all rows down to there. If that row
// is 20, row 15 with count 11 becomes 6 rows, row 30 gets 0, and row 10 with count 3 keeps its 3.
CellRange CMemoryHandler::ClampRowsToUsed(const CellRange& range) {
  CellRange out = range;
  const int64_t last = cellStore_->LastRowWithRecords(range.sheet);
  const int64_t available = std::max<int64_t>(last - range.row + 1, 0);
  // The sum is taken in 64 bits, so a large row plus a large count cannot wrap and pass as a range
  // inside the used rows.
  if (range.rowCount == -1 || int64_t{range.row} + range.rowCount - 1 > last)
    out.rowCount = static_cast<int32_t>(available);
  return out;
}

// Whole columns have no branch of their own: with mode 0 their row count of -1 resolves to the
// used rows, and the cells to the right then shift left over the gap.
void CMemoryHandler::DeleteRowsOrColumns(int32_t mode, const CellRange& range) {
  if (range.columnCount == -1 && (range.column != 0 || mode != 1))
    ThrowInternalError(u"Delete rows called with incorrect parameters");
  if (range.row < 0 || range.column < 0) return;
  const CellRange resolved = ClampRowsToUsed(range);
  // A range that starts below the last record ends here, before the document is marked as
  // modified.
  if (resolved.rowCount <= 0 || resolved.columnCount == 0) return;
  if (resolved.columnCount == -1) {
    cellStore_->DeleteRows(resolved.sheet, resolved.row, resolved.rowCount);
  } else if (mode == 1) {
    cellStore_->ShiftCellsUp(resolved);
  } else {
    cellStore_->ShiftCellsLeft(resolved);
  }
  MarkModified();
}

void CMemoryHandler::ClearRange(const CellRange& range, bool clearValues,
                                IFormulaUnlinkObserver* observer) {
  const SheetSize size = GetSheetSize(range.sheet);
  // The ends are inclusive, hence the - 1; a sheet with no rows gives -1 and the loop does not
  // start.
  const int64_t lastRow = std::min<int64_t>(range.LastRow(), int64_t{size.rows} - 1);
  const int64_t lastColumn = std::min<int64_t>(range.LastColumn(), int64_t{size.columns} - 1);
  for (int64_t row = std::max(range.row, 0); row <= lastRow; ++row) {
    for (int64_t column = std::max(range.column, 0); column <= lastColumn; ++column) {
      const CellAddress cell{range.sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)};
      if (clearValues) {
        ClearValue(cell, true, observer);
      } else {
        PrepareCellForWrite(cell, true, observer);
      }
    }
  }
}

}  // namespace sheet::storage

namespace sheet::storage {

void CMemoryHandler::MoveCells(const CellAddress& target, const SheetSize& size,
                               const CellAddress& offset, const CellRange& sourceRange,
                               CCellBlock* block) {
  SheetSize z = size;
  if (z.columns == -1) z.columns = GetLastUsedColumn(sourceRange.sheet, 0, -1) + 1;
  cellStore_->WriteBlockIntoRange(target, z, offset, sourceRange, block);
  const int64_t column = int64_t{target.column} + offset.column;
  if (column > kMaxIndex) return;
  // Only the rows this block wrote take references: a range spanning several row bands is
  // written block by block, and the rows of the other blocks have theirs already.
  const int64_t height = z.rows == -1 ? int64_t{kMaxIndex} - target.row + 1 : z.rows;
  // The offset places the block relative to the target. In a move of 1500 rows, a block of 1000
  // rows at offset 1000 covers target rows +1000 to +1499; a negative offset starts at the target
  // row itself.
  const int64_t first = int64_t{target.row} + std::max<int64_t>(offset.row, 0);
  const int64_t end =
      int64_t{target.row} + std::min<int64_t>(height, int64_t{offset.row} + sourceRange.rowCount);
  const SheetRecord* sheet = cellStore_->GetSheetData(target.sheet);
  if (sheet == nullptr || sheet->rowBands.empty()) return;
  // Stopping at the last row band keeps an open-ended height from walking on to kMaxIndex.
  const int64_t lastBandRow = sheet->rowBands.back()->lastRow;
  for (int64_t row = first; row < std::min(end, lastBandRow + 1); ++row) {
    const CellAddress cell{target.sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)};
    const CellRecord r = ReadRecord(cell);
    if (r.IsEmpty()) continue;
    if (r.Kind() == KindText && r.StringId() != 0) {
      if (RefPtr<CStringData> text = GetString(static_cast<int32_t>(r.StringId()))) {
        text->AddRef();  // the written cell's own reference
      }
    }
    if (r.FormulaId() != 0) {
      if (RefPtr<CFormulaData> entry = GetFormulaEntry(static_cast<int32_t>(r.FormulaId()))) {
        // The reference keeps the entry alive once the source cell is cleared; the link adds this
        // address to the cells the entry lists.
        entry->AddRef();
        LinkFormulaCell(entry.get(), cell);
      }
    }
  }
  MarkModified();
}

void CMemoryHandler::CopyCells(CMemoryHandler& source, IPasteFormulaCallback* paste,
                               const CellAddress& target, const SheetSize& size,
                               const CellAddress& offset, const CellRange& sourceRange,
                               const CellRange& copiedRange, CCellBlock* block) {
  cellStore_->WriteBlockIntoRange(target, size, offset, sourceRange, block);
  // Only the rows the block wrote hold the source's ids; each is replaced by this handler's.
  const int64_t firstRow = std::max<int64_t>(copiedRange.row, sourceRange.row);
  // Copied rows 1 to 3 in a block of rows 0 to 999 give rows 1 to 3; with a target row of 4 they
  // land on rows 4 to 6.
  const int64_t lastRow = std::min<int64_t>(copiedRange.LastRow(), sourceRange.LastRow());
  const int64_t column = sourceRange.column;
  if (column < copiedRange.column || column > copiedRange.LastColumn()) return;
  for (int64_t row = firstRow; row <= lastRow; ++row) {
    const int64_t tr = int64_t{target.row} + (row - copiedRange.row);
    const int64_t tc = int64_t{target.column} + (column - copiedRange.column);
    // The column is the same for each row and the rows only rise, so no later row can fit either.
    if (tr > kMaxIndex || tc > kMaxIndex) break;
    const CellAddress to{target.sheet, static_cast<int32_t>(tc), static_cast<int32_t>(tr)};
    const CellRecord r = ReadRecord(to);
    if (r.IsEmpty()) continue;
    if (r.AttributeSetId() != 0) WriteAttributeSetId(to, 0);
    if (r.Kind() == KindText) {
      // The source's text by the id the copied record holds (the source keeps it alive).
      const int32_t id = AddString(source.ReadString(static_cast<int32_t>(r.StringId())));
      WriteStringPayload(to, id, true);
    }
    if (r.FormulaId() != 0) {
      // The local record r still holds the source's id after the cell's own field is zeroed, which
      // is what the callback receives. Without a callback the formula is dropped and the value
      // stays.
      WriteFormulaId(to, 0);
      if (paste != nullptr) paste->PasteFormula(to, static_cast<int32_t>(r.FormulaId()));
    }
  }
  MarkModified();
}

}  // namespace sheet::storage
