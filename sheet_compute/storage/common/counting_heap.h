// A spreadsheet heap over the process heap that counts its live blocks and bytes: for tests,
// benchmarks and memory diagnostics. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/heap.h"

namespace sheet::storage {

// Forwards each call to an inner heap and keeps a table from handle to requested size beside it,
// because a free carries no size to subtract. One mutex guards the table and totals but is not
// held during the inner calls. After allocating 100 and 50 bytes and freeing the first, there is 1
// live block, 50 live bytes and 2 allocations, a total that frees do not lower.
class CountingHeap final : public base::ISpreadsheetHeap {
 public:
  CountingHeap() : inner_(base::ProcessHeap()) {}

  base::HRESULT Allocate(std::size_t size, base::HeapHandle* out) override {
    const base::HRESULT hr = inner_.Allocate(size, out);
    if (hr == 0 && *out != nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      sizes_[*out] = size;
      bytes_ += size;
      ++allocations_;
    }
    return hr;
  }
  void Free(base::HeapHandle handle) override {
    if (handle != nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = sizes_.find(handle); it != sizes_.end()) {
        bytes_ -= it->second;
        sizes_.erase(it);
      }
    }
    // The entry is erased before the memory goes back: afterwards another thread could be given
    // the same handle, and its new entry would be the one erased.
    inner_.Free(handle);
  }
  void* Query(const base::HeapHandle* handle) override { return inner_.Query(handle); }
  void Notify(base::HeapHandle handle) override { inner_.Notify(handle); }

  std::size_t LiveBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_.size();
  }
  std::size_t LiveBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  std::size_t Allocations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return allocations_;
  }

 private:
  base::CSpreadsheetHeapImpl inner_;
  mutable std::mutex mutex_;
  std::unordered_map<base::HeapHandle, std::size_t> sizes_;
  std::size_t bytes_ = 0;
  std::size_t allocations_ = 0;
};

}  // namespace sheet::storage
