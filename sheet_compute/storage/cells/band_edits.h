// CBandEdits: band restructuring and record moves. Whole rows and columns inserted and deleted,
// cells of partial ranges shifted, records written into place for moves and copies, and short
// row bands merged. Records move as raw 16-byte cells: string, attribute-set and formula ids
// travel with them unchanged; the cells a deletion drops go through the owner's
// PrepareCellForDelete first.
//
// Every edit that changes band lists ends by resetting every thread's lookup cache. An edit that
// would push a band or a cell past the last index throws XOVM before it changes anything. Pinned
// blocks keep their contents (copy-on-write).
//
// Threads: the writer only, with no reader inside the store (structural changes).
#pragma once

#include <cstdint>

#include "storage/cells/band_lookup.h"
#include "storage/cells/block_memory_source.h"
#include "storage/cells/block_rows.h"
#include "storage/cells/lookup_caches.h"
#include "storage/cells/sheet_list.h"
#include "storage/cells/sheet_records.h"
#include "storage/cells/store_owner.h"
#include "storage/cells/write_stamps.h"
#include "storage/common/cell_block.h"
#include "storage/references/cell_range.h"

namespace sheet::storage {

class CBandEdits {
 public:
  // `owner` may be null (then dropped cells need no cleaning); every part given must outlive the
  // edits.
  CBandEdits(ICellStoreOwner* owner, CSheetList& sheets, CWriteStamps& stamps,
             CLookupCaches& caches, CBandLookup& bands, CBlockRows& rows,
             CBlockMemorySource& memory)
      : owner_(owner),
        sheets_(sheets),
        stamps_(stamps),
        caches_(caches),
        bands_(bands),
        rows_(rows),
        memory_(memory) {}
  CBandEdits(const CBandEdits&) = delete;
  CBandEdits& operator=(const CBandEdits&) = delete;

  // Counts are positive.
  void InsertRows(int32_t sheet, int32_t row, int32_t count);
  void InsertColumns(int32_t sheet, int32_t column, int32_t count);
  void DeleteRows(int32_t sheet, int32_t row, int32_t count);
  void DeleteColumnBands(int32_t sheet, int32_t column, int32_t count);
  // Partial ranges: the column count (right, left) or row count (down, up) is the number of
  // inserted or deleted lines; the other extent the lines affected (-1: to the end).
  void ShiftCellsRight(const CellRange& range);
  void ShiftCellsDown(const CellRange& range);
  void ShiftCellsLeft(const CellRange& range);
  void ShiftCellsUp(const CellRange& range);
  // Writes the records of one source column block (`source`: the rows of `sourceRange` one
  // after another; null writes zeros) into column target.column + offset.column.
  void WriteBlockIntoRange(const CellAddress& target, const SheetSize& size,
                           const CellAddress& offset, const CellRange& sourceRange,
                           CCellBlock* source);
  // Splits the row bands that hold a block with damaged stored bytes meeting `area` at the area's
  // first row and one past its last (no band is cut elsewhere), so that each damaged part lies
  // wholly inside or wholly outside the area's rows: the parts are damaged still, and the other
  // blocks of those bands are split with their records (SplitRowBand). XOVM, with that band
  // unchanged, when one of them cannot be read for the moment.
  void CutBandsAtDamage(const CellRange& area);
  // Joins the short row bands around band `band` greedily while their heights stay below the
  // new-band height (a band holding a damaged block joins none); XOVM "Invalid sheet requested" for
  // no sheet. Always 0.
  int32_t MergeRowBands(int32_t sheet, int32_t band);
  // The last row with a non-empty record (a value, a formula waiting for its first result, a
  // per-cell attribute set), -1 when none: deletions of rows stop there. A block whose stored
  // bytes are damaged counts as used down to its last row.
  int32_t LastRowWithRecords(int32_t sheet);
  // The last column of the last column band that has a block in some row band; -1 when none.
  int32_t LastStoredColumn(int32_t sheet) const;

 private:
  using Lane = CBlockRows::Lane;
  // Calls the owner's PrepareCellForDelete for every stored, non-empty record in the area.
  void PrepareAreaForDelete(int32_t sheet, int64_t r0, int64_t r1, int64_t c0, int64_t c1);

  ICellStoreOwner* owner_;
  CSheetList& sheets_;
  CWriteStamps& stamps_;
  CLookupCaches& caches_;
  CBandLookup& bands_;
  CBlockRows& rows_;
  CBlockMemorySource& memory_;
};

}  // namespace sheet::storage
