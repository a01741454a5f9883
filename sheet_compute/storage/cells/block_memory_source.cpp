#include "storage/cells/block_memory_source.h"

#include <cstddef>

#include "storage/backing/backing_storage.h"
#include "storage/cells/cell_record.h"
#include "storage/common/internal_error.h"

namespace sheet::storage {

bool CBlockMemorySource::TryMakeMemoryPresent(IStoreBlock& block, int32_t size) {
  BlockMemory& memory = block.Memory();
  if (memory.IsPresent()) return true;
  if (size <= 0) ThrowInternalError(u"Could not calculate block size");
  if (block.StoredOffset() < 0 || storage_ == nullptr) {
    if (!memory.Allocate(allocationHeap_, static_cast<size_t>(size)))
      ThrowInternalError(u"Failed to allocate cell block memory");
    return true;
  }
  if (block.StorageStream() == kLeftBehindStream) return false;
  const EBlockFamily family =
      block.HoldsRowProperties() ? EBlockFamily::RowProperties : EBlockFamily::Cells;
  base::RefPtr<IStorageBlockStream> stream =
      storage_->OpenBlockStream(family, block.StorageStream());
  if (!stream) return false;
  if (stream->GetStoredSize(block.StoredOffset()) != size) return false;
  if (!memory.Allocate(loadHeap_, static_cast<size_t>(size)))
    ThrowInternalError(u"Failed to allocate cell block memory");
  const int64_t read = stream->Read(block.StoredOffset(), memory.Query(), size);
  memory.Notify();
  // A block read short stays unread: a reader finds no record, a writer fails (MakeMemoryPresent).
  if (read != size) {
    memory.Release();
    return false;
  }
  if (family == EBlockFamily::Cells && recordCheck_ != nullptr) {
    const int64_t records = size / static_cast<int64_t>(sizeof(CellRecord));
    const bool valid = recordCheck_->RecordsValid(memory.Query(), records);
    memory.Notify();
    // Damaged records are never used: the block stays unread, as one of another size does.
    if (!valid) {
      memory.Release();
      return false;
    }
  }
  return true;
}

void CBlockMemorySource::MakeMemoryPresent(IStoreBlock& block, int32_t size) {
  if (block.Memory().IsPresent()) return;
  if (!TryMakeMemoryPresent(block, size))
    ThrowInternalError(u"Failed to load cell block into memory");
}

}  // namespace sheet::storage
