// CBlockRows: rows of records moved as raw bytes between a sheet's blocks. A lane is a column
// band's cell blocks or a row-property kind's blocks, one per row band; the records of rows
// r0..r1 of a block form one contiguous byte range. Rows are read out of a lane into a buffer and
// written back at their new rows, so a move never reads bytes it has already overwritten.
//
// Every write goes through the copy-on-write rule: a block a reader pinned is replaced by a copy
// first, and split or trimmed data always goes into new blocks. Blocks appear only where data
// lands.
//
// Threads: the writer only, during structural changes.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/cells/block_memory_source.h"
#include "storage/cells/sheet_records.h"
#include "storage/cells/write_stamps.h"

namespace sheet::storage {

// True when the n bytes from p are all zero.
inline bool AllZeroBytes(const unsigned char* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

class CBlockRows {
 public:
  struct Lane {
    bool property = false;
    int32_t index = 0;  // column band or property kind
  };

  // `stamps` and `memory` must outlive the rows.
  CBlockRows(CWriteStamps& stamps, CBlockMemorySource& memory) : stamps_(stamps), memory_(memory) {}
  CBlockRows(const CBlockRows&) = delete;
  CBlockRows& operator=(const CBlockRows&) = delete;

  // A new zero-filled block of `total` bytes with `bytes` bytes of `source` from `offset` at 0.
  // Block is CCellBlock or CRowPropertyBlock.
  template <class Block>
  RefPtr<Block> NewBlockFrom(Block* source, int64_t offset, int64_t bytes, int64_t total);
  // The slot's block ready for writing: created zero-filled when null, copied when pinned.
  template <class Block>
  Block* WritableBlock(RefPtr<Block>& slot, int64_t bytes);

  // Bytes per row of the lane; 0 for a lane the sheet does not have.
  int64_t LaneBytesPerRow(const SheetRecord& sheet, Lane lane) const;
  // The records of rows [r0, r1] of the lane, zeros where no block exists.
  std::vector<unsigned char> ReadLane(SheetRecord& sheet, Lane lane, int32_t r0, int32_t r1);
  // Writes rows from r0 on; all-zero parts make no block.
  void WriteLane(SheetRecord& sheet, Lane lane, int32_t r0, const std::vector<unsigned char>& rows);
  void ZeroLane(SheetRecord& sheet, Lane lane, int32_t r0, int32_t r1);

  // Splits band `band` at `row` (inside it, not its first): a new band [row, old last row] follows
  // it, and each of its blocks is split into two new blocks. A block whose stored bytes are
  // damaged is not read: both of its parts are damaged, without stored bytes (never taken in; a
  // full write stores each as no bytes, damaged again once loaded). Every block is read before
  // anything changes: XOVM "Failed to load cell block into memory" when one cannot be for the
  // moment.
  void SplitRowBand(SheetRecord& sheet, int32_t band, int32_t row);
  // Whether the band may be merged with others: none of its blocks has damaged stored bytes
  // (each is read first; merging would have to read them).
  bool Joinable(SheetRecord& sheet, RowBandRecord& band);
  // Whether a block of the band in a column band meeting [firstColumn, lastColumn] has damaged
  // stored bytes (each is read first).
  bool HoldsDamagedBlock(SheetRecord& sheet, RowBandRecord& band, int64_t firstColumn,
                         int64_t lastColumn);
  // Ends band `band` at `lastRow`; each of its blocks is replaced by one of the rows kept (a
  // damaged one by a damaged part, as SplitRowBand does).
  void TrimRowBand(SheetRecord& sheet, int32_t band, int32_t lastRow);

 private:
  // Makes the memory of every block of the band present; XOVM when a block that is not damaged
  // cannot be read for the moment. Damaged blocks stay without memory.
  void ReadBandBlocks(SheetRecord& sheet, RowBandRecord& band);
  // A part `bytes` long of `source` from `offset`: a new block with those bytes, or a damaged
  // block without stored bytes when the source's stored bytes are damaged.
  template <class Block>
  RefPtr<Block> PartOf(Block* source, int64_t offset, int64_t bytes);

  CWriteStamps& stamps_;
  CBlockMemorySource& memory_;
};

}  // namespace sheet::storage
