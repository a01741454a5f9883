// Heaps of the engine.
//
// IHeap is the COM-style process heap; StdHeap is its one implementation, a static object behind
// ProcessHeap() whose blocks are plain system allocations with a 16-byte header (0, 0, requested
// size, unset) in front of the address handed out. For StdHeap a block handle is its address.
// ISpreadsheetHeap is what the cell store allocates its blocks from; CSpreadsheetHeapImpl wraps
// an IHeap and holds one reference on it for its lifetime. Block operations may be called from
// any thread; StdHeap's reference count is only changed on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com_types.h"

namespace sheet::base {

using platform::HRESULT;
using platform::IID;
using platform::ULONG;
using platform::VARIANT_BOOL;

inline constexpr IID IID_IHeap = {
    0x6d3b5a71, 0x2c4e, 0x4f8a, {0x9b, 0x1e, 0x53, 0x0c, 0x7a, 0x44, 0xd2, 0x19}};

using HeapHandle = void*;

// Four 32-bit values: 3, page-file bytes in use, available page-file bytes, total page-file
// bytes (each clamped to 32 bits).
struct MemoryStatusRecord {
  std::uint32_t kind;
  std::uint32_t used;
  std::uint32_t available;
  std::uint32_t total;
};

class IHeap : public platform::IUnknown {
 public:
  virtual void* Alloc(std::size_t size) = 0;
  virtual void Free(void* address) = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT GetMemoryStatus(MemoryStatusRecord* out) = 0;
  virtual HRESULT IsFlagSet(VARIANT_BOOL* out) = 0;
  // The 32-bit value stored at `address`.
  virtual std::uint32_t QueryUnchecked(const void* address) = 0;
  // The handle stored at `address` (for StdHeap: the block's address); null for a null address.
  virtual void* Query(const HeapHandle* address) = 0;
  virtual void Notify(HeapHandle handle) = 0;
  virtual HRESULT Reserved11(void*, void*) = 0;
  virtual HRESULT Reserved12(void*) = 0;
  virtual HRESULT Reserved13(void*, void*) = 0;
  // Stores a new block's handle in `out` (null when no memory) and returns 0.
  virtual HRESULT AllocEx(std::size_t size, HeapHandle* out) = 0;
  virtual ~IHeap() = default;
};

class Heap : public IHeap {
 public:
  HRESULT IsFlagSet(VARIANT_BOOL* out) override;
  virtual HRESULT Reserved16(void** out);
  virtual HRESULT Reserved17(void** out, void*, void*);

 protected:
  unsigned char flag_ = 0;
};

class StdHeap final : public Heap {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  // Never deletes (the object is static); returns the count as it was before the decrement.
  ULONG Release() override;
  void* Alloc(std::size_t size) override;
  void Free(void* address) override;
  HRESULT Reserved5() override;
  HRESULT GetMemoryStatus(MemoryStatusRecord* out) override;
  HRESULT IsFlagSet(VARIANT_BOOL* out) override;
  std::uint32_t QueryUnchecked(const void* address) override;
  void* Query(const HeapHandle* address) override;
  void Notify(HeapHandle handle) override;
  HRESULT Reserved11(void*, void*) override;
  HRESULT Reserved12(void*) override;
  HRESULT Reserved13(void*, void*) override;
  HRESULT AllocEx(std::size_t size, HeapHandle* out) override;

  std::int32_t RefCount() const { return count_; }

 private:
  std::int32_t count_ = 0;
};

// The one process-wide heap.
StdHeap* ProcessHeap();

class ISpreadsheetHeap {
 public:
  virtual ~ISpreadsheetHeap() = default;
  virtual HRESULT Allocate(std::size_t size, HeapHandle* out) = 0;
  virtual void Free(HeapHandle handle) = 0;
  // The memory address behind a handle; call before touching the memory, Notify after.
  virtual void* Query(const HeapHandle* handle) = 0;
  virtual void Notify(HeapHandle handle) = 0;
};

class CSpreadsheetHeapImpl final : public ISpreadsheetHeap {
 public:
  explicit CSpreadsheetHeapImpl(IHeap* heap);
  ~CSpreadsheetHeapImpl() override;
  CSpreadsheetHeapImpl(const CSpreadsheetHeapImpl&) = delete;
  CSpreadsheetHeapImpl& operator=(const CSpreadsheetHeapImpl&) = delete;

  HRESULT Allocate(std::size_t size, HeapHandle* out) override;
  void Free(HeapHandle handle) override;
  void* Query(const HeapHandle* handle) override;
  void Notify(HeapHandle handle) override;

 private:
  IHeap* heap_;
};

}  // namespace sheet::base
