// CSelectionTable: the selection table.
#include "storage/sets/selection_table.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "storage/sets/loaded_ids.h"

namespace sheet::storage {
namespace {

// Hands out 1-based ids for selections, whose objects sit at index id - 1 of a table of raw
// pointers. Creating one gives the caller a reference; when the last goes, the object's destructor
// calls DropSelectionSlot, which empties the entry and records the hole. A load bypasses this:
// selections are placed at given ids, and FinishLoad then works out the holes.
constexpr int32_t kMaxLoadedSelectionId = 1 << 24;

// The selections present when the iterator was made.
class CSelectionDataIterator final : public base::CReferenceCountImpl<ISelectionDataIterator> {
 public:
  explicit CSelectionDataIterator(const CSelectionTable& selections);

  RefPtr<ISelectionData> GetSelection() const override;
  bool Next() override;
  bool IsDone() const override { return index_ >= ids_.size(); }

 private:
  const CSelectionTable* selections_;
  std::vector<int32_t> ids_;
  size_t index_ = 0;
};

CSelectionDataIterator::CSelectionDataIterator(const CSelectionTable& selections)
    : selections_(&selections) {
  // Ids are collected up front, so selections made later are not visited, and one released
  // meanwhile makes GetSelection return null.
  const int32_t size = selections.GetSelectionCount();
  for (int32_t id = 1; id <= size; ++id)
    if (selections.GetSelectionData(id)) ids_.push_back(id);
}

RefPtr<ISelectionData> CSelectionDataIterator::GetSelection() const {
  return IsDone() ? nullptr : selections_->GetSelection(ids_[index_]);
}

bool CSelectionDataIterator::Next() {
  if (IsDone()) return false;
  ++index_;
  return true;
}

}  // namespace

int32_t CSelectionTable::CreateSelection() { return CreateSelectionEntry(0); }

int32_t CSelectionTable::CreateSelectionReuse(int32_t areaSetId) {
  return CreateSelectionEntry(areaSetId);
}

int32_t CSelectionTable::CreateSelectionEntry(int32_t areaSetId) {
  if (areaSetId != 0) {
    for (CSelectionData* s : selections_) {
      if (s != nullptr && s->AreaSetId() == areaSetId) {
        s->AddRef();
        // The selection already holds the area set: the caller's reference is not needed.
        areaSets_.ReleaseAreaSet(areaSetId);
        shared_.MarkModified();
        return s->GetId();
      }
    }
  }
  const bool reuseHole = areaSetId != 0 && !selectionHoles_.Empty();
  // Holes are 0-based indexes: a smallest hole of 1 gives id 2. With three entries and no hole to
  // reuse, the id is 4.
  const int32_t id =
      reuseHole ? selectionHoles_.Smallest() + 1 : static_cast<int32_t>(selections_.size()) + 1;
  auto* selection = new CSelectionData(this, id, areaSetId);
  // This reference belongs to whoever receives the id; the table's own pointer counts for none.
  selection->AddRef();
  if (reuseHole) {
    selectionHoles_.TakeSmallest();
    selections_[static_cast<size_t>(id - 1)] = selection;
  } else {
    selections_.push_back(selection);
  }
  shared_.MarkModified();
  return id;
}

RefPtr<ISelectionData> CSelectionTable::GetSelection(int32_t id) const {
  return GetSelectionData(id);
}

RefPtr<CSelectionData> CSelectionTable::GetSelectionData(int32_t id) const {
  if (id <= 0 || static_cast<size_t>(id) > selections_.size()) return nullptr;
  return RefPtr<CSelectionData>(selections_[static_cast<size_t>(id - 1)]);
}

RangeList CSelectionTable::GetSelectionRanges(int32_t id) const {
  RefPtr<CSelectionData> selection = GetSelectionData(id);
  return selection ? selection->GetRanges() : RangeList{};
}

RefPtr<ISelectionDataIterator> CSelectionTable::CreateSelectionIterator() const {
  return base::MakeRef<CSelectionDataIterator>(*this);
}

void CSelectionTable::ReleaseSelection(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > selections_.size()) return;
  CSelectionData* selection = selections_[static_cast<size_t>(id - 1)];
  if (selection == nullptr) return;
  shared_.MarkModified();
  // This may run the destructor, which empties the slot, so `selection` must not be used
  // afterwards.
  selection->Release();
}

void CSelectionTable::DropSelectionSlot(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > selections_.size()) return;
  CSelectionData*& slot = selections_[static_cast<size_t>(id - 1)];
  // An already empty slot adds nothing, which keeps an index from being recorded twice.
  if (slot != nullptr) selectionHoles_.Add(id - 1);
  slot = nullptr;
  shared_.MarkModified();
}

void CSelectionTable::Reset() {
  for (CSelectionData*& s : selections_) {
    if (s != nullptr) {
      // Detaching first makes the destructor return at once instead of calling DropSelectionSlot
      // on the table being walked.
      s->Detach();
      s->Delete();
    }
  }
  selections_.clear();
  selectionHoles_.Clear();
  shared_.MarkModified();
}

// ------------------------------------------------------------------- a load from a storage

void CSelectionTable::PlaceLoadedSelection(int32_t id, int32_t refCount, int32_t areaSetId,
                                           int32_t flags) {
  // The id is checked before the selection is allocated, so a refused id leaves no object behind.
  ClaimLoadedId(selections_, id, kMaxLoadedSelectionId);
  auto* selection = new CSelectionData(this, id, areaSetId);
  // The stored count already stands for the holders, so no reference is added here; a negative one
  // becomes 0.
  selection->InitRefCount(std::max(refCount, 0));
  selection->SetFlags(flags);
  selections_[id - 1] = selection;
}

void CSelectionTable::FinishLoad() {
  // Placed ids may leave gaps: with ids 1 and 4 loaded, indexes 1 and 2 become holes.
  selectionHoles_.Rebuild(selections_);
}

}  // namespace sheet::storage
