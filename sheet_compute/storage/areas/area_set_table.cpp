// CAreaSetTable: interning, lookups and release of area sets.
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
#include "storage/areas/area_set_table.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "storage/common/internal_error.h"

namespace sheet::storage {
namespace {

// The largest id a load accepts.
constexpr int32_t kMaxLoadedAreaSetId = 1 << 24;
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

}  // namespace

// Adds (`add`) or cuts one range on an indexed set whose only reference is the caller's; nullopt
// when the plain list operations must do it. Same result, id and list as they would give.
std::optional<int32_t> CAreaSetTable::ChangeIndexed(int32_t id, const CellRange& range, bool add) {
  CAreaSetData* set = sets_[id - 1];
  // Another holder keeps the old set alive: it must keep its list, so the plain path copies.
  if (set->GetRefCount() != 1 || !CAreaSetIndex::Qualifies(range)) return std::nullopt;
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  AreaSetSlotState* slot = &slots_.At(id);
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
      shared_.MarkModified();
      ReleaseAreaSet(id);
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
    const auto [first, last] = index_.equal_range(hash);
    for (auto it = first; it != last && result == 0; ++it) {
      CAreaSetData* other = sets_[it->second - 1];
      if (it->second == id || other == nullptr) continue;
      RefreshRanges(*other, slots_.At(it->second));
      if (!ranges) ranges = index.Ranges();
      if (SameRangeLists(other->GetRanges(), *ranges)) {
        other->AddRef();
        result = it->second;
      }
    }
    if (result == 0) {
      const bool reuseHole = !holes_.Empty();
      result = reuseHole ? holes_.Smallest() + 1 : static_cast<int32_t>(sets_.size()) + 1;
      auto* created = new CAreaSetData(this, result, RangeList{});
      created->AddRef();
      if (reuseHole) {
        holes_.TakeSmallest();
        sets_[result - 1] = created;
      } else {
        sets_.push_back(created);
      }
      std::unique_ptr<CAreaSetIndex> moved = std::move(slots_.At(id).index);
      AreaSetSlotState& fresh = slots_.At(result);
      fresh = AreaSetSlotState{};
      fresh.hash = hash;
      fresh.hashed = true;
      fresh.index = std::move(moved);
      fresh.stale = true;
      index_.emplace(hash, result);
    }
    lock.unlock();
  }
  shared_.MarkModified();
  ReleaseAreaSet(id);
  return result;
}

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

void CAreaSetTable::PlaceLoaded(int32_t id, int32_t refCount, RangeList ranges) {
  if (id <= 0 || id > kMaxLoadedAreaSetId)
    ThrowInternalError(u"Stored record id invalid or repeated");
  const uint64_t hash = HashRangeList(ranges);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (sets_.size() < static_cast<size_t>(id)) sets_.resize(static_cast<size_t>(id), nullptr);
  if (sets_[id - 1] != nullptr) ThrowInternalError(u"Stored record id invalid or repeated");
  auto* set = new CAreaSetData(this, id, std::move(ranges));
  set->InitRefCount(std::max(refCount, 0));
  sets_[id - 1] = set;
  AreaSetSlotState& slot = slots_.At(id);
  slot = AreaSetSlotState{};
  slot.hash = hash;
  slot.hashed = true;
  index_.emplace(hash, id);
}

void CAreaSetTable::FinishLoad() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  holes_.Rebuild(sets_);
}

int32_t CAreaSetTable::FindOrCreateAreaSet(const RangeList& list, bool sort) {
  const uint64_t hash = HashRangeList(list);
  const auto [first, last] = index_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    CAreaSetData* set = sets_[it->second - 1];
    if (set == nullptr) continue;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      RefreshRanges(*set, slots_.At(it->second));
    }
    if (SameRangeLists(set->GetRanges(), list)) {
      set->AddRef();
      shared_.MarkModified();
      return it->second;
    }
  }
  RangeList ranges = list;
  if (sort) SortByRowDescending(ranges);
  const bool reuseHole = !holes_.Empty();
  const int32_t id = reuseHole ? holes_.Smallest() + 1 : static_cast<int32_t>(sets_.size()) + 1;
  auto* set = new CAreaSetData(this, id, std::move(ranges));
  set->AddRef();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (reuseHole) {
      holes_.TakeSmallest();
      sets_[id - 1] = set;
    } else {
      sets_.push_back(set);
    }
    AreaSetSlotState& slot = slots_.At(id);
    slot = AreaSetSlotState{};
    slot.hash = hash;
    slot.hashed = true;
  }
  index_.emplace(hash, id);
  shared_.MarkModified();
  return id;
}

int32_t CAreaSetTable::UnionAreaSet(int32_t id, const RangeList& list, bool sort) {
  if (id <= 0 || static_cast<size_t>(id) > sets_.size()) return FindOrCreateAreaSet(list, sort);
  if (sets_[id - 1] == nullptr) return FindOrCreateAreaSet(list, sort);
  if (!sort && list.size() == 1) {
    if (const std::optional<int32_t> result = ChangeIndexed(id, list.front(), true)) return *result;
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

int32_t CAreaSetTable::SubtractAreaSet(int32_t id, const RangeList& list, bool sort) {
  if (id <= 0 || static_cast<size_t>(id) > sets_.size() || sets_[id - 1] == nullptr) return 0;
  if (!sort && list.size() == 1) {
    if (const std::optional<int32_t> result = ChangeIndexed(id, list.front(), false))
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

RefPtr<CAreaSetData> CAreaSetTable::GetAreaSet(int32_t id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (id <= 0 || static_cast<size_t>(id) > sets_.size()) return nullptr;
  CAreaSetData* set = sets_[id - 1];
  if (set != nullptr) {
    AreaSetSlotState& slot = slots_.At(id);
    RefreshRanges(*set, slot);
    // The holder may change the list in place (structural edits); the index is built afresh
    // from the list the next time it is needed.
    slot.index.reset();
  }
  return RefPtr<CAreaSetData>(set);
}

void CAreaSetTable::ReleaseAreaSet(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > sets_.size() || sets_[id - 1] == nullptr) return;
  shared_.MarkModified();
  sets_[id - 1]->Release();
}

void CAreaSetTable::DropAreaSetSlot(int32_t id, const RangeList& ranges) {
  if (id <= 0 || static_cast<size_t>(id) > sets_.size()) return;
  uint64_t hash = 0;
  bool wasSet = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    AreaSetSlotState& slot = slots_.At(id);
    hash = slot.hashed ? slot.hash : HashRangeList(ranges);
    slots_.Clear(id);
    wasSet = sets_[id - 1] != nullptr;
    sets_[id - 1] = nullptr;
  }
  if (wasSet) holes_.Add(id - 1);
  const auto [first, last] = index_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      index_.erase(it);
      break;
    }
  }
  shared_.MarkModified();
}

void CAreaSetTable::Reset() {
  for (CAreaSetData*& set : sets_) {
    if (set != nullptr) {
      set->Detach();
      set->Delete();
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sets_.clear();
    slots_.Reset();
  }
  holes_.Clear();
  index_.clear();
}

}  // namespace sheet::storage
