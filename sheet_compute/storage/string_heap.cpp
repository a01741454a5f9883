// The string heap of the memory handler: interned texts and byte values in 8-byte-aligned slots
// of 16000-byte blocks, a free-slot list, a hash index and reusable ids.
//
// Slot: int32 header (a text: its byte length with the terminating zero unit; a byte value: the
// negative of its length), then the value. Free slot: int32 size, int32 next free position (-1).
#include <cstring>
#include <limits>

#include "storage/internal_error.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

constexpr int32_t kBlock = CStringBlock::kSize;

// Goes through memcpy because a cast of the byte pointer to int32_t* would break the aliasing
// rules; the bytes are in the machine's own order, as WriteInt32 leaves them.
int32_t ReadInt32(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void WriteInt32(unsigned char* p, int32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

// The table entry still points at this object while the body runs, so FreeString can read the
// hash, position and slot size from it before it clears the entry.
CStringData::~CStringData() {
  if (owner_ != nullptr) owner_->FreeString(id_);
}

// MurmurHash2 with seed 1. Equal hashes do not prove equal values, so FindInterned still compares
// the bytes. With n == 0 the pointer is not read and may be null.
uint32_t CMemoryHandler::StringHash(const void* bytes, size_t n) {
  constexpr uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  const auto* data = static_cast<const unsigned char*>(bytes);
  uint32_t h = 1u ^ static_cast<uint32_t>(n);
  while (n >= 4) {
    uint32_t k;
    std::memcpy(&k, data, 4);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    n -= 4;
  }
  // At most 3 bytes are left here. The cases fall through so that a tail of 3 mixes in bytes 2, 1
  // and 0 before the single multiply.
  switch (n) {
    case 3:
      h ^= uint32_t{data[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint32_t{data[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= data[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// ----------------------------------------------------------------------------------- blocks

CStringBlock* CMemoryHandler::BlockForRead(int32_t position) {
  // Position 32008 gives block 2. Division truncates toward zero, so -8 would give block 0; the
  // test for a negative position is what rejects it.
  const size_t number = static_cast<size_t>(position / kBlock);
  if (position < 0 || number >= stringBlocks_.size() || !stringBlocks_[number])
    ThrowInternalError(u"Failed to load string block");
  CStringBlock* block = stringBlocks_[number].get();
  if (!block->Memory().IsPresent()) ThrowInternalError(u"Failed to load string block");
  return block;
}

// Copy on write: callers must take the slot address from the block returned here, as an address
// got earlier through BlockForRead may belong to the replaced block. The copy starts with its
// dirty mark unset, so callers mark it after writing.
CStringBlock* CMemoryHandler::BlockForWrite(int32_t position) {
  CStringBlock* block = BlockForRead(position);
  if (block->GetReadCount() == 0) return block;
  // A reader holds the block read-only: the table gets a copy, the reader keeps the old bytes.
  auto copy = base::MakeRef<CStringBlock>(block->FirstNumber(), block->BlockCount());
  const size_t bytes = block->Memory().Size();
  if (!copy->Memory().Allocate(heap1_, bytes)) ThrowInternalError(u"Failed to load string block");
  std::memcpy(copy->Memory().Query(), block->Memory().Query(), bytes);
  copy->Memory().Notify();
  block->Memory().Notify();
  // A run is listed under each of its numbers, and all of them must move to the copy: with first
  // number 3 and count 2, entries 3 and 4. Otherwise reads of one value would depend on the number
  // used.
  for (int32_t i = 0; i < block->BlockCount(); ++i) stringBlocks_[block->FirstNumber() + i] = copy;
  return copy.get();
}

// The offset counts from the first block of a run, not from the block the position falls in:
// position 48040 in a run that starts at block 2 is 48040 - 32000 = 16040 bytes in.
unsigned char* CMemoryHandler::SlotAddress(CStringBlock* block, int32_t position) {
  // The heap's memory never moves (Query/Notify pairs are no-ops for the process heap), so the
  // address stays valid while the block lives.
  unsigned char* base = block->Memory().Query();
  block->Memory().Notify();
  return base + (int64_t{position} - int64_t{block->FirstNumber()} * kBlock);
}

// While the flag is set, the block is not listed again. For a run, the number kept is the one the
// first caller passed, which need not be the run's first.
void CMemoryHandler::MarkStringBlockDirty(CStringBlock* block, int32_t number) {
  if (block->IsDirty()) return;
  block->SetDirty(true);
  dirtyStringBlocks_.emplace_back(RefPtr<CStringBlock>(block), number);
}

// ------------------------------------------------------------------------------- free slots
//
// A value takes the first free slot of exactly its size in list order; failing that, the front
// of the first of the largest free slots, whose rest keeps its place in the list; failing that,
// a new block, whose rest goes to the front of the list. A freed slot merges with the free slots
// that touch it within its block; it joins the slot before it, or else goes to the front. The
// index answers these questions without walking the list; the walk stays as its reference.

int32_t CMemoryHandler::NextFreeSlot(int32_t position) {
  // Valid only for a position on the free list; in a used slot these four bytes belong to the
  // value.
  return ReadInt32(SlotAddress(BlockForRead(position), position) + 4);
}

// A negative previous means the slot to relink is the head, which has no predecessor in a block,
// so the head field itself changes.
void CMemoryHandler::SetNextFreeSlot(int32_t previous, int32_t next) {
  if (previous < 0) {
    freeSlotHead_ = next;
    return;
  }
  CStringBlock* b = BlockForWrite(previous);
  WriteInt32(SlotAddress(b, previous) + 4, next);
  MarkStringBlockDirty(b, previous / kBlock);
}

// Leaves the next link alone, so the slot keeps its place in the list. The new size is returned
// for the index, which must record the same number.
int32_t CMemoryHandler::GrowFreeSlot(int32_t position, int32_t by) {
  CStringBlock* b = BlockForWrite(position);
  unsigned char* p = SlotAddress(b, position);
  const int32_t grown = ReadInt32(p) + by;
  WriteInt32(p, grown);
  MarkStringBlockDirty(b, position / kBlock);
  return grown;
}

// The old head is stored in the slot before freeSlotHead_ moves; the other way round the slot
// would link to itself. Size and link take 8 bytes, the smallest slot Intern asks for.
void CMemoryHandler::PushFreeSlot(int32_t position, int32_t size) {
  CStringBlock* b = BlockForWrite(position);
  unsigned char* p = SlotAddress(b, position);
  WriteInt32(p, size);
  WriteInt32(p + 4, freeSlotHead_);
  freeSlotHead_ = position;
  MarkStringBlockDirty(b, position / kBlock);
}

// The walking versions edit the list without telling the index, so any switch marks it stale and
// the next indexed call rebuilds it.
void CMemoryHandler::SetFreeSlotWalk(bool walk) {
  QueuingMutex::scoped_lock lock(storeMutex_);
  walkFreeSlots_ = walk;
  freeSlots_.SetStale(true);
}

// Clear also drops the stale mark, so it is set again until the walk has finished, since
// BlockForRead can throw midway. A list that loops back on itself ends in an error, because
// PushBack refuses a position it already has.
void CMemoryHandler::RebuildFreeSlotIndex() {
  freeSlots_.Clear();
  freeSlots_.SetStale(true);
  for (int32_t pos = freeSlotHead_; pos >= 0;) {
    const unsigned char* p = SlotAddress(BlockForRead(pos), pos);
    freeSlots_.PushBack(pos, ReadInt32(p));
    pos = ReadInt32(p + 4);
  }
  freeSlots_.SetStale(false);
}

int32_t CMemoryHandler::AllocateSlot(int32_t need) {
  QueuingMutex::scoped_lock lock(storeMutex_);
  if (walkFreeSlots_) return AllocateSlotByWalk(need);
  if (freeSlots_.IsStale()) RebuildFreeSlotIndex();
  // Stale until the list and the index agree again: a throw in between leaves it for a rebuild.
  freeSlots_.SetStale(true);
  const int32_t position = AllocateSlotByIndex(need);
  freeSlots_.SetStale(false);
  return position;
}

void CMemoryHandler::FreeSlot(int32_t position, int32_t size) {
  QueuingMutex::scoped_lock lock(storeMutex_);
  if (walkFreeSlots_) return FreeSlotByWalk(position, size);
  if (freeSlots_.IsStale()) RebuildFreeSlotIndex();
  freeSlots_.SetStale(true);
  FreeSlotByIndex(position, size);
  freeSlots_.SetStale(false);
}

// Each branch changes the list in the blocks first and the index second, because Previous can only
// answer while the slot is still indexed.
int32_t CMemoryHandler::AllocateSlotByIndex(int32_t need) {
  if (const int32_t fit = freeSlots_.FirstOfSize(need); fit >= 0) {
    SetNextFreeSlot(freeSlots_.Previous(fit), NextFreeSlot(fit));
    freeSlots_.Remove(fit);
    return fit;
  }
  // Splits the slot: with need 24, a slot of 64 bytes at 800 is handed out at 800, and 40 free
  // bytes stay at 824. The rest takes over the next link, and the predecessor is pointed at it.
  if (const int32_t largest = freeSlots_.FirstLargestAbove(need); largest >= 0) {
    const int32_t largestSize = freeSlots_.SizeAt(largest);
    const int32_t rest = largest + need;
    const int32_t next = NextFreeSlot(largest);
    CStringBlock* b = BlockForWrite(rest);
    WriteInt32(SlotAddress(b, rest), largestSize - need);
    WriteInt32(SlotAddress(b, rest) + 4, next);
    MarkStringBlockDirty(b, rest / kBlock);
    SetNextFreeSlot(freeSlots_.Previous(largest), rest);
    freeSlots_.Replace(largest, rest, largestSize - need);
    return largest;
  }
  // A new block adds a free slot only when something is left over. A need of exactly 16000 leaves
  // the head as it was, and then the index has nothing to learn.
  const int32_t head = freeSlotHead_;
  const int32_t position = AllocateSlotInNewBlock(need);
  if (freeSlotHead_ != head)
    freeSlots_.PushFront(freeSlotHead_,
                         ReadInt32(SlotAddress(BlockForRead(freeSlotHead_), freeSlotHead_)));
  return position;
}

// Neighbours count only when they lie in the same block object. A free slot at 15984 of 16 bytes
// ends at 16000, where block 1 starts, but the two blocks are separate memory and must not become
// one slot.
void CMemoryHandler::FreeSlotByIndex(int32_t position, int32_t size) {
  CStringBlock* home = BlockForRead(position);
  int32_t before = freeSlots_.EndingAt(position);
  if (before >= 0 && BlockForRead(before) != home) before = -1;
  int32_t after = -1;
  // The order of the tests matters: end may lie past the last block, where BlockForRead throws, so
  // it is asked only once SizeAt has shown that a free slot starts there.
  if (const int64_t end = int64_t{position} + size;
      end <= std::numeric_limits<int32_t>::max() &&
      freeSlots_.SizeAt(static_cast<int32_t>(end)) >= 0 &&
      BlockForRead(static_cast<int32_t>(end)) == home)
    after = static_cast<int32_t>(end);

  // The following slot is absorbed first, so that size is complete before the merge below. Freeing
  // 48 with size 24 between free slots 32/16 and 72/32 gives 24 + 32 = 56, and the slot at 32
  // grows to 72 bytes.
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

// One pass looks for both outcomes: an exact fit ends it at once, and otherwise the largest slot
// seen is split. It must choose as AllocateSlotByIndex does, so that both modes lay the heap out
// alike.
int32_t CMemoryHandler::AllocateSlotByWalk(int32_t need) {
  int32_t prev = -1;
  // Starting at need means that only a larger slot can qualify, and the strict comparison below
  // keeps the first of equals: with sizes 16, 48, 48 and need 24, the first 48 wins.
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
    MarkStringBlockDirty(b, rest / kBlock);
    SetNextFreeSlot(largestPrev, rest);
    return largest;
  }
  return AllocateSlotInNewBlock(need);
}

// Rounds up to whole blocks: a need of 40000 takes 3 blocks and leaves 48000 - 40000 = 8000 bytes
// free. Callers hold storeMutex_, as the block table and the list head change here.
int32_t CMemoryHandler::AllocateSlotInNewBlock(int32_t need) {
  // A value longer than one block gets a run of whole blocks in one piece.
  const int32_t count = (need + kBlock - 1) / kBlock;
  // Positions are int32, so the end of the heap must fit one too; the sum is made in 64 bits to
  // see the overflow. This check and the allocation come before the table changes, so a failure
  // leaves it as it was.
  const int64_t number = static_cast<int64_t>(stringBlocks_.size());
  if ((number + count) * kBlock > std::numeric_limits<int32_t>::max())
    ThrowInternalError(u"Failed to load string block");
  auto block = base::MakeRef<CStringBlock>(static_cast<int32_t>(number), count);
  if (!block->Memory().Allocate(heap1_, static_cast<size_t>(count) * kBlock))
    ThrowInternalError(u"Failed to load string block");
  for (int32_t i = 0; i < count; ++i) stringBlocks_.push_back(block);
  const int32_t position = static_cast<int32_t>(number * kBlock);
  const int32_t rest = count * kBlock - need;
  // Needs are multiples of 8, as is the block size, so any rest has room for the size and the
  // link.
  if (rest > 0) {
    unsigned char* p = SlotAddress(block.get(), position + need);
    WriteInt32(p, rest);
    WriteInt32(p + 4, freeSlotHead_);
    freeSlotHead_ = position + need;
  }
  MarkStringBlockDirty(block.get(), static_cast<int32_t>(number));
  return position;
}

// The list is not in position order, so the walk goes to its end to find both neighbours. It also
// notes the predecessor of the following slot, which is needed to unlink it.
void CMemoryHandler::FreeSlotByWalk(int32_t position, int32_t size) {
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
  // Unlinking must precede the push below. If the following slot is the head, afterPrev is -1, and
  // a later unlink would overwrite the head and lose the slot just pushed.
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

// Reads the list from the blocks and not from the index, so the answer holds in either mode and
// while the index is stale. Takes no lock itself.
std::vector<std::pair<int32_t, int32_t>> CMemoryHandler::GetFreeSlots() {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (int32_t pos = freeSlotHead_; pos >= 0;) {
    const unsigned char* p = SlotAddress(BlockForRead(pos), pos);
    out.emplace_back(pos, ReadInt32(p));
    pos = ReadInt32(p + 4);
  }
  return out;
}

// -------------------------------------------------------------------------------- interning

int32_t CMemoryHandler::FindInterned(bool isText, const void* bytes, int32_t n, uint32_t hash,
                                     int32_t* zeroSlot) {
  // Receives the place of the first zeroed entry in this hash's id list, which Intern can fill
  // again. It may be set even when an id is returned, so it counts only after a miss.
  if (zeroSlot != nullptr) *zeroSlot = -1;
  const auto it = stringIndex_.find(hash);
  if (it == stringIndex_.end()) return -1;
  const std::vector<int32_t>& ids = it->second;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int32_t id = ids[i];
    if (id == 0) {
      if (zeroSlot != nullptr && *zeroSlot < 0) *zeroSlot = static_cast<int32_t>(i);
      continue;
    }
    const CStringData* s = strings_[id - 1];
    if (s == nullptr) continue;
    const unsigned char* p = SlotAddress(BlockForRead(s->Position()), s->Position());
    const int32_t header = ReadInt32(p);
    // The header tells the kinds apart: 4 bytes of text have header 6, 4 raw bytes have -4. Empty
    // values differ too, with 2 against 0. The n == 0 test keeps a null pointer away from memcmp.
    const bool sameHeader = isText ? int64_t{header} == int64_t{n} + 2 : header == -n;
    if (sameHeader && (n == 0 || std::memcmp(p + 4, bytes, static_cast<size_t>(n)) == 0)) return id;
  }
  return -1;
}

// Gives the caller one reference to the id, whether the value was found or newly stored; each call
// is balanced by one ReleaseString.
int32_t CMemoryHandler::Intern(bool isText, const void* bytes, int32_t n, uint32_t hash) {
  int32_t zeroSlot = -1;
  if (const int32_t id = FindInterned(isText, bytes, n, hash, &zeroSlot); id > 0) {
    strings_[id - 1]->AddRef();
    MarkModified();
    return id;
  }

  const int64_t valueBytes = int64_t{n} + (isText ? 2 : 0);
  // Header plus value, rounded up to 8: the text "abc" has 6 + 2 bytes, and (8 + 4 + 7) / 8 * 8 =
  // 16. An empty byte value still takes 8.
  const int64_t need = (valueBytes + 4 + 7) / 8 * 8;
  // The margin of one block keeps the rounding up in AllocateSlotInNewBlock from overflowing.
  if (need > std::numeric_limits<int32_t>::max() - kBlock)
    ThrowInternalError(u"Failed to load string block");
  // The slot first: a failing allocation then leaves the free ids untouched.
  const int32_t position = AllocateSlot(static_cast<int32_t>(need));
  int32_t id;
  // Freed ids are reused oldest first. An id is its table index plus 1, which keeps 0 free to mark
  // an emptied entry in the hash index.
  if (!freeStringIds_.empty()) {
    id = freeStringIds_.front();
    freeStringIds_.pop_front();
  } else {
    id = static_cast<int32_t>(strings_.size()) + 1;
  }
  {
    // The writer pass copies dirty blocks (and reads the block table) under this lock, as the
    // free-slot list is kept under it: the slot is filled under it too.
    QueuingMutex::scoped_lock lock(storeMutex_);
    CStringBlock* b = BlockForWrite(position);
    unsigned char* p = SlotAddress(b, position);
    WriteInt32(p, isText ? n + 2 : -n);
    if (n > 0) std::memcpy(p + 4, bytes, static_cast<size_t>(n));
    if (isText) p[4 + n] = p[5 + n] = 0;
    MarkStringBlockDirty(b, position / kBlock);
  }

  auto* data = new CStringData(this, id, position, static_cast<int32_t>(need), hash);
  data->AddRef();
  if (static_cast<size_t>(id) > strings_.size())
    strings_.push_back(data);
  else
    strings_[id - 1] = data;

  // The place found by FindInterned is still right, as nothing since then has touched the hash
  // index.
  std::vector<int32_t>& ids = stringIndex_[hash];
  if (zeroSlot >= 0)
    ids[zeroSlot] = id;
  else
    ids.push_back(id);
  MarkModified();
  return id;
}

int32_t CMemoryHandler::AddString(std::u16string_view text) {
  return AddString(text, TextHash(text));
}

// The hash must be the one StringHash gives for the text's bytes: FindStringId searches under
// that, and would miss a text filed under another.
int32_t CMemoryHandler::AddString(std::u16string_view text, uint32_t textHash) {
  const size_t bytes = text.size() * sizeof(char16_t);
  if (bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 16))
    ThrowInternalError(u"Failed to load string block");
  return Intern(true, text.data(), static_cast<int32_t>(bytes), textHash);
}

// A negative length, or a null pointer with a positive length, is stored as the empty value and
// not reported.
int32_t CMemoryHandler::AddBytes(int32_t length, const void* bytes) {
  if (length < 0 || (length > 0 && bytes == nullptr)) length = 0;
  return Intern(false, bytes, length, StringHash(bytes, static_cast<size_t>(length)));
}

// Takes no reference: the id stays good only while someone else holds one. Returns -1 when the
// text is not stored.
int32_t CMemoryHandler::FindStringId(std::u16string_view text) {
  const auto n = static_cast<int32_t>(text.size() * sizeof(char16_t));
  return FindInterned(true, text.data(), n, StringHash(text.data(), static_cast<size_t>(n)),
                      nullptr);
}

int32_t CMemoryHandler::FindBytesId(int32_t length, const void* bytes) {
  if (length < 0 || (length > 0 && bytes == nullptr)) length = 0;
  return FindInterned(false, bytes, length, StringHash(bytes, static_cast<size_t>(length)),
                      nullptr);
}

// The returned reference keeps the record, and with it the slot, from being freed while the caller
// reads.
RefPtr<CStringData> CMemoryHandler::GetString(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > strings_.size()) return nullptr;
  return RefPtr<CStringData>(strings_[id - 1]);
}

// Giving back the last reference ends in FreeString through the destructor, after which the id may
// be handed out for another value.
void CMemoryHandler::ReleaseString(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > strings_.size() || strings_[id - 1] == nullptr) return;
  MarkModified();
  strings_[id - 1]->Release();
}

void CMemoryHandler::FreeString(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > strings_.size() || strings_[id - 1] == nullptr) return;
  const CStringData* s = strings_[id - 1];
  if (auto it = stringIndex_.find(s->Hash()); it != stringIndex_.end()) {
    // Zeroed and not erased, so the list keeps its length and Intern can put a later id of the
    // same hash here.
    for (int32_t& entry : it->second)
      if (entry == id) entry = 0;
  }
  // Without blocks there is no slot to give back, and BlockForRead would throw inside the
  // destructor that calls this.
  if (!stringBlocks_.empty()) FreeSlot(s->Position(), s->SlotSize());
  strings_[id - 1] = nullptr;
  freeStringIds_.push_back(id);
  MarkModified();
}

// An unknown id and a byte value both give an empty text, just as a stored empty text does. For
// "abc" the header is 8, and 8 / 2 - 1 = 3 units are copied.
std::u16string CMemoryHandler::ReadString(int32_t id) {
  RefPtr<CStringData> s = GetString(id);
  if (!s) return {};
  const unsigned char* p = SlotAddress(BlockForRead(s->Position()), s->Position());
  const int32_t header = ReadInt32(p);
  if (header <= 0) return {};
  // The whole stored text (header bytes less the terminator), embedded zero units included.
  std::u16string text(static_cast<size_t>(header / 2 - 1), u'\0');
  std::memcpy(text.data(), p + 4, text.size() * sizeof(char16_t));
  return text;
}

// Fails for an unknown id or a text. A call with a null buffer gets the size first; the buffer
// must then hold the whole value, as no capacity is passed.
bool CMemoryHandler::ReadBytes(int32_t id, int32_t* size, void* buffer) {
  RefPtr<CStringData> s = GetString(id);
  if (!s) return false;
  const unsigned char* p = SlotAddress(BlockForRead(s->Position()), s->Position());
  const int32_t header = ReadInt32(p);
  if (header > 0) return false;
  if (size != nullptr) *size = -header;
  if (buffer != nullptr && header < 0) std::memcpy(buffer, p + 4, static_cast<size_t>(-header));
  return true;
}

}  // namespace sheet::storage
