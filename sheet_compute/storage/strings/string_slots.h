// CStringSlots: the slot storage under the string heap. Values sit in 8-byte-aligned slots of
// 16000-byte blocks (a value longer than a block gets a run of whole blocks); free slots form a
// list through the blocks (int32 size, int32 next free position, -1 at the end), mirrored by a
// CFreeSlotIndex. Changed blocks are queued for the background writer.
//
// Slot choice: the first free slot of exactly the size in list order; failing that, the front of
// the first of the largest free slots, whose rest keeps its place in the list; failing that, a
// new block, whose rest goes to the front of the list. A freed slot merges with the free slots
// that touch it within its block; it joins the slot before it, or else goes to the front.
//
// Threads: the writer thread only; Allocate, Free, WriteValue and SetFreeSlotWalk take the store
// mutex for their list and queue steps. Reads of slots take no lock (readers hold the
// consistency guard). Broken block links throw XOVM 0xA0048210 "Failed to load string block".
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "base/heap.h"
#include "storage/common/store_shared.h"
#include "storage/strings/string_block.h"
#include "storage/strings/string_free_slots.h"

namespace sheet::storage {

class CStringSlots {
 public:
  using DirtyQueue = std::deque<std::pair<base::RefPtr<CStringBlock>, int32_t>>;

  explicit CStringSlots(StoreShared& shared) : shared_(shared) {}
  CStringSlots(const CStringSlots&) = delete;
  CStringSlots& operator=(const CStringSlots&) = delete;

  // New blocks come from `heap` (not owned; must outlive the slots).
  void SetHeap(base::ISpreadsheetHeap* heap) { heap_ = heap; }
  // Blocks read from a storage come from `heap` (not owned).
  void SetLoadHeap(base::ISpreadsheetHeap* heap) { loadHeap_ = heap; }

  // A slot of `need` bytes (a multiple of 8); its position.
  int32_t Allocate(int32_t need);
  void Free(int32_t position, int32_t size);
  // Fills an allocated slot: the header (a text: its byte length with the terminating zero
  // unit; a byte value: the negative of its length), then the value.
  void WriteValue(int32_t position, bool isText, const void* bytes, int32_t n);
  // The slot's first byte, for reading.
  const unsigned char* ReadSlot(int32_t position);

  int32_t GetBlockCount() const { return static_cast<int32_t>(blocks_.size()); }
  int32_t GetFreeSlotHead() const { return freeSlotHead_; }
  // The free-slot list as {position, size} pairs, in list order (diagnostics and tests).
  std::vector<std::pair<int32_t, int32_t>> GetFreeSlots();
  // Slots are found through the index; with `walk` set by walking the list itself instead (the
  // reference the index must agree with; tests).
  void SetFreeSlotWalk(bool walk);

  // ---- the background writer's view (under the store mutex)
  const std::vector<base::RefPtr<CStringBlock>>& Blocks() const { return blocks_; }
  DirtyQueue& DirtyBlocks() { return dirty_; }
  // Queues the block of `number` once until the writer has written it.
  void MarkDirty(CStringBlock* block, int32_t number);
  int32_t GetDirtyCount();

  // Empties the writer's queue (under the store mutex).
  void ClearDirty();

  // ---- a load from a storage
  // Puts a block of `bytes` (whole blocks) under the numbers from `number` on, with memory from
  // the load heap; the table grows with empty entries. XOVM "Failed to load string block" when
  // the bytes are no whole blocks or the numbers are taken.
  base::RefPtr<CStringBlock> PlaceLoadedBlock(int32_t number, const unsigned char* bytes,
                                              int64_t size);
  // The loaded free-slot list; checked by CheckFreeSlots.
  void SetFreeSlotHead(int32_t head);
  // True when the free-slot list runs through present blocks, slot by slot inside one block,
  // and ends.
  bool CheckFreeSlots();
  // Drops every block and the free-slot list.
  void Reset();

 private:
  CStringBlock* BlockForRead(int32_t position);
  CStringBlock* BlockForWrite(int32_t position);
  unsigned char* SlotAddress(CStringBlock* block, int32_t position);
  int32_t AllocateByIndex(int32_t need);
  void FreeByIndex(int32_t position, int32_t size);
  int32_t AllocateByWalk(int32_t need);
  void FreeByWalk(int32_t position, int32_t size);
  int32_t AllocateInNewBlock(int32_t need);
  int32_t NextFreeSlot(int32_t position);
  void SetNextFreeSlot(int32_t previous, int32_t next);
  // The free slot at `position` grows by `by` bytes (a freed neighbour joins it); its new size.
  int32_t GrowFreeSlot(int32_t position, int32_t by);
  // The slot at `position` becomes a free slot of `size` bytes at the front of the list.
  void PushFreeSlot(int32_t position, int32_t size);
  void RebuildIndex();

  StoreShared& shared_;
  base::ISpreadsheetHeap* heap_ = nullptr;
  base::ISpreadsheetHeap* loadHeap_ = nullptr;
  // Block table by block number; a copy made for a reader replaces an entry (store mutex for
  // writes: the writer pass reads it under that mutex).
  std::vector<base::RefPtr<CStringBlock>> blocks_;
  int32_t freeSlotHead_ = -1;   // guarded by shared_.storeMutex
  CFreeSlotIndex freeSlots_;    // guarded by shared_.storeMutex; stale while walking
  bool walkFreeSlots_ = false;  // guarded by shared_.storeMutex
  DirtyQueue dirty_;            // guarded by shared_.storeMutex
};

}  // namespace sheet::storage
