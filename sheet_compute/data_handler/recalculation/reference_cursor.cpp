/*
 * Walks the cells that a formula, or a list of spans, refers to, one cell per call of Next.
 * References are first clipped to spans; StartSpan then picks how a span is walked: cell by cell,
 * by scanning the stored records for formula cells, or, past kMaxCells, by gathering the formula
 * cells from the formula entries. Next serves cells found beforehand, scans further rows, steps
 * through the plain walk, and moves to the next span only when all of these are used up. passed_
 * carries the progress across spans.
 */
#include "data_handler/recalculation/reference_cursor.h"

#include <algorithm>

#include "base/xovm.h"
#include "data_handler/recalculation/formula_entries.h"
#include "storage/common/formula_data.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

// Answers false when nothing of the reference is left on a sheet. Only the first column and row
// are clipped, at 0: columns -2 to 1 become 0 to 1, while -3 to -1 become 0 to -1, which the last
// test finds empty. `range` keeps the unclipped position.
bool ClipReference(const storage::CellReference& reference, const base::CellAddress& base,
                   storage::CellRange& range, CellSpan& span) {
  range = reference.ToRange(base);
  if (range.sheet < 0) return false;
  span = {range.sheet, std::max<int64_t>(range.column, 0), range.LastColumn(),
          std::max<int64_t>(range.row, 0), range.LastRow()};
  return span.lastColumn >= span.firstColumn && span.lastRow >= span.firstRow;
}

// Appends to `spans` without clearing it, one span for each reference visited, so a caller that
// reuses the vector empties it first.
void ReadSpans(const formula::CFormulaRep& formula, const base::CellAddress& base,
               std::vector<CellSpan>& spans) {
  ForEachReadReference(formula, base,
                       [&](const storage::CellReference&, const storage::CellRange&,
                           const CellSpan& span) { spans.push_back(span); });
}

// Resumes inside the current token's range set through referenceIndex_ and fetches another token
// once that set is used up. References that are null, clip to nothing or are set aside by
// StartSpan are passed over.
bool ReferenceCursor::NextReference() {
  for (;;) {
    if (token_ && referenceIndex_ < token_->RangeSet()->GetCount()) {
      reference_ = token_->RangeSet()->GetReference(referenceIndex_++);
      if (reference_ == nullptr) continue;
      CellSpan span;
      if (!ClipReference(*reference_, base_, range_, span)) continue;
      if (!StartSpan(span)) continue;
      return true;
    }
    if (!formula_) return false;
    token_ = formula_->NextRangeToken(tokenPosition_);
    if (token_ == nullptr) return false;
    referenceIndex_ = 0;
    if (!token_->RangeSet()) token_ = nullptr;
  }
}

// Answers false only when the span is set aside in wide_, so that the caller goes on to the next
// one. The scan fields are reset first, since a leftover scan range would make Next scan rows for
// the new span.
bool ReferenceCursor::StartSpan(const CellSpan& span) {
  scanRow_ = 0;
  scanLastRow_ = -1;
  scanning_ = false;
  sheet_ = span.sheet;
  firstColumn_ = span.firstColumn;
  row_ = span.firstRow;
  lastColumn_ = span.lastColumn;
  lastRow_ = span.lastRow;
  if ((lastColumn_ - firstColumn_ + 1) * (lastRow_ - row_ + 1) > kMaxCells) {
    if (formulaCells_ == nullptr) {
      wide_.push_back(span);
      return false;
    }
    CollectFormulaCells(span);
    row_ = lastRow_ + 1;  // nothing to walk cell by cell
    return true;
  }
  column_ = firstColumn_;
  if (formulasOnly_) {
    // Formula cells only: the span is scanned, not walked; cells past the sheet's allocated
    // extent hold no formula.
    scanning_ = true;
    // Position and size are taken before the clipping to the sheet's extent below, so that passed_
    // counts the whole span, including cells that are not allocated.
    spanFirstRow_ = row_;
    spanWidth_ = lastColumn_ - firstColumn_ + 1;
    spanCells_ = static_cast<uint64_t>(spanWidth_ * (lastRow_ - row_ + 1));
    spanBase_ = passed_;
    const storage::SheetSize size = formulaCells_->GetSheetSize(sheet_);
    lastColumn_ = std::min<int64_t>(lastColumn_, int64_t{size.columns} - 1);
    scanRow_ = row_;
    scanLastRow_ = std::min<int64_t>(lastRow_, int64_t{size.rows} - 1);
    // With no allocated column in the span the row range is made empty as well, and Next goes
    // straight to the end of the scan.
    if (lastColumn_ < firstColumn_) scanLastRow_ = scanRow_ - 1;
    formulaCellsInside_.clear();
    insideIndex_ = 0;
    row_ = lastRow_ + 1;  // nothing to walk cell by cell
  }
  return true;
}

namespace {

// The records of `rows` cells of a column from `top`, the cells of a block that cannot be read
// taken as empty: a cell that cannot be read now cannot be computed either, so it holds no
// formula a cycle could pass through, and a structural change that checks the formulas it
// rewrites for cycles must not fail half done on a damaged block one of them reads. (A change
// never rewrites a formula cell whose own block cannot be read: it is refused beforehand.)
bool ReadColumnPastUnreadableBlocks(storage::CMemoryHandlerCellStore& store,
                                    const base::CellAddress& top, int32_t rows,
                                    storage::CellRecord* out) {
  try {
    return store.Blocks().ReadColumnRecords(top, rows, out);
  } catch (const base::XOVM&) {
    for (int32_t i = 0; i < rows; ++i) {
      out[i] = {};
      try {
        store.Blocks().ReadCellRecord({top.sheet, top.column, top.row + i}, out[i]);
      } catch (const base::XOVM&) {
        // Cleared again because a read that throws may have filled part of the record.
        out[i] = {};
      }
    }
    return true;
  }
}

}  // namespace

// Reads up to 64 rows column by column, then lists the formula cells row by row. With formulas in
// A1, A3 and B1 the masks are 101 and 001 in binary, and the list is A1, B1, A3. A span of 150
// rows takes bands of 64, 64 and 22.
void ReferenceCursor::ScanFormulaRows() {
  constexpr int64_t kBandRows = 64;  // one bit per row of a column's mask
  const auto rows = static_cast<int32_t>(std::min(kBandRows, scanLastRow_ - scanRow_ + 1));
  const int64_t columns = lastColumn_ - firstColumn_ + 1;
  storage::CMemoryHandlerCellStore& store = formulaCells_->CellStore();
  storage::CellRecord records[kBandRows];
  scanMasks_.assign(static_cast<size_t>(columns), 0);
  bool any = false;
  for (int64_t c = 0; c < columns; ++c) {
    const base::CellAddress top{sheet_, static_cast<int32_t>(firstColumn_ + c),
                                static_cast<int32_t>(scanRow_)};
    if (!ReadColumnPastUnreadableBlocks(store, top, rows, records)) continue;
    uint64_t mask = 0;
    for (int32_t i = 0; i < rows; ++i) {
      if (records[i].FormulaId() != 0) mask |= uint64_t{1} << i;
    }
    scanMasks_[static_cast<size_t>(c)] = mask;
    any = any || mask != 0;
  }
  formulaCellsInside_.clear();
  insideIndex_ = 0;
  if (any) {
    for (int32_t i = 0; i < rows; ++i) {
      for (int64_t c = 0; c < columns; ++c) {
        if ((scanMasks_[static_cast<size_t>(c)] >> i) & 1) {
          formulaCellsInside_.push_back(
              {sheet_, static_cast<int32_t>(firstColumn_ + c), static_cast<int32_t>(scanRow_ + i)});
        }
      }
    }
  }
  scanRow_ += rows;
}

bool ReferenceCursor::NextSpan() {
  while (spanIndex_ < readSpans_.size()) {
    if (StartSpan(readSpans_[spanIndex_++])) return true;
  }
  return false;
}

// Intersects each range of the formula entries with the span, so the cost follows the formulas
// rather than the span's size: C2:C10 within A5:Z1000 gives C5:C10. Ranges that do not meet the
// span leave the loops empty.
void ReferenceCursor::CollectFormulaCells(const CellSpan& span) {
  formulaCellsInside_.clear();
  insideIndex_ = 0;
  ForEachFormulaEntry(formulaCells_->Formulas(), [&](int32_t, storage::CFormulaData&,
                                                     storage::IAreaSet& cells) {
    for (const storage::CellRange& r : cells.GetRanges()) {
      if (r.sheet != span.sheet || r.columnCount <= 0 || r.rowCount <= 0) continue;
      const int64_t c0 = std::max<int64_t>(r.column, span.firstColumn);
      const int64_t c1 = std::min<int64_t>(r.LastColumn(), span.lastColumn);
      const int64_t r0 = std::max<int64_t>(r.row, span.firstRow);
      const int64_t r1 = std::min<int64_t>(r.LastRow(), span.lastRow);
      for (int64_t row = r0; row <= r1; ++row) {
        for (int64_t column = c0; column <= c1; ++column) {
          formulaCellsInside_.push_back(
              {span.sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)});
        }
      }
    }
  });
  // The entries come in no useful order; sorting by row, then column, gives the order of the cell
  // by cell walk.
  std::sort(formulaCellsInside_.begin(), formulaCellsInside_.end(),
            [](const base::CellAddress& a, const base::CellAddress& b) {
              return a.row != b.row ? a.row < b.row : a.column < b.column;
            });
}

bool ReferenceCursor::Next(base::CellAddress& cell) {
  for (;;) {
    if (insideIndex_ < formulaCellsInside_.size()) {
      cell = formulaCellsInside_[insideIndex_++];
      if (scanning_) {
        // Counts the cells skipped before this one too: in A1:C4, cell B3 gives 2 * 3 + 1 + 1 = 8
        // above spanBase_.
        passed_ = spanBase_ + static_cast<uint64_t>((cell.row - spanFirstRow_) * spanWidth_ +
                                                    (cell.column - firstColumn_) + 1);
      } else {
        ++passed_;
      }
      return true;
    }
    if (scanRow_ <= scanLastRow_) {
      ScanFormulaRows();
      continue;
    }
    if (scanning_) {
      // Adds the cells after the last formula cell, so a finished scan has counted its full span
      // even if it found nothing.
      passed_ = spanBase_ + spanCells_;
      scanning_ = false;
    }
    // The scanned and gathered spans set row_ past lastRow_, so they arrive here without a plain
    // walk.
    if (row_ > lastRow_) {
      if (!(fromSpans_ ? NextSpan() : NextReference())) return false;
      continue;
    }
    cell = {sheet_, static_cast<int32_t>(column_), static_cast<int32_t>(row_)};
    ++passed_;
    if (++column_ > lastColumn_) {
      column_ = firstColumn_;
      ++row_;
    }
    return true;
  }
}

}  // namespace sheet::data_handler
