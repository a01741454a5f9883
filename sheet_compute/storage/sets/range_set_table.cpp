// CRangeSetTable: the range-set table, the reference-text parser and the per-cell attribute sets.
//
// Interning searches a hash index (order-free over the distinct items, plus the item count)
// instead of scanning the table; ids are those a scan would give: a new set takes the first hole,
// else the next id. Two lists match when they have as many items and the same items both ways.
#include "storage/sets/range_set_table.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <tuple>

#include "storage/common/internal_error.h"
#include "storage/sets/loaded_ids.h"

namespace sheet::storage {
namespace {

// Takes in every part of a reference, so that sorting puts equal references side by side, as
// std::unique needs.
auto Key(const CellReference& r) {
  return std::make_tuple(r.sheet, r.sheetAbsolute, r.columns.first, r.columns.last,
                         r.columns.absolute, r.rows.first, r.rows.last, r.rows.absolute);
}

// Lists that SameReferences calls equal must hash alike, or interning would miss a match. The
// mixing depends on order, hence the sort.
uint64_t HashReferences(const ReferenceList& list) {
  ReferenceList sorted = list;
  std::sort(sorted.begin(), sorted.end(),
            [](const CellReference& a, const CellReference& b) { return Key(a) < Key(b); });
  // [A, A, B] and [A, B, B] count as the same set, so repeats must not reach the hash. The seed
  // still uses the full count of 3, which both lists share.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  uint64_t h = 0xcbf29ce484222325ull ^ list.size();
  const auto mix = [&](int64_t v) {
    h ^= static_cast<uint64_t>(v);
    h *= 0x100000001b3ull;
  };
  for (const CellReference& r : sorted) {
    mix(r.sheet);
    mix(r.columns.first);
    mix(r.columns.last);
    mix(r.rows.first);
    mix(r.rows.last);
    // The three flags are packed into one number: absolute sheet and rows with relative columns
    // give 4 + 1 = 5.
    mix((r.sheetAbsolute ? 4 : 0) | (r.columns.absolute ? 2 : 0) | (r.rows.absolute ? 1 : 0));
  }
  return h;
}

bool SameReferences(const ReferenceList& a, const ReferenceList& b) {
  if (a.size() != b.size()) return false;
  const auto inside = [](const ReferenceList& x, const ReferenceList& y) {
    return std::all_of(x.begin(), x.end(), [&](const CellReference& r) {
      return std::find(y.begin(), y.end(), r) != y.end();
    });
  };
  // Both directions are needed because of repeats: [A, A, B] lies inside [A, B, C], but C is
  // missing the other way.
  return inside(a, b) && inside(b, a);
}

}  // namespace

// ------------------------------------------------------------------------------ range sets

int32_t CRangeSetTable::RegisterRangeSet(const ReferenceList& list) {
  // Hashed before the mutex is taken, so the copy and sort do not lengthen the time it is held.
  const uint64_t hash = HashReferences(list);
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  const auto [first, last] = rangeSetIndex_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    CRangeSetData* set = rangeSets_[static_cast<size_t>(it->second - 1)];
    // Different lists can share a hash, so each candidate is compared in full.
    if (set != nullptr && SameReferences(set->References(), list)) {
      set->AddRef();
      shared_.MarkModified();
      return it->second;
    }
  }
  const bool reuseHole = !rangeSetHoles_.Empty();
  // Holes are 0-based positions and ids are 1-based: the hole at position 2 gives id 3.
  const int32_t id =
      reuseHole ? rangeSetHoles_.Smallest() + 1 : static_cast<int32_t>(rangeSets_.size()) + 1;
  auto* set = new CRangeSetData(this, id, list);
  // This is the caller's reference. The table's own pointer is not counted, which lets a set die
  // and free its slot when the last holder lets go.
  set->AddRef();
  if (reuseHole) {
    // Taken only once the set exists, so a failed allocation leaves the hole list as it was.
    rangeSetHoles_.TakeSmallest();
    rangeSets_[static_cast<size_t>(id - 1)] = set;
  } else {
    rangeSets_.push_back(set);
  }
  rangeSetIndex_.emplace(hash, id);
  shared_.MarkModified();
  return id;
}

// The result holds a reference of its own; id 0, an id past the end and a hole all give null.
RefPtr<CRangeSetData> CRangeSetTable::GetRangeSet(int32_t id) const {
  if (id <= 0 || static_cast<size_t>(id) > rangeSets_.size()) return nullptr;
  return RefPtr<CRangeSetData>(rangeSets_[static_cast<size_t>(id - 1)]);
}

void CRangeSetTable::ReleaseRangeSet(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > rangeSets_.size()) return;
  CRangeSetData* set = rangeSets_[static_cast<size_t>(id - 1)];
  if (set == nullptr) return;
  shared_.MarkModified();
  // This may destroy the set, whose destructor then calls DropRangeSetSlot, so the pointer must
  // not be used afterwards.
  set->Release();
}

void CRangeSetTable::DropRangeSetSlot(int32_t id, const ReferenceList& references) {
  if (id <= 0 || static_cast<size_t>(id) > rangeSets_.size()) return;
  CRangeSetData*& slot = rangeSets_[static_cast<size_t>(id - 1)];
  // A slot that is already empty is not recorded again, or two new sets could be given the same
  // id.
  if (slot != nullptr) rangeSetHoles_.Add(id - 1);
  slot = nullptr;
  // The list must be the one the set was registered with, as its hash leads to the entry. Other
  // sets may share that hash, so only the entry with this id is erased.
  const auto [first, last] = rangeSetIndex_.equal_range(HashReferences(references));
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      rangeSetIndex_.erase(it);
      break;
    }
  }
  shared_.MarkModified();
}

RefPtr<IRangeSet> CRangeSetTable::ParseRangeSet(std::u16string_view text, const CellAddress& base,
                                                bool bracketForm) {
  ReferenceList list;
  if (text.empty() || text.back() == u']') {
    // Cuts off one reference at a time, up to and including its "]". One bad reference makes the
    // whole text fail before anything is registered. An empty text skips the loop and gives an
    // empty set.
    while (!text.empty()) {
      const size_t close = text.find(u']');
      if (!bracketForm || close == std::u16string_view::npos) return nullptr;
      CellReference r;
      if (!r.Parse(text.substr(0, close + 1))) return nullptr;
      list.push_back(r);
      text.remove_prefix(close + 1);
    }
  } else {
    CellReference r;
    if (!r.ParseA1([this](std::u16string_view name) { return cells_.Store().GetSheetIndex(name); },
                   text, base))
      return nullptr;
    list.push_back(r);
  }
  // Registration marks the document as modified, but parsing a text is no edit, so the earlier
  // state is put back.
  const bool wasModified = shared_.modified.load(std::memory_order_relaxed);
  const int32_t id = RegisterRangeSet(list);
  shared_.modified.store(wasModified, std::memory_order_relaxed);
  // The registration's reference becomes the caller's.
  return RefPtr<IRangeSet>(rangeSets_[static_cast<size_t>(id - 1)], false);
}

// --------------------------------------------------------------------- per-cell attribute sets

RefPtr<IRangeSet> CRangeSetTable::GetAttributes(const CellAddress& address) const {
  return GetRangeSet(GetAttributeSetId(address));
}

int32_t CRangeSetTable::GetAttributeSetId(const CellAddress& address) const {
  return cells_.ReadAttributeSetId(address);
}

void CRangeSetTable::SetAttributeSetId(const CellAddress& address, int32_t id) {
  // Writing 0 where nothing is stored would change nothing, so it ends before the cell write.
  if (id == 0 && GetAttributeSetId(address) == 0) return;  // no block made for nothing
  if (id < 0 || static_cast<uint32_t>(id) > kMaxRecordId)
    ThrowInternalError(u"Attribute set id out of range");
  cells_.WriteAttributeSetId(address, id);
}

// An interned set may be shared by many cells, so it is never changed in place: the cell gets
// another set built from a changed copy of the list.
void CRangeSetTable::AddAttribute(const CellAddress& address, const CellReference& reference) {
  const int32_t old = GetAttributeSetId(address);
  RefPtr<CRangeSetData> set = GetRangeSet(old);
  int32_t id = 0;
  if (set) {
    // A reference already covered by the set leaves the cell's id and the counts as they are.
    if (ReferenceCoveredBy(reference, set->References())) return;
    ReferenceList items = set->References();
    ReferenceListMergeAdd(reference, items);
    set.reset();
    id = RegisterRangeSet(items);
    ReleaseRangeSet(old);
  } else {
    id = RegisterRangeSet({reference});
  }
  if (static_cast<uint32_t>(id) > kMaxRecordId) {
    ReleaseRangeSet(id);
    ThrowInternalError(u"Too many attribute sets");
  }
  SetAttributeSetId(address, id);
}

void CRangeSetTable::RemoveAttribute(const CellAddress& address, const CellReference& reference) {
  const int32_t old = GetAttributeSetId(address);
  RefPtr<CRangeSetData> set = GetRangeSet(old);
  if (!set) return;
  ReferenceList rest = set->References();
  set.reset();
  ReferenceSubtract(reference, rest);
  // Registered before the old set is released: if the subtraction changed nothing, the same id
  // comes back, and one reference is added and one dropped without the set dying in between. An
  // emptied list becomes id 0.
  const int32_t id = rest.empty() ? 0 : RegisterRangeSet(rest);
  ReleaseRangeSet(old);
  SetAttributeSetId(address, id);
}

// ------------------------------------------------------------------------------------ reset

void CRangeSetTable::Reset() {
  for (CRangeSetData*& r : rangeSets_) {
    if (r != nullptr) {
      // Detached first, because the destructor of a set that still has its owner calls
      // DropRangeSetSlot, which would change the slots and the index during this walk. The sets go
      // whatever their counts are.
      r->Detach();
      r->Delete();
    }
  }
  rangeSets_.clear();
  rangeSetHoles_.Clear();
  rangeSetIndex_.clear();
  shared_.MarkModified();
}

// ------------------------------------------------------------------- a load from a storage

void CRangeSetTable::PlaceLoadedRangeSet(int32_t id, int32_t refCount, ReferenceList references) {
  ClaimLoadedId(rangeSets_, id, static_cast<int32_t>(kMaxRecordId));
  // Hashed before the list is moved into the set; afterwards it may be empty.
  const uint64_t hash = HashReferences(references);
  auto* set = new CRangeSetData(this, id, std::move(references));
  // A negative stored count is taken as 0.
  set->InitRefCount(std::max(refCount, 0));
  rangeSets_[id - 1] = set;
  rangeSetIndex_.emplace(hash, id);
}

void CRangeSetTable::FinishLoad() {
  // Sets may be placed in any order and leave gaps: with ids 1 and 4 loaded, ids 2 and 3 become
  // the holes for new sets.
  rangeSetHoles_.Rebuild(rangeSets_);
}

}  // namespace sheet::storage
