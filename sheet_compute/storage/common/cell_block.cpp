#include "storage/common/cell_block.h"

#include <cstring>

namespace sheet::storage {

bool BlockMemory::Allocate(base::ISpreadsheetHeap* heap, std::size_t size) {
  base::HeapHandle handle = nullptr;
  if (heap == nullptr || heap->Allocate(size, &handle) != 0 || handle == nullptr) return false;
  Release();
  heap_ = heap;
  handle_ = handle;
  size_ = size;
  std::memset(heap_->Query(&handle_), 0, size);
  heap_->Notify(handle_);
  return true;
}

void BlockMemory::Release() {
  if (handle_ != nullptr) heap_->Free(handle_);
  heap_ = nullptr;
  handle_ = nullptr;
  size_ = 0;
}

}  // namespace sheet::storage
