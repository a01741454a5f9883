// CCellBlocks: the cell blocks of the store, reached by cell address. Reads find the existing
// block (no bands nor blocks are made); writes make the block with its bands when missing and
// never write a block a reader pinned with a CReadOnlyLock: the pinned block is replaced by a
// private copy first (copy-on-write), so it never changes.
//
// Threads: reads on any thread while the writer is held off; writes on the writer only. Each
// lookup goes through the calling thread's cache.
#pragma once

#include <cstdint>

#include "storage/common/cell_block.h"
#include "storage/references/cell_range.h"
#include "storage/cells/cell_record.h"
#include "storage/cells/band_lookup.h"
#include "storage/cells/block_memory_source.h"
#include "storage/cells/lookup_caches.h"
#include "storage/cells/sheet_list.h"
#include "storage/cells/sheet_records.h"
#include "storage/cells/write_stamps.h"

namespace sheet::storage {

class CCellBlocks {
 public:
  // Every part given must outlive the blocks.
  CCellBlocks(CSheetList& sheets, CWriteStamps& stamps, CLookupCaches& caches, CBandLookup& bands,
              CBlockMemorySource& memory)
      : sheets_(sheets), stamps_(stamps), caches_(caches), bands_(bands), memory_(memory) {}
  CCellBlocks(const CCellBlocks&) = delete;
  CCellBlocks& operator=(const CCellBlocks&) = delete;

  // The existing block of the address with its memory present, or null. Creates nothing. The
  // reads below throw XOVM "Failed to load cell block into memory" for a stored block that
  // cannot be read (its cells are unknown, not empty).
  RefPtr<CCellBlock> GetBlockForCell(const CellAddress& address, BlockMemory** memory = nullptr);
  // The block of the address, created with its bands when missing, memory present, never pinned.
  RefPtr<CCellBlock> GetBlockForWrite(const CellAddress& address);
  // The record of `address` inside `data` (the queried memory of the block just looked up for
  // the same address on this thread); null for no sheet or null data.
  unsigned char* GetCellRecord(const CellAddress& address, unsigned char* data);
  bool ReadCellRecord(const CellAddress& address, CellRecord& out);
  // The records of `count` cells of one column, rows start.row to start.row + count - 1, into
  // out[0 .. count - 1], exactly as ReadCellRecord would read them one by one (a cell without a
  // block reads as an empty record). Each block is located once. False, nothing written, when the
  // sheet does not exist or a coordinate is negative.
  bool ReadColumnRecords(const CellAddress& start, int32_t count, CellRecord* out);
  // Writes a whole record (creating its block); the common write path for tests and tools.
  void WriteCellRecord(const CellAddress& address, const CellRecord& record);
  // Bytes of the block that holds the address; 0 for no sheet or outside every band.
  int32_t GetBlockSize(const CellAddress& address);
  // Puts `block` (or none) into the slot of the address, making bands and slots as needed.
  void SetBlock(const CellAddress& address, RefPtr<CCellBlock> block);
  // A new pin on the existing block of the address (on no block when there is none).
  RefPtr<CReadOnlyLock<CCellBlock>> CreateCellBlockLock(const CellAddress& address);

 private:
  // The existing block of the address (memory made present), located through `cache`, which
  // then covers the address; null when there is none. XOVM "Failed to load cell block into
  // memory" when it is stored and cannot be read. No reference is taken: the caller uses
  // it only while the writer is held off (or is the writer).
  CCellBlock* LocateBlock(CLastBlockStore& cache, const CellAddress& address);
  static unsigned char* RecordIn(const CLastBlockStore& cache, const CellAddress& address,
                                 unsigned char* data);
  RefPtr<CCellBlock> LookupOrCreateBlock(const CellAddress& address);

  CSheetList& sheets_;
  CWriteStamps& stamps_;
  CLookupCaches& caches_;
  CBandLookup& bands_;
  CBlockMemorySource& memory_;
};

}  // namespace sheet::storage
