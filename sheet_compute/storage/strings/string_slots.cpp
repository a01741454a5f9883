// CStringSlots: blocks, slots and the free-slot list of the string heap.
#include "storage/strings/string_slots.h"

#include <cstring>
#include <limits>

#include "storage/common/internal_error.h"

namespace sheet::storage {
namespace {

constexpr int32_t kBlock = CStringBlock::kSize;

int32_t ReadInt32(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void WriteInt32(unsigned char* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

// ----------------------------------------------------------------------------------- blocks

CStringBlock* CStringSlots::BlockForRead(int32_t position) {
  // In a run of several blocks each number maps to the same block object, so two positions lie in
  // one piece of memory when this gives the same pointer for both.
  const size_t number = static_cast<size_t>(position / kBlock);
  if (position < 0 || number >= blocks_.size() || !blocks_[number])
    ThrowInternalError(u"Failed to load string block");
  CStringBlock* block = blocks_[number].get();
  if (!block->Memory().IsPresent()) ThrowInternalError(u"Failed to load string block");
  return block;
}

// The result may be a new block, in which case a block pointer or address taken before this call
// still refers to the old bytes. Callers write through the result and then pass it to MarkDirty.
CStringBlock* CStringSlots::BlockForWrite(int32_t position) {
  CStringBlock* block = BlockForRead(position);
  if (block->GetReadCount() == 0) return block;
  // A reader holds the block read-only: the table gets a copy, the reader keeps the old bytes.
  auto copy = base::MakeRef<CStringBlock>(block->FirstNumber(), block->BlockCount());
  const size_t bytes = block->Memory().Size();
  if (!copy->Memory().Allocate(heap_, bytes)) ThrowInternalError(u"Failed to load string block");
  std::memcpy(copy->Memory().Query(), block->Memory().Query(), bytes);
  copy->Memory().Notify();
  block->Memory().Notify();
  // All numbers of a run switch to the copy together; otherwise positions within one value would
  // lead to different blocks.
  for (int32_t i = 0; i < block->BlockCount(); ++i) blocks_[block->FirstNumber() + i] = copy;
  return copy.get();
}

unsigned char* CStringSlots::SlotAddress(CStringBlock* block, int32_t position) {
  // The heap's memory never moves (Query/Notify pairs are no-ops for the process heap), so the
  // address stays valid while the block lives.
  unsigned char* base = block->Memory().Query();
  block->Memory().Notify();
  // The offset counts from the start of the run: with 16000-byte blocks, position 36008 in a run
  // that starts at number 1 is 20008 bytes in.
  return base + (int64_t{position} - int64_t{block->FirstNumber()} * kBlock);
}

void CStringSlots::MarkDirty(CStringBlock* block, int32_t number) {
  // A block is listed once for as long as its flag is set. The list's reference keeps it alive
  // even after BlockForWrite has put a copy in the table.
  if (block->IsDirty()) return;
  block->SetDirty(true);
  dirty_.emplace_back(base::RefPtr<CStringBlock>(block), number);
}

// ------------------------------------------------------------------------------- free slots

int32_t CStringSlots::NextFreeSlot(int32_t position) {
  // A free slot holds its own size in its first four bytes and the position of the next free slot
  // in the following four. A negative position ends the list.
  return ReadInt32(SlotAddress(BlockForRead(position), position) + 4);
}

void CStringSlots::SetNextFreeSlot(int32_t previous, int32_t next) {
  // A negative previous means the slot is first in the list, so the head changes instead of a
  // link.
  if (previous < 0) {
    freeSlotHead_ = next;
    return;
  }
  CStringBlock* b = BlockForWrite(previous);
  WriteInt32(SlotAddress(b, previous) + 4, next);
  MarkDirty(b, previous / kBlock);
}

int32_t CStringSlots::GrowFreeSlot(int32_t position, int32_t by) {
  CStringBlock* b = BlockForWrite(position);
  unsigned char* p = SlotAddress(b, position);
  const int32_t grown = ReadInt32(p) + by;
  WriteInt32(p, grown);
  MarkDirty(b, position / kBlock);
  return grown;
}

void CStringSlots::PushFreeSlot(int32_t position, int32_t size) {
  CStringBlock* b = BlockForWrite(position);
  unsigned char* p = SlotAddress(b, position);
  WriteInt32(p, size);
  WriteInt32(p + 4, freeSlotHead_);
  // New free slots go to the front, so among equal sizes the one pushed last is met first.
  freeSlotHead_ = position;
  MarkDirty(b, position / kBlock);
}

void CStringSlots::SetFreeSlotWalk(bool walk) {
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  walkFreeSlots_ = walk;
  // The walk does not maintain the index, so after a switch in either direction the index has to
  // be rebuilt before its next use.
  freeSlots_.SetStale(true);
}

void CStringSlots::RebuildIndex() {
  freeSlots_.Clear();
  freeSlots_.SetStale(true);
  for (int32_t pos = freeSlotHead_; pos >= 0;) {
    const unsigned char* p = SlotAddress(BlockForRead(pos), pos);
    // Slots are added in list order, because the index must make the same choice among equal sizes
    // as AllocateByWalk.
    freeSlots_.PushBack(pos, ReadInt32(p));
    pos = ReadInt32(p + 4);
  }
  freeSlots_.SetStale(false);
}

int32_t CStringSlots::Allocate(int32_t need) {
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  if (walkFreeSlots_) return AllocateByWalk(need);
  if (freeSlots_.IsStale()) RebuildIndex();
  // Stale until the list and the index agree again: a throw in between leaves it for a rebuild.
  freeSlots_.SetStale(true);
  const int32_t position = AllocateByIndex(need);
  freeSlots_.SetStale(false);
  return position;
}

void CStringSlots::Free(int32_t position, int32_t size) {
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  if (walkFreeSlots_) return FreeByWalk(position, size);
  if (freeSlots_.IsStale()) RebuildIndex();
  freeSlots_.SetStale(true);
  FreeByIndex(position, size);
  freeSlots_.SetStale(false);
}

int32_t CStringSlots::AllocateByIndex(int32_t need) {
  // An exact fit leaves no remainder and is preferred to a split. The link is rewritten first,
  // while the index still knows the slot's predecessor.
  if (const int32_t fit = freeSlots_.FirstOfSize(need); fit >= 0) {
    SetNextFreeSlot(freeSlots_.Previous(fit), NextFreeSlot(fit));
    freeSlots_.Remove(fit);
    return fit;
  }
  if (const int32_t largest = freeSlots_.FirstLargestAbove(need); largest >= 0) {
    const int32_t largestSize = freeSlots_.SizeAt(largest);
    // The value takes the front of the slot, and the rest inherits the slot's place in the list. A
    // slot of 16000 and a need of 16 leave 15984 bytes at largest + 16. Sizes are multiples of 8
    // and this one exceeds need, so the rest has at least the 8 bytes its size and link take.
    const int32_t rest = largest + need;
    const int32_t next = NextFreeSlot(largest);
    CStringBlock* b = BlockForWrite(rest);
    WriteInt32(SlotAddress(b, rest), largestSize - need);
    WriteInt32(SlotAddress(b, rest) + 4, next);
    MarkDirty(b, rest / kBlock);
    SetNextFreeSlot(freeSlots_.Previous(largest), rest);
    freeSlots_.Replace(largest, rest, largestSize - need);
    return largest;
  }
  const int32_t head = freeSlotHead_;
  const int32_t position = AllocateInNewBlock(need);
  // A changed head means the new block had a remainder; an exact fill adds no free slot to the
  // index.
  if (freeSlotHead_ != head)
    freeSlots_.PushFront(freeSlotHead_,
                         ReadInt32(SlotAddress(BlockForRead(freeSlotHead_), freeSlotHead_)));
  return position;
}

void CStringSlots::FreeByIndex(int32_t position, int32_t size) {
  CStringBlock* home = BlockForRead(position);
  int32_t before = freeSlots_.EndingAt(position);
  // Adjoining positions need not share memory: 15984 + 16 reaches 16000, which can be the start of
  // another block, so slots merge only inside one block object. Both neighbours are compared with
  // home before the first write, which may swap the block for a copy and leave home out of date.
  if (before >= 0 && BlockForRead(before) != home) before = -1;
  int32_t after = -1;
  if (const int64_t end = int64_t{position} + size;
      end <= std::numeric_limits<int32_t>::max() &&
      freeSlots_.SizeAt(static_cast<int32_t>(end)) >= 0 &&
      BlockForRead(static_cast<int32_t>(end)) == home)
    after = static_cast<int32_t>(end);

  if (after >= 0) {
    const unsigned char* a = SlotAddress(BlockForRead(after), after);
    const int32_t afterSize = ReadInt32(a);
    SetNextFreeSlot(freeSlots_.Previous(after), ReadInt32(a + 4));
    freeSlots_.Remove(after);
    size += afterSize;
  }
  if (before >= 0) {
    freeSlots_.Resize(before, GrowFreeSlot(before, size));
  } else {
    PushFreeSlot(position, size);
    freeSlots_.PushFront(position, size);
  }
}

int32_t CStringSlots::AllocateByWalk(int32_t need) {
  int32_t prev = -1;
  // largestSize starts at need and the comparison below is strict, so only bigger slots qualify
  // and the first of several equal ones wins.
  int32_t largest = -1, largestPrev = -1, largestSize = need;
  for (int32_t pos = freeSlotHead_; pos >= 0;) {
    const int32_t size = ReadInt32(SlotAddress(BlockForRead(pos), pos));
    const int32_t next = NextFreeSlot(pos);
    if (size == need) {
      SetNextFreeSlot(prev, next);
      return pos;
    }
    if (size > largestSize) {
      largest = pos;
      largestPrev = prev;
      largestSize = size;
    }
    prev = pos;
    pos = next;
  }
  if (largest >= 0) {
    const int32_t rest = largest + need;
    const int32_t next = NextFreeSlot(largest);
    CStringBlock* b = BlockForWrite(rest);
    WriteInt32(SlotAddress(b, rest), largestSize - need);
    WriteInt32(SlotAddress(b, rest) + 4, next);
    MarkDirty(b, rest / kBlock);
    SetNextFreeSlot(largestPrev, rest);
    return largest;
  }
  return AllocateInNewBlock(need);
}

int32_t CStringSlots::AllocateInNewBlock(int32_t need) {
  // A value longer than one block gets a run of whole blocks in one piece.
  const int32_t count = (need + kBlock - 1) / kBlock;
  const int64_t number = static_cast<int64_t>(blocks_.size());
  if ((number + count) * kBlock > std::numeric_limits<int32_t>::max())
    ThrowInternalError(u"Failed to load string block");
  auto block = base::MakeRef<CStringBlock>(static_cast<int32_t>(number), count);
  if (!block->Memory().Allocate(heap_, static_cast<size_t>(count) * kBlock))
    ThrowInternalError(u"Failed to load string block");
  // The table grows only once the memory is there, so a failed allocation leaves it as it was.
  for (int32_t i = 0; i < count; ++i) blocks_.push_back(block);
  const int32_t position = static_cast<int32_t>(number * kBlock);
  const int32_t rest = count * kBlock - need;
  if (rest > 0) {
    unsigned char* p = SlotAddress(block.get(), position + need);
    WriteInt32(p, rest);
    WriteInt32(p + 4, freeSlotHead_);
    freeSlotHead_ = position + need;
  }
  MarkDirty(block.get(), static_cast<int32_t>(number));
  return position;
}

void CStringSlots::FreeByWalk(int32_t position, int32_t size) {
  CStringBlock* home = BlockForRead(position);
  int32_t before = -1;
  int32_t after = -1, afterPrev = -1;
  int32_t prev = -1;
  for (int32_t pos = freeSlotHead_; pos >= 0;) {
    CStringBlock* b = BlockForRead(pos);
    const unsigned char* p = SlotAddress(b, pos);
    const int32_t fsize = ReadInt32(p);
    const int32_t next = ReadInt32(p + 4);
    if (b == home) {
      if (int64_t{pos} + fsize == position) before = pos;
      if (pos == int64_t{position} + size) {
        after = pos;
        afterPrev = prev;
      }
    }
    prev = pos;
    pos = next;
  }
  // The following slot is unlinked before PushFreeSlot runs. With afterPrev at -1, a push made
  // first would put the new slot at the head, and the unlinking would then overwrite the head and
  // lose that slot.
  if (after >= 0) {
    const unsigned char* a = SlotAddress(BlockForRead(after), after);
    const int32_t afterSize = ReadInt32(a);
    SetNextFreeSlot(afterPrev, ReadInt32(a + 4));
    size += afterSize;
  }
  if (before >= 0) {
    GrowFreeSlot(before, size);
  } else {
    PushFreeSlot(position, size);
  }
}

std::vector<std::pair<int32_t, int32_t>> CStringSlots::GetFreeSlots() {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (int32_t pos = freeSlotHead_; pos >= 0;) {
    const unsigned char* p = SlotAddress(BlockForRead(pos), pos);
    out.emplace_back(pos, ReadInt32(p));
    pos = ReadInt32(p + 4);
  }
  return out;
}

// ------------------------------------------------------------------------------- values

void CStringSlots::WriteValue(int32_t position, bool isText, const void* bytes, int32_t n) {
  // The writer pass copies dirty blocks (and reads the block table) under this lock, as the
  // free-slot list is kept under it: the slot is filled under it too.
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  CStringBlock* b = BlockForWrite(position);
  unsigned char* p = SlotAddress(b, position);
  // For the text "ab" n is 4: the header becomes 6, the units fill offsets 4 to 7, and the
  // terminator's two zero bytes land at 8 and 9.
  WriteInt32(p, isText ? n + 2 : -n);
  if (n > 0) std::memcpy(p + 4, bytes, static_cast<size_t>(n));
  if (isText) p[4 + n] = p[5 + n] = 0;
  MarkDirty(b, position / kBlock);
}

const unsigned char* CStringSlots::ReadSlot(int32_t position) {
  // The address carries no reference to the block, so it is for use before a later step can
  // replace or drop that block.
  return SlotAddress(BlockForRead(position), position);
}

int32_t CStringSlots::GetDirtyCount() {
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  return static_cast<int32_t>(dirty_.size());
}

void CStringSlots::ClearDirty() {
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  // Only the list is emptied. MarkDirty passes over a block whose own flag is still set, so the
  // flags have to be reset separately for later writes to be listed.
  dirty_.clear();
}

base::RefPtr<CStringBlock> CStringSlots::PlaceLoadedBlock(int32_t number,
                                                          const unsigned char* bytes,
                                                          int64_t size) {
  if (number < 0 || size <= 0 || size % kBlock != 0 ||
      int64_t{number} * kBlock + size > std::numeric_limits<int32_t>::max())
    ThrowInternalError(u"Failed to load string block");
  const auto count = static_cast<int32_t>(size / kBlock);
  // Blocks may be placed in any order. Numbers skipped so far stay null, and BlockForRead throws
  // for them.
  if (blocks_.size() < static_cast<size_t>(number + count)) blocks_.resize(number + count);
  for (int32_t i = 0; i < count; ++i)
    if (blocks_[number + i]) ThrowInternalError(u"Failed to load string block");
  auto block = base::MakeRef<CStringBlock>(number, count);
  if (!block->Memory().Allocate(loadHeap_ != nullptr ? loadHeap_ : heap_,
                                static_cast<size_t>(size)))
    ThrowInternalError(u"Failed to load string block");
  std::memcpy(block->Memory().Query(), bytes, static_cast<size_t>(size));
  block->Memory().Notify();
  for (int32_t i = 0; i < count; ++i) blocks_[number + i] = block;
  return block;
}

void CStringSlots::SetFreeSlotHead(int32_t head) {
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  // The list itself is not read here, so its blocks may still be placed afterwards. The next
  // Allocate or Free rebuilds the index from it, unless the walk is on.
  freeSlotHead_ = head;
  freeSlots_.Clear();
  freeSlots_.SetStale(true);
}

bool CStringSlots::CheckFreeSlots() {
  // A list longer than the heap has slots runs in a circle.
  int64_t left = static_cast<int64_t>(blocks_.size()) * kBlock / 8;
  for (int32_t pos = freeSlotHead_; pos >= 0; --left) {
    const size_t number = static_cast<size_t>(pos / kBlock);
    // One 16000-byte block limits the list to 2000 slots. A position is tested in full before its
    // bytes are read, since links come from the blocks' content and the other walks follow them
    // without a count.
    if (left <= 0 || pos % 8 != 0 || number >= blocks_.size() || !blocks_[number]) return false;
    CStringBlock* block = blocks_[number].get();
    const int64_t end = int64_t{block->FirstNumber() + block->BlockCount()} * kBlock;
    if (int64_t{pos} + 8 > end) return false;
    const unsigned char* p = SlotAddress(block, pos);
    const int32_t size = ReadInt32(p);
    if (size < 8 || size % 8 != 0 || int64_t{pos} + size > end) return false;
    pos = ReadInt32(p + 4);
  }
  return true;
}

void CStringSlots::Reset() {
  blocks_.clear();
  // Without blocks no position is valid, so the list must end at once and the index be empty too.
  freeSlotHead_ = -1;
  freeSlots_.Clear();
}

}  // namespace sheet::storage
