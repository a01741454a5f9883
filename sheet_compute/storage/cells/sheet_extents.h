// CSheetExtents: questions about a sheet's extent. Its size and last used row and column (a cell
// is used when its has-value flag is set), and the arithmetic over bands that maps rows and
// columns to band numbers, continuing past the last band with the new-band sizes. Nothing here
// makes bands or blocks.
//
// Threads: any thread while the writer is held off; lookups use the calling thread's cache and
// block memory is pinned only while it is tested.
#pragma once

#include <cstdint>

#include "storage/references/cell_range.h"
#include "storage/cells/band_lookup.h"
#include "storage/cells/block_memory_source.h"
#include "storage/cells/sheet_list.h"
#include "storage/cells/sheet_records.h"

namespace sheet::storage {

class CSheetExtents {
 public:
  // `sheets`, `bands` and `memory` must outlive the extents.
  CSheetExtents(const CSheetList& sheets, CBandLookup& bands, CBlockMemorySource& memory)
      : sheets_(sheets), bands_(bands), memory_(memory) {}
  CSheetExtents(const CSheetExtents&) = delete;
  CSheetExtents& operator=(const CSheetExtents&) = delete;

  // {last column of the last column band + 1, last row of the last row band + 1}; {0, 0} for no
  // sheet or no row bands; 0 columns without column bands.
  SheetSize GetSheetSize(int32_t sheet) const;
  // The last used row of the columns [firstColumn, lastColumn or -1: all]; 0 when none. Stored
  // blocks not read yet are read (XOVM "Failed to load cell block into memory" for one that
  // cannot be): the answer never depends on what was read before.
  int32_t GetLastUsedRow(int32_t sheet, int32_t firstColumn, int32_t lastColumn) const;
  // The last used column of the rows [firstRow, lastRow or -1: all]; 0 when none.
  int32_t GetLastUsedColumn(int32_t sheet, int32_t firstRow, int32_t lastRow) const;

  // First row / column and size of band `index`, also beyond the list; -1 for index < 0.
  int32_t RowBandStart(int32_t sheet, int32_t index) const;
  int32_t ColumnBandStart(int32_t sheet, int32_t index) const;
  int32_t RowBandHeight(int32_t sheet, int32_t index) const;
  int32_t ColumnBandWidth(int32_t sheet, int32_t index) const;
  // The band holding the position, also beyond the list; -1 for a negative position.
  int32_t RowBandIndex(int32_t sheet, int32_t row);
  int32_t ColumnBandIndex(int32_t sheet, int32_t column);
  // First row of band `index` (0 beyond the list); last row of band `index` clamped into the
  // list (0 without bands).
  int32_t RowBandFirstRow(int32_t sheet, int32_t index) const;
  int32_t RowBandLastRow(int32_t sheet, int32_t index) const;
  // The first and last index of the run of row bands that meet the range's rows; -1, -1 when none.
  void GetRowBandSpan(const CellRange& range, int32_t& first, int32_t& last) const;

 private:
  // The block's memory, read first when it is stored and not read yet.
  const unsigned char* BlockData(CCellBlock& block, const RowBandRecord& band,
                                 const ColumnBand& columns) const;

  const CSheetList& sheets_;
  CBandLookup& bands_;
  CBlockMemorySource& memory_;
};

}  // namespace sheet::storage
