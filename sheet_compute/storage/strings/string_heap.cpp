// CStringHeap: interning, lookups and release of the string heap's values.
#include "storage/strings/string_heap.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/common/internal_error.h"

namespace sheet::storage {
namespace {

constexpr int32_t kHeapBlock = CStringBlock::kSize;
// The largest id a load accepts (the 32-bit payload of a cell holds it).
constexpr int32_t kMaxLoadedId = 1 << 26;

// A value starts with a 32-bit header: a text stores its byte count plus 2 for the terminator, a
// byte value its negated length. The text "ab" has 6, the same four bytes as a byte value have -4,
// the empty text has 2 and the empty byte value 0, so the sign tells the two kinds apart.
int32_t ReadHeader(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// strings_ holds plain pointers that count as no reference, so the dying string has to clear its
// own table entry through FreeString.
CStringData::~CStringData() {
  if (owner_ != nullptr) owner_->FreeString(id_);
}

uint32_t CStringHeap::StringHash(const void* bytes, size_t n) {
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

// -------------------------------------------------------------------------------- interning

int32_t CStringHeap::FindInterned(bool isText, const void* bytes, int32_t n, uint32_t hash,
                                  int32_t* zeroSlot) {
  if (zeroSlot != nullptr) *zeroSlot = -1;
  const auto it = index_.find(hash);
  if (it == index_.end()) return -1;
  const std::vector<int32_t>& ids = it->second;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int32_t id = ids[i];
    // A 0 marks a freed id. The first one is reported so that Intern can refill it rather than
    // lengthen the bucket.
    if (id == 0) {
      if (zeroSlot != nullptr && *zeroSlot < 0) *zeroSlot = static_cast<int32_t>(i);
      continue;
    }
    const CStringData* s = strings_[id - 1];
    if (s == nullptr) continue;
    const unsigned char* p = slots_.ReadSlot(s->Position());
    const int32_t header = ReadHeader(p);
    // A text and a byte value with equal bytes share a bucket, as do values whose hashes collide,
    // so kind and length are settled by the header before the bytes are compared. The 64-bit sum
    // keeps n + 2 from overflowing.
    const bool sameHeader = isText ? int64_t{header} == int64_t{n} + 2 : header == -n;
    if (sameHeader && (n == 0 || std::memcmp(p + 4, bytes, static_cast<size_t>(n)) == 0)) return id;
  }
  return -1;
}

int32_t CStringHeap::Intern(bool isText, const void* bytes, int32_t n, uint32_t hash) {
  int32_t zeroSlot = -1;
  if (const int32_t id = FindInterned(isText, bytes, n, hash, &zeroSlot); id > 0) {
    strings_[id - 1]->AddRef();
    // The reference count is part of what a load restores, so taking one more reference is a
    // change as well.
    shared_.MarkModified();
    return id;
  }

  // Header and value are rounded up to a multiple of 8: "abc" has 6 + 2 bytes, the header makes it
  // 12, so need is 16. The smallest result is 8, just enough for the size and link that a free
  // slot stores.
  const int64_t valueBytes = int64_t{n} + (isText ? 2 : 0);
  const int64_t need = (valueBytes + 4 + 7) / 8 * 8;
  // Leaves room for the rounding to whole blocks in AllocateInNewBlock, which adds kBlock - 1 to
  // need in 32 bits.
  if (need > std::numeric_limits<int32_t>::max() - kHeapBlock)
    ThrowInternalError(u"Failed to load string block");
  // The slot first: a failing allocation then leaves the free ids untouched.
  const int32_t position = slots_.Allocate(static_cast<int32_t>(need));
  int32_t id;
  if (!freeIds_.empty()) {
    id = freeIds_.front();
    freeIds_.pop_front();
  } else {
    id = static_cast<int32_t>(strings_.size()) + 1;
  }
  slots_.WriteValue(position, isText, bytes, n);

  auto* data = new CStringData(this, id, position, static_cast<int32_t>(need), hash);
  data->AddRef();
  if (static_cast<size_t>(id) > strings_.size())
    strings_.push_back(data);
  else
    strings_[id - 1] = data;

  std::vector<int32_t>& ids = index_[hash];
  if (zeroSlot >= 0)
    ids[zeroSlot] = id;
  else
    ids.push_back(id);
  shared_.MarkModified();
  return id;
}

// textHash must equal TextHash(text): only the bucket of the given hash is searched, so a
// different value would give an equal text a second id.
int32_t CStringHeap::AddString(std::u16string_view text, uint32_t textHash) {
  const size_t bytes = text.size() * sizeof(char16_t);
  if (bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 16))
    ThrowInternalError(u"Failed to load string block");
  return Intern(true, text.data(), static_cast<int32_t>(bytes), textHash);
}

int32_t CStringHeap::AddBytes(int32_t length, const void* bytes) {
  // A negative length or a missing buffer is interned as the empty byte value. FindBytesId treats
  // its arguments the same way, so both reach the same entry.
  if (length < 0 || (length > 0 && bytes == nullptr)) length = 0;
  return Intern(false, bytes, length, StringHash(bytes, static_cast<size_t>(length)));
}

int32_t CStringHeap::FindStringId(std::u16string_view text) {
  const auto n = static_cast<int32_t>(text.size() * sizeof(char16_t));
  return FindInterned(true, text.data(), n, StringHash(text.data(), static_cast<size_t>(n)),
                      nullptr);
}

int32_t CStringHeap::FindBytesId(int32_t length, const void* bytes) {
  if (length < 0 || (length > 0 && bytes == nullptr)) length = 0;
  return FindInterned(false, bytes, length, StringHash(bytes, static_cast<size_t>(length)),
                      nullptr);
}

RefPtr<CStringData> CStringHeap::GetString(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > strings_.size()) return nullptr;
  return RefPtr<CStringData>(strings_[id - 1]);
}

void CStringHeap::ReleaseString(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > strings_.size() || strings_[id - 1] == nullptr) return;
  shared_.MarkModified();
  // The last release deletes the string, whose destructor runs FreeString and empties strings_[id
  // - 1], so the entry must not be used after this call.
  strings_[id - 1]->Release();
}

void CStringHeap::FreeString(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > strings_.size() || strings_[id - 1] == nullptr) return;
  const CStringData* s = strings_[id - 1];
  if (auto it = index_.find(s->Hash()); it != index_.end()) {
    for (int32_t& entry : it->second)
      if (entry == id) entry = 0;
  }
  // Without blocks there is nowhere to return the slot, and BlockForRead would throw inside the
  // string's destructor.
  if (slots_.GetBlockCount() > 0) slots_.Free(s->Position(), s->SlotSize());
  strings_[id - 1] = nullptr;
  freeIds_.push_back(id);
  shared_.MarkModified();
}

std::u16string CStringHeap::ReadString(int32_t id) {
  RefPtr<CStringData> s = GetString(id);
  if (!s) return {};
  const unsigned char* p = slots_.ReadSlot(s->Position());
  const int32_t header = ReadHeader(p);
  if (header <= 0) return {};
  // The whole stored text (header bytes less the terminator), embedded zero units included.
  std::u16string text(static_cast<size_t>(header / 2 - 1), u'\0');
  std::memcpy(text.data(), p + 4, text.size() * sizeof(char16_t));
  return text;
}

bool CStringHeap::ReadBytes(int32_t id, int32_t* size, void* buffer) {
  RefPtr<CStringData> s = GetString(id);
  if (!s) return false;
  const unsigned char* p = slots_.ReadSlot(s->Position());
  const int32_t header = ReadHeader(p);
  if (header > 0) return false;
  if (size != nullptr) *size = -header;
  if (buffer != nullptr && header < 0) std::memcpy(buffer, p + 4, static_cast<size_t>(-header));
  return true;
}

void CStringHeap::PlaceLoaded(int32_t id, int32_t refCount, int32_t position, int32_t slotSize,
                              uint32_t hash) {
  if (id <= 0 || id > kMaxLoadedId) ThrowInternalError(u"Stored record id invalid or repeated");
  // Ids may arrive in any order. The gaps stay null, and FinishLoad queues those that are never
  // filled.
  if (strings_.size() < static_cast<size_t>(id)) strings_.resize(static_cast<size_t>(id), nullptr);
  if (strings_[id - 1] != nullptr) ThrowInternalError(u"Stored record id invalid or repeated");
  if (position < 0 || position % 8 != 0 || slotSize < 8 || slotSize % 8 != 0)
    ThrowInternalError(u"Stored string slot invalid");
  // The slot lies in one present block run and holds a value that fits it.
  const size_t number = static_cast<size_t>(position / kHeapBlock);
  const auto& blocks = slots_.Blocks();
  if (number >= blocks.size() || !blocks[number]) ThrowInternalError(u"Stored string slot invalid");
  const CStringBlock& block = *blocks[number];
  // A run of several blocks is one block object, so a long value may cross a block boundary inside
  // it but not pass the end of the run.
  const int64_t end = int64_t{block.FirstNumber() + block.BlockCount()} * kHeapBlock;
  if (int64_t{position} + slotSize > end) ThrowInternalError(u"Stored string slot invalid");
  const int32_t header = ReadHeader(slots_.ReadSlot(position));
  const int64_t bytes = header > 0 ? int64_t{header} : -int64_t{header};
  if ((header > 0 && (header < 2 || header % 2 != 0)) || 4 + bytes > slotSize)
    ThrowInternalError(u"Stored string slot invalid");
  auto* data = new CStringData(this, id, position, slotSize, hash);
  data->InitRefCount(std::max(refCount, 0));
  strings_[id - 1] = data;
}

void CStringHeap::SetLoadedIndex(
    const std::vector<std::pair<int32_t, std::vector<int32_t>>>& entries) {
  index_.clear();
  // The hashes arrive signed, so -1 becomes 0xffffffff, the unsigned key that lookups use.
  for (const auto& [hash, ids] : entries) index_[static_cast<uint32_t>(hash)] = ids;
}

void CStringHeap::FinishLoad() {
  // Needs the strings and the index in place. FindInterned uses ids from the index without a range
  // check, so one past the table has to be caught here. With only ids 1 and 4 loaded, 2 and 3
  // become free.
  for (auto& [hash, ids] : index_)
    for (int32_t& id : ids)
      if (id < 0 || static_cast<size_t>(id) > strings_.size() ||
          (id > 0 && strings_[id - 1] == nullptr))
        ThrowInternalError(u"Stored string id not found");
  freeIds_.clear();
  for (size_t i = 0; i < strings_.size(); ++i)
    if (strings_[i] == nullptr) freeIds_.push_back(static_cast<int32_t>(i) + 1);
}

void CStringHeap::Reset() {
  freeIds_.clear();
  index_.clear();
  for (CStringData*& s : strings_) {
    if (s != nullptr) {
      // Detach comes before Delete because a destructor with owner_ still set would go through
      // FreeString, returning slots and queueing ids in the middle of this clearing.
      s->Detach();
      s->Delete();
    }
  }
  strings_.clear();
}

}  // namespace sheet::storage
