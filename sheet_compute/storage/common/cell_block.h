// Blocks of the cell store: a counted object owning one piece of heap memory.
//
// CCellBlock holds the 16-byte records of one row band x column band rectangle, row-major;
// CRowPropertyBlock holds one fixed-size record per row of its band for one row-property kind.
// A block's read count is the number of live CReadOnlyLock objects on it: while it is not zero
// the store never writes the block (writers get a copy), so a pinned block never changes.
// Reference and read counts change atomically; memory is touched only by the owning store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/heap.h"
#include "base/reference_count.h"

namespace sheet::storage {

// One piece of heap memory {heap, handle}. Query returns the address to touch and must be
// paired with Notify; Release gives the memory back to its heap.
//
// The handle is published last (release) and read first (acquire): a thread that finds the
// memory present also sees its bytes, heap and size. Memory is made present once, by Allocate
// on the writer or by Adopt of memory filled aside; it is released only by its owner while no
// other thread looks at it.
class BlockMemory {
 public:
  BlockMemory() = default;
  ~BlockMemory() { Release(); }
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;

  bool IsPresent() const { return handle_.load(std::memory_order_acquire) != nullptr; }
  // Allocates `size` zero-filled bytes; false when the heap has no memory (nothing changes).
  bool Allocate(base::ISpreadsheetHeap* heap, std::size_t size);
  // Takes over the memory of `from` (left without memory), releasing any memory held before.
  void Adopt(BlockMemory& from);
  unsigned char* Query() const {
    const base::HeapHandle handle = handle_.load(std::memory_order_acquire);
    return handle == nullptr ? nullptr : static_cast<unsigned char*>(heap_->Query(&handle));
  }
  void Notify() const {
    const base::HeapHandle handle = handle_.load(std::memory_order_acquire);
    if (handle != nullptr) heap_->Notify(handle);
  }
  void Release();
  std::size_t Size() const { return IsPresent() ? size_ : 0; }

 private:
  base::ISpreadsheetHeap* heap_ = nullptr;
  std::atomic<base::HeapHandle> handle_{nullptr};
  std::size_t size_ = 0;
};

// Pins taken by CReadOnlyLock.
class CReadOnlyCount {
 public:
  virtual ~CReadOnlyCount() = default;
  int32_t GetReadCount() const { return readCount_.load(std::memory_order_acquire); }
  void IncrementReadCount() { readCount_.fetch_add(1, std::memory_order_acq_rel); }
  void DecrementReadCount() { readCount_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::atomic<int32_t> readCount_{0};
};

// Where a full write not committed yet put a stored block's bytes that it copied without
// taking them in, and their fingerprint (StoredBytesFingerprint): until the commit of the
// written offsets the bytes are at the stored offset while the host keeps its storage, and at
// this offset of stream 0 once the host committed the write.
struct PendingCopy {
  int32_t offset = -1;  // -1: no copy pending
  uint64_t fingerprint = 0;
};

class IStoreBlock : public base::IReferenceCount {
 public:
  virtual BlockMemory& Memory() = 0;
  virtual CReadOnlyCount& ReadCount() = 0;
  // Position of the block's bytes in its storage stream, -1 while never stored.
  virtual int32_t StoredOffset() const = 0;
  // Where the last full write put the block's bytes, -1 between saves.
  virtual int32_t WrittenOffset() const = 0;
  // The block stream that holds the stored bytes.
  virtual int32_t StorageStream() const = 0;
  // A new position is new bytes: the damage mark goes.
  virtual void SetStoredOffset(int32_t offset, int32_t stream) = 0;
  virtual void SetWrittenOffset(int32_t offset) = 0;
  // Read and changed only under CBlockMemorySource's load lock, with the stored offset.
  virtual PendingCopy GetPendingCopy() const = 0;
  virtual void SetPendingCopy(const PendingCopy& copy) = 0;
  // The stored bytes are damaged for good (another stored size, records naming what does not
  // exist): they are never taken in. A read that only came back short leaves no mark. A block
  // whose damaged bytes were in a storage that went stays damaged without a stored position.
  virtual bool IsDamaged() const = 0;
  virtual void MarkDamaged() = 0;
  // The storage holding the damaged bytes goes: the block stays damaged, with no stored position
  // (never taken in; a full write stores it as no bytes, damaged again once loaded).
  virtual void LoseDamagedBytes() = 0;
  // True for a row-property block (its bytes live in the row-property streams).
  virtual bool HoldsRowProperties() const = 0;
};

class ICellBlock : public IStoreBlock {};
class IRowPropertyBlock : public IStoreBlock {};

template <class Interface>
class CStoreBlock final : public base::CReferenceCountImpl<Interface>, public CReadOnlyCount {
 public:
  BlockMemory& Memory() override { return memory_; }
  CReadOnlyCount& ReadCount() override { return *this; }
  int32_t StoredOffset() const override { return storedOffset_.load(std::memory_order_acquire); }
  int32_t WrittenOffset() const override { return writtenOffset_; }
  int32_t StorageStream() const override { return storageStream_.load(std::memory_order_acquire); }
  // A reader that finds a block damaged marks it (under the load lock) while another reads
  // the marks: they are atomic.
  void SetStoredOffset(int32_t offset, int32_t stream) override {
    damaged_.store(false, std::memory_order_release);
    storedOffset_.store(offset, std::memory_order_release);
    storageStream_.store(stream, std::memory_order_release);
  }
  void SetWrittenOffset(int32_t offset) override { writtenOffset_ = offset; }
  PendingCopy GetPendingCopy() const override { return pendingCopy_; }
  void SetPendingCopy(const PendingCopy& copy) override { pendingCopy_ = copy; }
  bool IsDamaged() const override { return damaged_.load(std::memory_order_acquire); }
  void MarkDamaged() override { damaged_.store(true, std::memory_order_release); }
  // The mark first: a reader that finds no position then finds the mark too.
  void LoseDamagedBytes() override {
    damaged_.store(true, std::memory_order_release);
    storedOffset_.store(-1, std::memory_order_release);
  }
  bool HoldsRowProperties() const override { return std::is_same_v<Interface, IRowPropertyBlock>; }

 private:
  std::atomic<int32_t> storedOffset_{-1};
  int32_t writtenOffset_ = -1;
  PendingCopy pendingCopy_;
  std::atomic<int32_t> storageStream_{0};
  std::atomic<bool> damaged_{false};
  BlockMemory memory_;
};

using CCellBlock = CStoreBlock<ICellBlock>;
using CRowPropertyBlock = CStoreBlock<IRowPropertyBlock>;

// Pins a block for reading for its lifetime (a null block pins nothing).
template <class Block>
class CReadOnlyLock final : public base::CReferenceCount {
 public:
  explicit CReadOnlyLock(base::RefPtr<Block> block) : block_(std::move(block)) {
    if (block_) block_->ReadCount().IncrementReadCount();
  }
  ~CReadOnlyLock() override {
    if (block_) block_->ReadCount().DecrementReadCount();
  }
  CReadOnlyLock(const CReadOnlyLock&) = delete;
  CReadOnlyLock& operator=(const CReadOnlyLock&) = delete;

  Block* GetBlock() const { return block_.get(); }

 private:
  base::RefPtr<Block> block_;
};

}  // namespace sheet::storage
