// The cell store's face: its parts made and wired, and its copy.
#include "storage/cells/cell_store.h"

#include "base/reference_count.h"

namespace sheet::storage {

// Members initialize in the header's declaration order, whatever this list says: stamps_ and
// caches_ come before sheets_, and memory_ and rows_ before edits_. Moving those fields would hand
// a part objects not yet constructed.
CMemoryHandlerCellStore::CMemoryHandlerCellStore(ICellStoreOwner* owner,
                                                 base::ISpreadsheetHeap* loadHeap,
                                                 base::ISpreadsheetHeap* allocationHeap)
    : owner_(owner),
      sheets_(owner, stamps_, caches_),
      memory_(loadHeap, allocationHeap),
      edits_(owner, sheets_, stamps_, caches_, bands_, rows_, memory_) {}

CMemoryHandlerCellStore::~CMemoryHandlerCellStore() = default;

RefPtr<CMemoryHandlerCellStore> CMemoryHandlerCellStore::CopySheets() const {
  auto copy =
      base::MakeRef<CMemoryHandlerCellStore>(owner_, memory_.LoadHeap(), memory_.AllocationHeap());
  // Blocks not read yet load on first use, so the copy needs the same storage.
  copy->memory_.SetStorage(memory_.Storage());
  // Without this, the copy would start from its own band sizes instead of this store's.
  copy->bands_.SetNewBandSizes(bands_.NewColumnBandWidth(), bands_.NewRowBandHeight());
  copy->sheets_.CopyFrom(sheets_);
  return copy;
}

}  // namespace sheet::storage
