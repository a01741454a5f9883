// CBandRestore: undo restore in the cell store. A data backup pins the row bands it saves
// (PinRowBands) and later puts them back into the band structure. A pinned block never changed
// since it was pinned (writers copy it first), so putting the same block object back restores its
// records exactly. Blocks only go into bands of their own height; anything else has its records
// copied.
//
// Every operation checks its arguments before it changes anything; a band or shift that would
// pass the last row throws XOVM.
//
// Threads: the writer only, with no reader inside the store.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/cells/band_edits.h"
#include "storage/cells/band_lookup.h"
#include "storage/cells/block_rows.h"
#include "storage/cells/lookup_caches.h"
#include "storage/cells/sheet_list.h"
#include "storage/cells/sheet_records.h"
#include "storage/cells/write_stamps.h"
#include "storage/common/cell_block.h"
#include "storage/references/cell_range.h"

namespace sheet::storage {

// The saved form of one row band: its rows and a pin on every block slot.
struct PinnedRowBand {
  int32_t firstRow = 0;
  int32_t lastRow = 0;
  std::vector<RefPtr<CReadOnlyLock<CCellBlock>>> cells;
  std::vector<RefPtr<CReadOnlyLock<CRowPropertyBlock>>> properties;
};

class CBandRestore {
 public:
  // Every part given must outlive the restore.
  CBandRestore(CSheetList& sheets, CWriteStamps& stamps, CLookupCaches& caches, CBandLookup& bands,
               CBlockRows& rows, CBandEdits& edits)
      : sheets_(sheets),
        stamps_(stamps),
        caches_(caches),
        bands_(bands),
        rows_(rows),
        edits_(edits) {}
  CBandRestore(const CBandRestore&) = delete;
  CBandRestore& operator=(const CBandRestore&) = delete;

  // Pins the bands [first, last] of the sheet (clipped to the list).
  std::vector<PinnedRowBand> PinRowBands(int32_t sheet, int32_t first, int32_t last);
  // The blocks (cell and row-property) of `pinned` that a band of some sheet holds now. A
  // restore that puts one of them back must give its place a copy (a write there copies it
  // while the pin lasts): one block in two places would take a write at either for both.
  std::unordered_set<const void*> BlocksHeldNow(const std::vector<PinnedRowBand>& pinned) const;
  // Inserts the band [address.row, address.row + size.rows - 1] at `position` (clamped to the
  // band list) with `block` (may be null) in the slot of the address's column; later bands stay
  // where they are (ShiftRowBands moves them).
  void InsertRowBandWithBlock(int32_t position, const CellAddress& address, const SheetSize& size,
                              RefPtr<CCellBlock> block);
  // Puts `block` (the records of size.rows rows of one column band) back at the address; rows
  // without a band get bands appended; at column 0 the holding band is resized to size.rows rows
  // and every later band moves by the difference. A block that does not fit the band it lands in
  // has its records copied instead.
  void RestoreBlock(const CellAddress& address, const SheetSize& size, RefPtr<CCellBlock> block);
  // Puts a row-property block (kind = address.column) into the band holding the row; a kind equal
  // to the band's slot count appends a slot, a larger kind or a block of another size is ignored.
  void RestoreRowPropertyBlock(const CellAddress& address, RefPtr<CRowPropertyBlock> block);
  // Removes the bands [first, first + count) (clipped); later bands move up by their height.
  void DeleteRowBands(int32_t sheet, int32_t first, int32_t count);
  // Makes `row` the first row of a band: a band that holds it below its first row is split
  // there (its records copied into two new blocks). Nothing when no band holds the row.
  void StartRowBandAt(int32_t sheet, int64_t row);
  // Moves the bands from `first` on by `rows` (negative: up).
  void ShiftRowBands(int32_t sheet, int32_t first, int32_t rows);

 private:
  // The sheet of `address` (made when missing) and the index of the row band holding its row
  // (bands made up to it when needed); a null sheet or -1 when neither can be had.
  std::pair<SheetRecord*, int32_t> SheetAndBandForRestore(const CellAddress& address);

  CSheetList& sheets_;
  CWriteStamps& stamps_;
  CLookupCaches& caches_;
  CBandLookup& bands_;
  CBlockRows& rows_;
  CBandEdits& edits_;
};

}  // namespace sheet::storage
