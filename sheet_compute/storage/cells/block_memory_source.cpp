#include "storage/cells/block_memory_source.h"

#include <cstddef>
#include <mutex>

#include "storage/backing/backing_storage.h"
#include "storage/cells/cell_record.h"
#include "storage/common/internal_error.h"

namespace sheet::storage {

std::mutex CBlockMemorySource::loadMutex_;

bool CBlockMemorySource::TryMakeMemoryPresent(IStoreBlock& block, int32_t size) {
  BlockMemory& memory = block.Memory();
  if (memory.IsPresent()) return true;
  if (size <= 0) ThrowInternalError(u"Could not calculate block size");
  std::lock_guard lock(loadMutex_);
  // Another thread may have read it meanwhile.
  if (memory.IsPresent()) return true;
  // The position before the mark: a damaged block that lost its stored bytes has no position.
  const int32_t offset = block.StoredOffset();
  if (block.IsDamaged()) return false;
  if (offset < 0 || storage_ == nullptr) {
    BlockMemory fresh;
    if (!fresh.Allocate(allocationHeap_, static_cast<size_t>(size)))
      ThrowInternalError(u"Failed to allocate cell block memory");
    memory.Adopt(fresh);
    return true;
  }
  const auto damaged = [&block] {
    block.MarkDamaged();
    return false;
  };
  const EBlockFamily family =
      block.HoldsRowProperties() ? EBlockFamily::RowProperties : EBlockFamily::Cells;
  base::RefPtr<IStorageBlockStream> stream =
      storage_->OpenBlockStream(family, block.StorageStream());
  if (!stream) return false;
  if (stream->GetStoredSize(offset) != size) return damaged();
  // Filled and checked aside: no reader sees the bytes before they are whole and checked, and
  // memory that fails is freed without the block ever holding it.
  BlockMemory loaded;
  if (!loaded.Allocate(loadHeap_, static_cast<size_t>(size)))
    ThrowInternalError(u"Failed to allocate cell block memory");
  const int64_t read = stream->Read(offset, loaded.Query(), size);
  loaded.Notify();
  // A short count fails this read only: the bytes may well be whole next time.
  if (read != size) return false;
  const bool valid = StoredBytesValid(family, loaded.Query(), size);
  loaded.Notify();
  if (!valid) return damaged();
  memory.Adopt(loaded);
  return true;
}

bool CBlockMemorySource::StoredBytesValid(EBlockFamily family, const unsigned char* bytes,
                                          int64_t size) const {
  if (family != EBlockFamily::Cells || recordCheck_ == nullptr) return true;
  return recordCheck_->RecordsValid(bytes, size / static_cast<int64_t>(sizeof(CellRecord)));
}

void CBlockMemorySource::MakeMemoryPresent(IStoreBlock& block, int32_t size) {
  if (block.Memory().IsPresent()) return;
  if (!TryMakeMemoryPresent(block, size))
    ThrowInternalError(u"Failed to load cell block into memory");
}

}  // namespace sheet::storage
