/*
 * Ownership of heap memory passes by exchanging the handle for null, so whoever takes the handle
 * out is the one to free or keep it, and a second Release frees nothing.
 */
#include "storage/common/cell_block.h"

#include <cstring>

namespace sheet::storage {

bool BlockMemory::Allocate(base::ISpreadsheetHeap* heap, std::size_t size) {
  base::HeapHandle handle = nullptr;
  if (heap == nullptr || heap->Allocate(size, &handle) != 0 || handle == nullptr) return false;
  std::memset(heap->Query(&handle), 0, size);
  heap->Notify(handle);
  // The old memory goes only once the new is allocated and zeroed, so a failed call leaves the
  // block as it was.
  Release();
  heap_ = heap;
  size_ = size;
  handle_.store(handle, std::memory_order_release);
  return true;
}

void BlockMemory::Adopt(BlockMemory& from) {
  if (&from == this) return;
  const base::HeapHandle handle = from.handle_.exchange(nullptr, std::memory_order_acq_rel);
  base::ISpreadsheetHeap* heap = from.heap_;
  const std::size_t size = from.size_;
  from.heap_ = nullptr;
  from.size_ = 0;
  Release();
  // Adopting from an empty source still leaves this block empty, its former memory released.
  if (handle == nullptr) return;
  heap_ = heap;
  size_ = size;
  handle_.store(handle, std::memory_order_release);
}

void BlockMemory::Release() {
  const base::HeapHandle handle = handle_.exchange(nullptr, std::memory_order_acq_rel);
  if (handle != nullptr) heap_->Free(handle);
  heap_ = nullptr;
  size_ = 0;
}

}  // namespace sheet::storage
