// CBlockMemorySource: where a block's memory comes from when it is first needed. A block never
// stored gets zero-filled memory from the allocation heap; a stored one (only with a backing
// storage, never in the program) is read from the storage into memory from the load heap, and
// its records are checked before the store uses them.
//
// Threads: the writer, or readers on any threads while the writer is held off. A block is read
// once and published once: the first reading of a block runs under one load lock (which also
// keeps the storage to one thread at a time), the memory is filled and checked aside and only then
// handed to the block, and a reader that finds the memory present takes no lock.
//
// A block that a full write copied without taking it in (it has a PendingCopy) is read, until
// the commit of the written offsets, from whichever of its two positions holds its bytes: the
// storage holds the old content until the host commits the write and the new one after, and the
// engine does not hear when. The bytes taken are those whose fingerprint is the copy's.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/heap.h"
#include "storage/common/cell_block.h"

namespace sheet::storage {

class IBackingStorage;
enum class EBlockFamily : int32_t;

// Checks the records of a cell block read from a storage before the store uses them: what a
// record names must exist. A block that fails stays without memory (read on first use, a
// stored block is checked then, not at its load).
class IStoredRecordCheck {
 public:
  virtual bool RecordsValid(const unsigned char* records, int64_t count) const = 0;

 protected:
  ~IStoredRecordCheck() = default;
};

// A 64-bit fingerprint of a block's stored bytes: which of two positions holds them.
uint64_t StoredBytesFingerprint(const unsigned char* bytes, int64_t size);

class CBlockMemorySource {
 public:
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
  // block cannot be taken in, and it stays without memory. Its stored size is not `size` or its
  // records fail the check: the damage stays, the block is marked damaged and never read again
  // (nor given fresh memory once its stored bytes are gone with their storage).
  // A read that comes back short (or no stream to read): this read fails, and the next one tries
  // again. XOVM "Could not calculate block size" for a size of 0 or less, "Failed to allocate
  // cell block memory" when a heap has none.
  bool TryMakeMemoryPresent(IStoreBlock& block, int32_t size);
  // A block without memory whose stored bytes are damaged (or were, in a storage that went).
  static bool IsUnreadable(IStoreBlock& block) {
    return !block.Memory().IsPresent() && block.IsDamaged();
  }
  // As TryMakeMemoryPresent, but a block that stays without memory throws XOVM "Failed to load
  // cell block into memory".
  void MakeMemoryPresent(IStoreBlock& block, int32_t size);
  // Whether stored bytes of a block of the family may be taken in: a cell block's records name
  // only what exists (no check set: they may).
  bool StoredBytesValid(EBlockFamily family, const unsigned char* bytes, int64_t size) const;
  // A block copied by a full write not committed yet (see PendingCopy) and still without memory:
  // finds which of its positions the storage holds its bytes at now, makes that its stored
  // offset and forgets the copy, without taking the bytes in. False when a read came back short
  // (nothing changes). When neither position holds them they are gone: the block is damaged.
  bool SettlePendingCopy(IStoreBlock& block, int32_t size);
  // Holds off every first reading of a block while the holder changes where blocks are stored
  // (their stored offsets and pending copies).
  static std::unique_lock<std::mutex> HoldReads() { return std::unique_lock(loadMutex_); }

 private:
  enum class StoredRead { Whole, Short, OtherSize };
  struct StoredBytes {
    StoredRead read = StoredRead::OtherSize;
    int32_t position = -1;
    int32_t stream = 0;
  };
  // Under the load lock, for a stored block at `offset` of its stream: its bytes read into
  // `into` (memory from the load heap when it has none) from where they are, that offset or its
  // pending copy's position. Short: a read came back short or a stream is missing; OtherSize:
  // neither holds them.
  StoredBytes ReadStoredBytes(IStoreBlock& block, int32_t offset, int32_t size, BlockMemory& into);

  base::ISpreadsheetHeap* loadHeap_;
  base::ISpreadsheetHeap* allocationHeap_;
  IBackingStorage* storage_ = nullptr;
  const IStoredRecordCheck* recordCheck_ = nullptr;
  // Shared by every store: a snapshot's copy of a store shares its blocks.
  static std::mutex loadMutex_;
};

}  // namespace sheet::storage
