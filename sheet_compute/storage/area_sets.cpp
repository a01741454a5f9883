// The memory handler's area-set table: interned lists of absolute cell ranges.
//
// Interning searches a hash index of the sets (order-free over their distinct ranges, plus the
// range count) instead of scanning the whole table; ids are the same as a scan would give: a
// new set takes the first hole, else the next id.
//
// Large sets (a formula entry's cells written in scattered order hold thousands of ranges) keep
// a CAreaSetIndex in their slot. When the caller's reference is the set's only one, adding or
// cutting a range works on the index (the old set dies right after, so its ranges move to the
// new set) instead of copying and re-walking the whole list; the new set object's own list is
// filled from the index when GetAreaSet hands it out (which also drops the index: the holder may
// edit the list in place). Ids, list order and contents are exactly those of the list operations.
#include <algorithm>
#include <mutex>
#include <optional>

#include "storage/area_set_index.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

// Smaller sets take the plain list operations.
constexpr size_t kIndexedSetSize = 32;

void SortByRowDescending(RangeList& list) {
  std::sort(list.begin(), list.end(),
            [](const CellRange& a, const CellRange& b) { return a.row > b.row; });
}

void RefreshRanges(CAreaSetData& set, AreaSetSlotState& slot) {
  if (!slot.stale || !slot.index) return;
  set.MutableRanges() = slot.index->Ranges();
  slot.stale = false;
}

// The area-set table's parts, handed from the memory handler to the helpers below.
struct AreaSetTable {
  CMemoryHandler& memory;
  std::deque<CAreaSetData*>& sets;
  std::set<int32_t>& holes;
  std::unordered_multimap<uint64_t, int32_t>& index;
  std::recursive_mutex& mutex;
  CAreaSetSlots& slots;
};

// Adds (`add`) or cuts one range on an indexed set whose only reference is the caller's; nullopt
// when the plain list operations must do it. Same result, id and list as they would give.
std::optional<int32_t> ChangeIndexedAreaSet(const AreaSetTable& table, int32_t id,
                                            const CellRange& range, bool add) {
  std::deque<CAreaSetData*>& sets = table.sets;
  std::set<int32_t>& holes = table.holes;
  std::unordered_multimap<uint64_t, int32_t>& interned = table.index;
  CAreaSetData* set = sets[id - 1];
  // Another holder keeps the old set alive: it must keep its list, so the plain path copies.
  if (set->GetRefCount() != 1 || !CAreaSetIndex::Qualifies(range)) return std::nullopt;
  CAreaSetSlots& slots = table.slots;
  std::unique_lock<std::recursive_mutex> lock(table.mutex);
  AreaSetSlotState* slot = &slots.At(id);
  if (!slot->index) {
    if (slot->unindexable || set->GetRanges().size() < kIndexedSetSize) return std::nullopt;
    slot->index = CAreaSetIndex::Build(set->GetRanges());
    if (!slot->index) {
      slot->unindexable = true;
      return std::nullopt;
    }
  }
  CAreaSetIndex& index = *slot->index;
  if (add) {
    if (index.Covers(range)) return id;
    index.Merge(range);
  } else {
    if (!index.Meets(range)) {
      // Nothing to cut: the plain path would register an equal list, which is this set.
      set->AddRef();
      lock.unlock();
      table.memory.SetModified(true);
      table.memory.ReleaseAreaSet(id);
      return id;
    }
    index.Subtract(range);
  }
  // From here the old set's list is out of date; it dies when the caller's reference goes.
  slot->stale = true;
  const uint64_t hash = index.Hash();
  int32_t result = 0;
  if (index.Count() == 0) {
    lock.unlock();
  } else {
    std::optional<RangeList> ranges;
    const auto [first, last] = interned.equal_range(hash);
    for (auto it = first; it != last && result == 0; ++it) {
      CAreaSetData* other = sets[it->second - 1];
      if (it->second == id || other == nullptr) continue;
      RefreshRanges(*other, slots.At(it->second));
      if (!ranges) ranges = index.Ranges();
      if (SameRangeLists(other->GetRanges(), *ranges)) {
        other->AddRef();
        result = it->second;
      }
    }
    if (result == 0) {
      const bool reuseHole = !holes.empty();
      result = reuseHole ? *holes.begin() + 1 : static_cast<int32_t>(sets.size()) + 1;
      auto* created = new CAreaSetData(&table.memory, result, RangeList{});
      created->AddRef();
      if (reuseHole) {
        holes.erase(holes.begin());
        sets[result - 1] = created;
      } else {
        sets.push_back(created);
      }
      std::unique_ptr<CAreaSetIndex> moved = std::move(slots.At(id).index);
      AreaSetSlotState& fresh = slots.At(result);
      fresh = AreaSetSlotState{};
      fresh.hash = hash;
      fresh.hashed = true;
      fresh.index = std::move(moved);
      fresh.stale = true;
      interned.emplace(hash, result);
    }
    lock.unlock();
  }
  table.memory.SetModified(true);
  table.memory.ReleaseAreaSet(id);
  return result;
}

}  // namespace

CAreaSetData::~CAreaSetData() {
  if (owner_ != nullptr && id_ != 0) owner_->DropAreaSetSlot(id_, ranges_);
}

bool CAreaSetData::ContainsRanges(const RangeList& list) const {
  if (list.size() == 1 && ranges_.size() == 1) return ranges_[0].Intersects(list[0]);
  return RangeListCovers(ranges_, list);
}

bool CAreaSetData::ContainsRange(const CellRange& range) const {
  return ContainsRanges(RangeList{range});
}

bool CAreaSetData::ContainsAddress(const CellAddress& address) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const CellRange& r) { return r.Contains(address); });
}

bool CAreaSetData::IntersectsRange(const CellRange& range) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const CellRange& r) { return r.Intersects(range); });
}

int32_t CMemoryHandler::FindOrCreateAreaSet(const RangeList& list, bool sort) {
  const uint64_t hash = HashRangeList(list);
  CAreaSetSlots& slots = sets_.AreaSetSlots();
  const auto [first, last] = areaSetIndex_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    CAreaSetData* set = areaSets_[it->second - 1];
    if (set == nullptr) continue;
    {
      std::lock_guard<std::recursive_mutex> lock(areaSetMutex_);
      RefreshRanges(*set, slots.At(it->second));
    }
    if (SameRangeLists(set->GetRanges(), list)) {
      set->AddRef();
      MarkModified();
      return it->second;
    }
  }
  RangeList ranges = list;
  if (sort) SortByRowDescending(ranges);
  const bool reuseHole = !areaSetHoles_.empty();
  const int32_t id =
      reuseHole ? *areaSetHoles_.begin() + 1 : static_cast<int32_t>(areaSets_.size()) + 1;
  auto* set = new CAreaSetData(this, id, std::move(ranges));
  set->AddRef();
  {
    std::lock_guard<std::recursive_mutex> lock(areaSetMutex_);
    if (reuseHole) {
      areaSetHoles_.erase(areaSetHoles_.begin());
      areaSets_[id - 1] = set;
    } else {
      areaSets_.push_back(set);
    }
    AreaSetSlotState& slot = slots.At(id);
    slot = AreaSetSlotState{};
    slot.hash = hash;
    slot.hashed = true;
  }
  areaSetIndex_.emplace(hash, id);
  MarkModified();
  return id;
}

int32_t CMemoryHandler::UnionAreaSet(int32_t id, const RangeList& list, bool sort) {
  if (id <= 0 || static_cast<size_t>(id) > areaSets_.size()) return FindOrCreateAreaSet(list, sort);
  if (areaSets_[id - 1] == nullptr) return FindOrCreateAreaSet(list, sort);
  if (!sort && list.size() == 1) {
    if (const std::optional<int32_t> result = ChangeIndexedAreaSet(
            {*this, areaSets_, areaSetHoles_, areaSetIndex_, areaSetMutex_, sets_.AreaSetSlots()},
            id, list.front(), true))
      return *result;
  }
  RefPtr<CAreaSetData> set = GetAreaSet(id);
  if (!set) return FindOrCreateAreaSet(list, sort);
  if (RangeListCovers(set->GetRanges(), list)) return id;
  RangeList merged = set->GetRanges();
  MergeRangeLists(list, merged);
  if (sort) SortByRowDescending(merged);
  const int32_t result = FindOrCreateAreaSet(merged, false);
  set.reset();
  ReleaseAreaSet(id);
  return result;
}

int32_t CMemoryHandler::SubtractAreaSet(int32_t id, const RangeList& list, bool sort) {
  if (id <= 0 || static_cast<size_t>(id) > areaSets_.size() || areaSets_[id - 1] == nullptr)
    return 0;
  if (!sort && list.size() == 1) {
    if (const std::optional<int32_t> result = ChangeIndexedAreaSet(
            {*this, areaSets_, areaSetHoles_, areaSetIndex_, areaSetMutex_, sets_.AreaSetSlots()},
            id, list.front(), false))
      return *result;
  }
  RefPtr<CAreaSetData> set = GetAreaSet(id);
  if (!set) return 0;
  RangeList rest = set->GetRanges();
  SubtractRangeListFromList(list, rest);
  if (sort) SortByRowDescending(rest);
  const int32_t result = rest.empty() ? 0 : FindOrCreateAreaSet(rest, false);
  set.reset();
  ReleaseAreaSet(id);
  return result;
}

RefPtr<CAreaSetData> CMemoryHandler::GetAreaSet(int32_t id) {
  std::lock_guard<std::recursive_mutex> lock(areaSetMutex_);
  if (id <= 0 || static_cast<size_t>(id) > areaSets_.size()) return nullptr;
  CAreaSetData* set = areaSets_[id - 1];
  if (set != nullptr) {
    AreaSetSlotState& slot = sets_.AreaSetSlots().At(id);
    RefreshRanges(*set, slot);
    // The holder may change the list in place (structural edits); the index is built afresh
    // from the list the next time it is needed.
    slot.index.reset();
  }
  return RefPtr<CAreaSetData>(set);
}

void CMemoryHandler::ReleaseAreaSet(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > areaSets_.size() || areaSets_[id - 1] == nullptr) return;
  MarkModified();
  areaSets_[id - 1]->Release();
}

void CMemoryHandler::DropAreaSetSlot(int32_t id, const RangeList& ranges) {
  if (id <= 0 || static_cast<size_t>(id) > areaSets_.size()) return;
  uint64_t hash = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(areaSetMutex_);
    AreaSetSlotState& slot = sets_.AreaSetSlots().At(id);
    hash = slot.hashed ? slot.hash : HashRangeList(ranges);
    sets_.AreaSetSlots().Clear(id);
    areaSets_[id - 1] = nullptr;
  }
  areaSetHoles_.insert(id - 1);
  const auto [first, last] = areaSetIndex_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      areaSetIndex_.erase(it);
      break;
    }
  }
  MarkModified();
}

}  // namespace sheet::storage
