// CStringHeap: the memory handler's interned texts and byte values under 1-based string ids.
//
// Each Add hands out one reference for the caller; Release returns it (0 and unknown ids are
// ignored). Equal values share one id; a freed id is reused first-in first-out. The values sit in
// the slots of CStringSlots; a hash bucket index finds them.
//
// Threads: the writer thread only, readers while it is held off; the slot steps take the store
// mutex (string_slots.h). Lookups never throw for 0, unknown ids or holes.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/common/store_shared.h"
#include "storage/common/stored_objects.h"
#include "storage/strings/string_slots.h"

namespace sheet::storage {

class CStringHeap {
 public:
  explicit CStringHeap(StoreShared& shared) : shared_(shared), slots_(shared) {}
  CStringHeap(const CStringHeap&) = delete;
  CStringHeap& operator=(const CStringHeap&) = delete;

  static uint32_t StringHash(const void* bytes, size_t n);
  // The hash a text is interned under: StringHash of its UTF-16 bytes. Pure, so any thread may
  // work it out ahead of the write.
  static uint32_t TextHash(std::u16string_view text) {
    return StringHash(text.data(), text.size() * sizeof(char16_t));
  }

  // Texts of any length are kept intact.
  int32_t AddString(std::u16string_view text) { return AddString(text, TextHash(text)); }
  // AddString with the text's TextHash given.
  int32_t AddString(std::u16string_view text, uint32_t textHash);
  int32_t AddBytes(int32_t length, const void* bytes);
  void ReleaseString(int32_t id);
  // Empty for 0, unknown ids, holes and byte values.
  std::u16string ReadString(int32_t id);
  // For a byte value: its size and (with a buffer of at least that size) its bytes; false for a
  // text, 0, unknown ids and holes.
  bool ReadBytes(int32_t id, int32_t* size, void* buffer);
  // The id of an interned value without taking a reference; -1 when not interned.
  int32_t FindStringId(std::u16string_view text);
  int32_t FindBytesId(int32_t length, const void* bytes);
  // The string of an id with one reference, or null.
  RefPtr<CStringData> GetString(int32_t id);
  int32_t GetStringTableSize() const { return static_cast<int32_t>(strings_.size()); }

  CStringSlots& Slots() { return slots_; }
  // The table and the hash index, for a full write of the content.
  const std::deque<CStringData*>& Table() const { return strings_; }
  const boost::unordered_flat_map<uint32_t, std::vector<int32_t>>& Index() const { return index_; }

  // Called by a dying string only: empties its entry, frees its slot, queues its id for reuse.
  void FreeString(int32_t id);

  // ---- a load from a storage: strings put at their stored ids with their stored counts, the
  // stored hash index, then FinishLoad: the empty entries become the free ids, oldest first in
  // ascending order. XOVM when an id is taken or a slot does not hold a value that fits it.
  void PlaceLoaded(int32_t id, int32_t refCount, int32_t position, int32_t slotSize, uint32_t hash);
  void SetLoadedIndex(const std::vector<std::pair<int32_t, std::vector<int32_t>>>& entries);
  void FinishLoad();
  // Drops every string (holders outside must not outlive this); the slots stay.
  void Reset();

 private:
  int32_t Intern(bool isText, const void* bytes, int32_t n, uint32_t hash);
  int32_t FindInterned(bool isText, const void* bytes, int32_t n, uint32_t hash, int32_t* zeroSlot);

  StoreShared& shared_;
  CStringSlots slots_;
  std::deque<CStringData*> strings_;                                 // by id - 1; null = hole
  boost::unordered_flat_map<uint32_t, std::vector<int32_t>> index_;  // hash -> ids (0 = gone)
  std::deque<int32_t> freeIds_;
};

}  // namespace sheet::storage
