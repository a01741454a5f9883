// CBlockMemorySource: where a block's memory comes from when it is first needed. A block never
// stored gets zero-filled memory from the allocation heap; a stored one (only with a backing
// storage, never in the program) is read from the storage into memory from the load heap, and
// its records are checked before the store uses them.
//
// Threads: the writer, or a reader while the writer is held off; a block is made present by one
// thread at a time.
#pragma once

#include <cstdint>

#include "base/heap.h"
#include "storage/common/cell_block.h"

namespace sheet::storage {

class IBackingStorage;

// Checks the records of a cell block read from a storage before the store uses them: what a
// record names must exist. A block that fails stays without memory (read on first use, a
// stored block is checked then, not at its load).
class IStoredRecordCheck {
 public:
  virtual bool RecordsValid(const unsigned char* records, int64_t count) const = 0;

 protected:
  ~IStoredRecordCheck() = default;
};

class CBlockMemorySource {
 public:
  // The storage stream of a block that could not be read before its storage was replaced: its
  // position is in no storage the store can reach, so it is never read nor written again.
  static constexpr int32_t kLeftBehindStream = -1;

  // `loadHeap` and `allocationHeap` are not owned and must outlive the source's use of them.
  CBlockMemorySource(base::ISpreadsheetHeap* loadHeap, base::ISpreadsheetHeap* allocationHeap)
      : loadHeap_(loadHeap), allocationHeap_(allocationHeap) {}
  CBlockMemorySource(const CBlockMemorySource&) = delete;
  CBlockMemorySource& operator=(const CBlockMemorySource&) = delete;

  base::ISpreadsheetHeap* LoadHeap() const { return loadHeap_; }
  base::ISpreadsheetHeap* AllocationHeap() const { return allocationHeap_; }
  // The storage stays the owner's (not counted) and must outlive the store's use of it; null:
  // none, every block is new.
  void SetStorage(IBackingStorage* storage) { storage_ = storage; }
  IBackingStorage* Storage() const { return storage_; }
  // The check of cell blocks read from the storage (the owner's, not counted); null: none.
  void SetStoredRecordCheck(const IStoredRecordCheck* check) { recordCheck_ = check; }

  // Makes a block's memory present (read from the storage when stored); false when a stored
  // block's stored size is not `size`, its read comes back short or its records fail the check
  // (it stays without memory). XOVM "Could not calculate block size" for a size of 0 or less,
  // "Failed to allocate cell block memory" when a heap has none.
  bool TryMakeMemoryPresent(IStoreBlock& block, int32_t size);
  // As TryMakeMemoryPresent, but a block that stays without memory throws XOVM "Failed to load
  // cell block into memory".
  void MakeMemoryPresent(IStoreBlock& block, int32_t size);

 private:
  base::ISpreadsheetHeap* loadHeap_;
  base::ISpreadsheetHeap* allocationHeap_;
  IBackingStorage* storage_ = nullptr;
  const IStoredRecordCheck* recordCheck_ = nullptr;
};

}  // namespace sheet::storage
