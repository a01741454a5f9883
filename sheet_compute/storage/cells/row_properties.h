// CRowProperties: the row-property blocks of the store. A sheet declares row-property kinds, each
// with its bytes per row; a row band holds one block per kind with a fixed-size record per row.
// The records are opaque here. Addresses name the kind in their column. Writes follow the same
// copy-on-write rule as cell blocks.
//
// Threads: reads on any thread while the writer is held off; declarations and writes on the
// writer only.
#pragma once

#include <cstdint>

#include "storage/common/cell_block.h"
#include "storage/references/cell_range.h"
#include "storage/cells/band_lookup.h"
#include "storage/cells/block_memory_source.h"
#include "storage/cells/sheet_list.h"
#include "storage/cells/sheet_records.h"

namespace sheet::storage {

class CRowProperties {
 public:
  // Every part given must outlive the row properties.
  CRowProperties(CSheetList& sheets, CBandLookup& bands, CBlockMemorySource& memory)
      : sheets_(sheets), bands_(bands), memory_(memory) {}
  CRowProperties(const CRowProperties&) = delete;
  CRowProperties& operator=(const CRowProperties&) = delete;

  // Makes the sheet record when needed; appends `size` when kind >= 0, size > 0 and the kind is
  // not below the current count; otherwise nothing.
  void AddRowPropertySize(int32_t sheet, int32_t kind, int32_t size);
  // Bytes per row; -1 for an undeclared kind, 0 for no sheet.
  int32_t GetRowPropertySize(int32_t sheet, int32_t kind) const;
  // The existing block with its memory present, or null.
  RefPtr<CRowPropertyBlock> GetRowPropertyBlock(const CellAddress& key);
  // The block, made (with its row band and kind slot) when missing, never pinned.
  RefPtr<CRowPropertyBlock> GetRowPropertyBlockForWrite(const CellAddress& key);
  // The row's record inside `data` (the block's memory); null for no sheet, null data or an
  // undeclared kind; data itself when the sheet has no row bands.
  unsigned char* GetRowPropertyRecord(const CellAddress& key, unsigned char* data);
  // A new pin on the existing block of the key (on no block when there is none).
  RefPtr<CReadOnlyLock<CRowPropertyBlock>> CreateRowPropertyBlockLock(const CellAddress& key);

 private:
  RefPtr<CRowPropertyBlock> LookupRowPropertyBlock(const CellAddress& key, bool create);

  CSheetList& sheets_;
  CBandLookup& bands_;
  CBlockMemorySource& memory_;
};

}  // namespace sheet::storage
