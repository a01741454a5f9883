// CStoredBlocks: the cell store's side of a backing storage (only with a storage, never in the
// program). Blocks placed from stored records and read on first use, every sheet and block written
// by a full write, and the commit of their written positions.
//
// Threads: the writer, under the memory handler's store mutex, with no other writer active.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/cells/band_lookup.h"
#include "storage/cells/block_memory_source.h"
#include "storage/cells/lookup_caches.h"
#include "storage/cells/sheet_list.h"
#include "storage/cells/sheet_records.h"
#include "storage/cells/write_stamps.h"
#include "storage/common/cell_block.h"
#include "storage/references/cell_range.h"

namespace sheet::storage {

class IStorageDataStream;
class IStorageRecordSink;

class CStoredBlocks {
 public:
  // Every part given must outlive the stored blocks.
  CStoredBlocks(CSheetList& sheets, CWriteStamps& stamps, CLookupCaches& caches, CBandLookup& bands,
                CBlockMemorySource& memory)
      : sheets_(sheets), stamps_(stamps), caches_(caches), bands_(bands), memory_(memory) {}
  CStoredBlocks(const CStoredBlocks&) = delete;
  CStoredBlocks& operator=(const CStoredBlocks&) = delete;

  // Puts a block read from a stored record at its address. When no band holds the address's row,
  // the band [row, row + size.rows - 1] is appended, with empty bands over the rows between: the
  // bands a full write left without blocks may have had any height, so records are placed in
  // the order of their rows, sheet by sheet. The block carries its stored offset and is read on
  // first use. XOVM when the record does not fit the band structure.
  void PlaceLoadedBlock(const CellAddress& address, const SheetSize& size,
                        RefPtr<CCellBlock> block);
  // The same for a row-property block (the address's column is its kind).
  void PlaceLoadedRowPropertyBlock(const CellAddress& address, const SheetSize& size,
                                   RefPtr<CRowPropertyBlock> block);
  // Writes every sheet record and every stored or present block: bytes to the data streams,
  // records to the sink. Each written block keeps its position as written offset. A stored block
  // without memory is copied from its stored bytes without being taken in, and keeps the copy
  // as pending (PendingCopy): the host may commit the write before the engine commits the
  // written offsets, and a read in between finds the block where its bytes are. A damaged
  // block is written as it is stored (records that fail their check, and bytes that went with
  // an earlier storage, as no bytes), so that it stays damaged, never empty. XOVM "Written data
  // size != actual data size" when bytes cannot be written whole, or a stored block cannot be read
  // back whole (a failure of this write: the next one reads it again).
  void WriteBlocks(IStorageDataStream& cells, IStorageDataStream& rowProperties,
                   IStorageRecordSink& sink);
  // With `commit` every block's written offset becomes its stored offset in stream 0 and its
  // pending copy goes; without, the written offsets are dropped and pending copies stay (the
  // host may have committed the write all the same: a later write that failed drops it).
  void CommitWrittenOffsets(bool commit);
  // Reads every stored block that has no memory and, once all of them are read, forgets their
  // stored positions: the storage is about to be replaced, and the positions mean nothing in
  // the next one. A damaged block stays damaged without its stored bytes (the next full write
  // stores it as no bytes: still damaged once loaded). Answers the number of blocks whose read
  // failed for the moment; unless it is 0 every position stays, for the storage stays.
  int32_t ReadStoredBlocks();
  // The cell blocks meeting `range` that cannot be read (each one not in memory is read first):
  // the area each covers, and whether its damage stays (else its read failed for the moment).
  struct UnreadableBlock {
    CellRange area;
    bool damaged = false;
  };
  std::vector<UnreadableBlock> UnreadableBlocksIn(const CellRange& range);
  // Whether the cell's block is known to have damaged stored bytes: its records are lost for
  // good, and nothing reading them will ever succeed (a read that failed for the moment: false).
  bool HoldsLostCell(const CellAddress& cell) const;
  // Takes the cell block covering `area` (as UnreadableBlocksIn gave it) out of the store: its
  // cells hold nothing from now on. What its records held is not released: a damaged block's
  // records cannot be read.
  void DropCellBlock(const CellRange& area);
  // Makes every block of the sheet present, so that an edit of its structure finds all of its
  // records. A block that cannot be read: XOVM "Failed to load cell block into memory" when
  // `required`, else it stays as it is. With `damagedStay` a block whose stored bytes are damaged
  // stays without memory and fails nothing (an edit that moves it only with its band).
  void ReadSheetBlocks(int32_t sheet, bool required = true, bool damagedStay = false);

 private:
  CSheetList& sheets_;
  CWriteStamps& stamps_;
  CLookupCaches& caches_;
  CBandLookup& bands_;
  CBlockMemorySource& memory_;
};

}  // namespace sheet::storage
