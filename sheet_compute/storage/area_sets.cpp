// The memory handler's area-set table: interned lists of absolute cell ranges.
//
// Interning searches a hash index of the sets (order-free over their distinct ranges, plus the
// range count) instead of scanning the whole table; ids are the same as a scan would give: a
// new set takes the first hole, else the next id.
#include <algorithm>
#include <tuple>

#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

uint64_t HashRanges(const RangeList& list) {
  RangeList sorted = list;
  const auto key = [](const CellRange& r) {
    return std::tie(r.sheet, r.column, r.row, r.columnCount, r.rowCount);
  };
  std::sort(sorted.begin(), sorted.end(),
            [&](const CellRange& a, const CellRange& b) { return key(a) < key(b); });
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  uint64_t h = 0xcbf29ce484222325ull ^ list.size();
  const auto mix = [&](int32_t v) {
    h ^= static_cast<uint32_t>(v);
    h *= 0x100000001b3ull;
  };
  for (const CellRange& r : sorted) {
    mix(r.sheet);
    mix(r.column);
    mix(r.row);
    mix(r.columnCount);
    mix(r.rowCount);
  }
  return h;
}

bool SameRanges(const RangeList& a, const RangeList& b) {
  if (a.size() != b.size()) return false;
  const auto inside = [](const RangeList& x, const RangeList& y) {
    return std::all_of(x.begin(), x.end(), [&](const CellRange& r) {
      return std::find(y.begin(), y.end(), r) != y.end();
    });
  };
  return inside(a, b) && inside(b, a);
}

void SortByRowDescending(RangeList& list) {
  std::sort(list.begin(), list.end(),
            [](const CellRange& a, const CellRange& b) { return a.row > b.row; });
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
  const uint64_t hash = HashRanges(list);
  const auto [first, last] = areaSetIndex_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    CAreaSetData* set = areaSets_[it->second - 1];
    if (set != nullptr && SameRanges(set->GetRanges(), list)) {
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
  if (reuseHole) {
    areaSetHoles_.erase(areaSetHoles_.begin());
    areaSets_[id - 1] = set;
  } else {
    std::lock_guard<std::recursive_mutex> lock(areaSetMutex_);
    areaSets_.push_back(set);
  }
  areaSetIndex_.emplace(hash, id);
  MarkModified();
  return id;
}

int32_t CMemoryHandler::UnionAreaSet(int32_t id, const RangeList& list, bool sort) {
  if (id <= 0 || static_cast<size_t>(id) > areaSets_.size()) return FindOrCreateAreaSet(list, sort);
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
  return RefPtr<CAreaSetData>(areaSets_[id - 1]);
}

void CMemoryHandler::ReleaseAreaSet(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > areaSets_.size() || areaSets_[id - 1] == nullptr) return;
  MarkModified();
  areaSets_[id - 1]->Release();
}

void CMemoryHandler::DropAreaSetSlot(int32_t id, const RangeList& ranges) {
  if (id <= 0 || static_cast<size_t>(id) > areaSets_.size()) return;
  areaSets_[id - 1] = nullptr;
  areaSetHoles_.insert(id - 1);
  const auto [first, last] = areaSetIndex_.equal_range(HashRanges(ranges));
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      areaSetIndex_.erase(it);
      break;
    }
  }
  MarkModified();
}

}  // namespace sheet::storage
