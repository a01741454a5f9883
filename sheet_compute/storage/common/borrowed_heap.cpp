/*
 * The lent pointer decides the route of each call: while it is set, calls go to the borrowed heap
 * and live_ records the size of each allocation; once Return has cleared it, own_ maps each handle
 * to the memory behind it. Return needs those sizes, since freeing and querying by handle carry
 * none.
 */
#include "storage/common/borrowed_heap.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/com_types.h"

namespace sheet::storage {

CBorrowedHeap::~CBorrowedHeap() {
  for (const auto& [handle, memory] : own_) std::free(memory);
}

void CBorrowedHeap::Return() {
  std::lock_guard lock(mutex_);
  base::ISpreadsheetHeap* heap = lent_.load(std::memory_order_acquire);
  if (heap == nullptr) return;
  // All copies are made before the first borrowed block is freed, so when memory runs out here
  // every handle is still valid in the lent heap.
  for (auto [handle, size] : live_) {
    auto* memory = static_cast<unsigned char*>(std::calloc(size == 0 ? 1 : size, 1));
    if (memory == nullptr) throw std::bad_alloc();
    base::HeapHandle h = handle;
    std::memcpy(memory, heap->Query(&h), size);
    heap->Notify(h);
    own_.emplace(handle, memory);
  }
  for (const auto& [handle, size] : live_) heap->Free(handle);
  live_.clear();
  // Cleared last: Query tests this pointer without the mutex, and a caller that finds it null must
  // find own_ already filled.
  lent_.store(nullptr, std::memory_order_release);
}

base::HRESULT CBorrowedHeap::Allocate(std::size_t size, base::HeapHandle* out) {
  if (out == nullptr) return platform::E_POINTER;
  *out = nullptr;
  std::lock_guard lock(mutex_);
  if (base::ISpreadsheetHeap* heap = lent_.load(std::memory_order_acquire)) {
    const base::HRESULT result = heap->Allocate(size, out);
    if (result == 0 && *out != nullptr) live_.emplace(*out, size);
    return result;
  }
  // Memory of its own: the handle is the address, unless a moved allocation's old handle has
  // that value (the lent heap may have reused the address).
  std::vector<unsigned char*> clashing;
  unsigned char* memory = nullptr;
  // Say handle 0x10 was moved to memory at 0x50: calloc may now return 0x10, which is still a key
  // of own_. Such a block is kept until a free address turns up, because freeing it at once could
  // bring the same address back.
  for (;;) {
    memory = static_cast<unsigned char*>(std::calloc(size == 0 ? 1 : size, 1));
    if (memory == nullptr || !own_.contains(memory)) break;
    clashing.push_back(memory);
  }
  for (unsigned char* c : clashing) std::free(c);
  if (memory == nullptr) return platform::E_OUTOFMEMORY;
  own_.emplace(memory, memory);
  *out = memory;
  return platform::S_OK;
}

void CBorrowedHeap::Free(base::HeapHandle handle) {
  if (handle == nullptr) return;
  std::lock_guard lock(mutex_);
  if (base::ISpreadsheetHeap* heap = lent_.load(std::memory_order_acquire)) {
    live_.erase(handle);
    heap->Free(handle);
    return;
  }
  if (auto found = own_.find(handle); found != own_.end()) {
    // The mapped memory is freed, not the handle: the two differ for an allocation that Return
    // moved.
    std::free(found->second);
    own_.erase(found);
  }
}

void* CBorrowedHeap::Query(const base::HeapHandle* handle) {
  if (base::ISpreadsheetHeap* heap = lent_.load(std::memory_order_acquire))
    return heap->Query(handle);
  if (handle == nullptr || *handle == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  const auto found = own_.find(*handle);
  return found == own_.end() ? nullptr : found->second;
}

void CBorrowedHeap::Notify(base::HeapHandle handle) {
  if (base::ISpreadsheetHeap* heap = lent_.load(std::memory_order_acquire)) heap->Notify(handle);
}

}  // namespace sheet::storage
