// CAreaSetTable: the memory handler's area sets, interned lists of absolute cell ranges under
// 1-based ids. Two lists match when they have as many ranges and the same ranges both ways. A
// new set takes the first hole, else the next id. Large sets keep an index of their ranges in
// their slot state (area_set_index.h).
//
// Threads: the writer thread only, readers while it is held off. The area-set mutex (recursive)
// guards appending a set, the lookup of a set by id and the slot states; it is taken after the
// attribute mutex and never while the store mutex is held.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "storage/common/id_holes.h"
#include "storage/common/store_shared.h"
#include "storage/common/stored_objects.h"
#include "storage/references/area_set_index.h"
#include "storage/references/cell_range.h"

namespace sheet::storage {

class CAreaSetTable {
 public:
  explicit CAreaSetTable(StoreShared& shared) : shared_(shared) {}
  CAreaSetTable(const CAreaSetTable&) = delete;
  CAreaSetTable& operator=(const CAreaSetTable&) = delete;

  // The id of the set with `list`'s ranges, with one reference for the caller.
  int32_t FindOrCreateAreaSet(const RangeList& list, bool sort);
  // The id of a set holding `id`'s ranges and `list`; id itself when it already covers the list.
  // A new id replaces the caller's reference to the old set.
  int32_t UnionAreaSet(int32_t id, const RangeList& list, bool sort);
  // The id of `id`'s ranges minus `list`, 0 when nothing is left; releases the caller's reference
  // to the old set.
  int32_t SubtractAreaSet(int32_t id, const RangeList& list, bool sort);
  RefPtr<CAreaSetData> GetAreaSet(int32_t id);
  void ReleaseAreaSet(int32_t id);
  int32_t GetAreaSetTableSize() const { return static_cast<int32_t>(sets_.size()); }
  // The set of a live id without a reference (its list may be stale for an indexed set); null
  // for 0, unknown ids and holes.
  CAreaSetData* SetAt(int32_t id) const {
    if (id <= 0 || static_cast<size_t>(id) > sets_.size()) return nullptr;
    return sets_[id - 1];
  }
  std::recursive_mutex& Mutex() { return mutex_; }

  // ---- a load from a storage: sets put at their stored ids with their stored counts, then
  // FinishLoad. XOVM when an id is out of range or taken.
  void PlaceLoaded(int32_t id, int32_t refCount, RangeList ranges);
  void FinishLoad();

  // Called by a dying set only.
  void DropAreaSetSlot(int32_t id, const RangeList& ranges);
  // Drops every set (holders outside must not outlive this).
  void Reset();

 private:
  std::optional<int32_t> ChangeIndexed(int32_t id, const CellRange& range, bool add);

  StoreShared& shared_;
  std::recursive_mutex mutex_;
  std::deque<CAreaSetData*> sets_;                    // by id - 1; null = hole; appends: mutex_
  std::unordered_multimap<uint64_t, int32_t> index_;  // range-list hash -> id
  CIdHoles holes_;
  CAreaSetSlots slots_;  // guarded by mutex_
};

}  // namespace sheet::storage
