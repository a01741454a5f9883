/*
 * Works out how far a sheet reaches from its sorted band lists and, for the used area, from the
 * has-value flags in its cell records. The size comes from the last bands alone and touches no
 * block. The used-area searches start at the far end and stop at the first hit, loading stored
 * blocks as they meet them and releasing each one after its scan. The band arithmetic goes on past
 * the lists with bands of the default size, in 64 bits and saturated, so that a start and an index
 * worked out there agree with each other.
 */
#include "storage/cells/sheet_extents.h"

#include <algorithm>
#include <limits>

#include "base/saturate.h"
#include "storage/common/cell_block.h"
#include "storage/cells/cell_record.h"

namespace sheet::storage {
namespace {

bool HasValue(const unsigned char* record) {
  return (LoadRecord(record).Flags() & kFlagHasValue) != 0;
}

// Calls f(row) for the rows in [from, to] and stops at the first that answers true; -1 when none
// does. `step` is +1 (upward) or -1 (downward from `to`).
template <class F>
int32_t ScanRows(int32_t from, int32_t to, int step, F f) {
  // Callers narrow the range until it may be empty, which counts as nothing found.
  if (from > to) return -1;
  // The counter is 64 bits wide so that stepping past a `to` at the 32-bit maximum ends the loop
  // instead of overflowing.
  for (int64_t r = step > 0 ? from : to; step > 0 ? r <= to : r >= from; r += step)
    if (f(static_cast<int32_t>(r))) return static_cast<int32_t>(r);
  return -1;
}

}  // namespace

SheetSize CSheetExtents::GetSheetSize(int32_t sheet) const {
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || record->rowBands.empty()) return {0, 0};
  const int32_t columns =
      record->columnBands.empty()
          ? 0
          : base::SaturateToInt32(int64_t{record->columnBands.back().lastColumn} + 1);
  // The sum saturates, so a band that ends at the largest 32-bit row gives that number and not a
  // negative size.
  return {columns, base::SaturateToInt32(int64_t{record->rowBands.back()->lastRow} + 1)};
}

// ------------------------------------------------------------------------------- used area

const unsigned char* CSheetExtents::BlockData(CCellBlock& block, const RowBandRecord& band,
                                              const ColumnBand& columns) const {
  // A block already in memory is used as it is. If loading throws, Query has not run yet, so no
  // pin is left behind; after a normal return the caller must call Notify once it has finished
  // with the data.
  if (!block.Memory().IsPresent()) {
    const int64_t bytes = BandRows(band) * (int64_t{columns.lastColumn} - columns.firstColumn + 1) *
                          static_cast<int64_t>(sizeof(CellRecord));
    memory_.MakeMemoryPresent(
        block, bytes > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(bytes));
  }
  return block.Memory().Query();
}

int32_t CSheetExtents::GetLastUsedRow(int32_t sheet, int32_t c0, int32_t c1) const {
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr) return 0;
  // Row bands are walked from the bottom up, so the first band with a used cell in the wanted
  // columns holds the answer.
  for (size_t i = record->rowBands.size(); i-- > 0;) {
    const RowBandRecord& band = *record->rowBands[i];
    int32_t best = -1;
    for (size_t cb = 0; cb < band.cellBlocks.size(); ++cb) {
      const ColumnBand& columns = record->columnBands[cb];
      if (columns.lastColumn < c0 || (c1 != -1 && columns.firstColumn > c1)) continue;
      const RefPtr<CCellBlock>& block = band.cellBlocks[cb];
      if (!block) continue;
      const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
      const int32_t cFrom = std::max(columns.firstColumn, c0);
      const int32_t cTo = c1 == -1 ? columns.lastColumn : std::min(columns.lastColumn, c1);
      const unsigned char* data = BlockData(*block, band, columns);
      for (int64_t c = cFrom; c <= cTo; ++c) {
        // Each column is scanned upward from the band's last row, and only down to the row below
        // the best one so far. In a band of rows 100 to 199, a hit at row 150 leaves rows 199 to
        // 151 for the next column, so any later hit is a better one.
        const int32_t found =
            ScanRows(std::max(band.firstRow, best + 1), band.lastRow, -1, [&](int32_t r) {
              // Records lie row by row, 16 bytes each. In a block 10 columns wide that starts at
              // row 100 and column 20, the cell at row 102 and column 23 is record 2 * 10 + 3 =
              // 23, at byte 368.
              return HasValue(
                  data + ((int64_t{r} - band.firstRow) * width + (c - columns.firstColumn)) * 16);
            });
        if (found >= 0) best = found;
      }
      block->Memory().Notify();
    }
    if (best >= 0) return best;
  }
  // An empty area gives 0, the same answer as an area whose only used row is row 0.
  return 0;
}

int32_t CSheetExtents::GetLastUsedColumn(int32_t sheet, int32_t r0, int32_t r1) const {
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || record->rowBands.empty()) return 0;
  if (r1 == -1) r1 = record->rowBands.back()->lastRow;
  for (size_t cb = record->columnBands.size(); cb-- > 0;) {
    const ColumnBand& columns = record->columnBands[cb];
    const int64_t width = int64_t{columns.lastColumn} - columns.firstColumn + 1;
    // Columns are tried from right to left across all row bands before the next column is looked
    // at, so the first used cell met lies in the last used column. Which row band it is in does
    // not matter, so the rows can be scanned in either direction.
    for (int64_t c = columns.lastColumn; c >= columns.firstColumn; --c) {
      for (const auto& bandPtr : record->rowBands) {
        const RowBandRecord& band = *bandPtr;
        if (band.lastRow < r0 || band.firstRow > r1) continue;
        // A row band's slot list can be shorter than the sheet's column band list; a missing slot
        // means no cells there.
        if (cb >= band.cellBlocks.size()) continue;
        const RefPtr<CCellBlock>& block = band.cellBlocks[cb];
        if (!block) continue;
        const unsigned char* data = BlockData(*block, band, columns);
        const int32_t found =
            ScanRows(std::max(r0, band.firstRow), std::min(r1, band.lastRow), 1, [&](int32_t r) {
              return HasValue(
                  data + ((int64_t{r} - band.firstRow) * width + (c - columns.firstColumn)) * 16);
            });
        // The pin is released before the return below, so a hit leaves nothing pinned either.
        block->Memory().Notify();
        if (found >= 0) return static_cast<int32_t>(c);
      }
    }
  }
  return 0;
}

// ------------------------------------------------------------------------- band arithmetic

int32_t CSheetExtents::RowBandStart(int32_t sheet, int32_t i) const {
  if (i < 0) return -1;
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || record->rowBands.empty())
    return base::SaturateToInt32(int64_t{i} * bands_.NewRowBandHeight());
  const auto& bands = record->rowBands;
  if (static_cast<size_t>(i) < bands.size()) return bands[i]->firstRow;
  // With 3 bands ending at row 299 and a new-band height of 100, band 5 starts at 300 + (5 - 3) *
  // 100 = 500.
  return base::SaturateToInt32(int64_t{bands.back()->lastRow} + 1 +
                               (int64_t{i} - static_cast<int64_t>(bands.size())) *
                                   bands_.NewRowBandHeight());
}

int32_t CSheetExtents::ColumnBandStart(int32_t sheet, int32_t i) const {
  if (i < 0) return -1;
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || record->columnBands.empty())
    return base::SaturateToInt32(int64_t{i} * bands_.NewColumnBandWidth());
  const auto& bands = record->columnBands;
  if (static_cast<size_t>(i) < bands.size()) return bands[i].firstColumn;
  // The same sum as for rows: the first column after the last band, plus one default width for
  // each band between the list's end and band i.
  return base::SaturateToInt32(int64_t{bands.back().lastColumn} + 1 +
                               (int64_t{i} - static_cast<int64_t>(bands.size())) *
                                   bands_.NewColumnBandWidth());
}

int32_t CSheetExtents::RowBandHeight(int32_t sheet, int32_t i) const {
  if (i < 0) return -1;
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || static_cast<size_t>(i) >= record->rowBands.size())
    return bands_.NewRowBandHeight();
  return record->rowBands[i]->lastRow - record->rowBands[i]->firstRow + 1;
}

int32_t CSheetExtents::ColumnBandWidth(int32_t sheet, int32_t i) const {
  if (i < 0) return -1;
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || static_cast<size_t>(i) >= record->columnBands.size())
    return bands_.NewColumnBandWidth();
  return record->columnBands[i].lastColumn - record->columnBands[i].firstColumn + 1;
}

int32_t CSheetExtents::RowBandIndex(int32_t sheet, int32_t row) {
  if (row < 0) return -1;
  const int32_t found = bands_.FindRowBand(sheet, row);
  if (found >= 0) return found;
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || record->rowBands.empty()) return row / bands_.NewRowBandHeight();
  const int64_t lastEnd = record->rowBands.back()->lastRow;
  // Reached for rows that no band holds. With 3 bands ending at row 299 and a new-band height of
  // 100, row 500 gives 3 + (500 - 299 - 1) / 100 = 5, which matches RowBandStart.
  return base::SaturateToInt32(static_cast<int64_t>(record->rowBands.size()) +
                               (row - lastEnd - 1) / bands_.NewRowBandHeight());
}

int32_t CSheetExtents::ColumnBandIndex(int32_t sheet, int32_t column) {
  if (column < 0) return -1;
  const int32_t found = bands_.FindColumnBand(sheet, column);
  if (found >= 0) return found;
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || record->columnBands.empty()) return column / bands_.NewColumnBandWidth();
  const int64_t lastEnd = record->columnBands.back().lastColumn;
  return base::SaturateToInt32(static_cast<int64_t>(record->columnBands.size()) +
                               (column - lastEnd - 1) / bands_.NewColumnBandWidth());
}

int32_t CSheetExtents::RowBandFirstRow(int32_t sheet, int32_t i) const {
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || i < 0 || static_cast<size_t>(i) >= record->rowBands.size()) return 0;
  return record->rowBands[i]->firstRow;
}

int32_t CSheetExtents::RowBandLastRow(int32_t sheet, int32_t i) const {
  const SheetRecord* record = sheets_.GetSheetData(sheet);
  if (record == nullptr || record->rowBands.empty()) return 0;
  const int32_t last = static_cast<int32_t>(record->rowBands.size()) - 1;
  // An index outside the list is moved to the nearest band, so with 3 bands index 7 answers for
  // band 2 and index -1 for band 0.
  return record->rowBands[std::clamp(i, 0, last)]->lastRow;
}

void CSheetExtents::GetRowBandSpan(const CellRange& range, int32_t& first, int32_t& last) const {
  first = last = -1;
  const SheetRecord* record = sheets_.GetSheetData(range.sheet);
  if (record == nullptr) return;
  const auto& bands = record->rowBands;
  const int32_t lastRow = range.LastRow();
  // First band whose last row reaches the range (bands are sorted and contiguous).
  const auto it = std::lower_bound(bands.begin(), bands.end(), range.row,
                                   [](const auto& b, int32_t row) { return b->lastRow < row; });
  // With bands 0-99, 100-199 and 200-299 and a range over rows 150 to 250, the search lands on
  // band 1 and the walk goes on to band 2, giving 1 and 2. A range below the last band starts at
  // the end and leaves both at -1.
  for (auto i = it; i != bands.end(); ++i) {
    if ((*i)->firstRow > lastRow || (*i)->lastRow < range.row) break;
    if (first < 0) first = static_cast<int32_t>(i - bands.begin());
    last = static_cast<int32_t>(i - bands.begin());
  }
}

}  // namespace sheet::storage
