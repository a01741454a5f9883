// CBorrowedHeap: the memory handler's view of a heap its creator lends it (CreateSheetEngine's
// heaps), which may go before everything that holds memory of it does: a selected-data view
// keeps the memory handler, the cell blocks of its snapshot and the string blocks alive after
// the engine is released.
//
// While lent, every call goes to the borrowed heap and the live allocations are remembered.
// Return moves each live allocation into memory of its own (the bytes copied, the borrowed
// memory freed back) and from then on serves every call itself; the handles stay as they were,
// so the blocks that hold them notice nothing. Return is called when the engine is released,
// while nothing else touches the memory (the worker stopped, the views' calls shut out).
//
// Threads: any; the bookkeeping takes the object's mutex, Query and Notify of lent memory do not.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "base/heap.h"

namespace sheet::storage {

class CBorrowedHeap final : public base::ISpreadsheetHeap {
 public:
  CBorrowedHeap() = default;
  ~CBorrowedHeap() override;
  CBorrowedHeap(const CBorrowedHeap&) = delete;
  CBorrowedHeap& operator=(const CBorrowedHeap&) = delete;

  // Lends a heap (null: none). Only before the first allocation.
  void Lend(base::ISpreadsheetHeap* heap) { lent_.store(heap, std::memory_order_release); }
  // Gives the lent heap back: the live allocations move into memory of this object's own.
  void Return();
  bool IsLent() const { return lent_.load(std::memory_order_acquire) != nullptr; }

  base::HRESULT Allocate(std::size_t size, base::HeapHandle* out) override;
  void Free(base::HeapHandle handle) override;
  void* Query(const base::HeapHandle* handle) override;
  void Notify(base::HeapHandle handle) override;

 private:
  std::atomic<base::ISpreadsheetHeap*> lent_{nullptr};
  std::mutex mutex_;
  // Lent: the live allocations and their sizes. Returned: handle -> memory of its own.
  std::unordered_map<base::HeapHandle, std::size_t> live_;
  std::unordered_map<base::HeapHandle, unsigned char*> own_;
};

}  // namespace sheet::storage
