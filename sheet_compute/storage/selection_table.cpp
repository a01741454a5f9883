// CSetTables: the selection table.
#include "storage/cell_iterators.h"
#include "storage/memory_handler.h"
#include "storage/set_tables.h"

namespace sheet::storage {

// With 0 there is no set to share and no hole is reused, so the new selection is appended at the
// end.
int32_t CSetTables::CreateSelection() { return CreateSelectionEntry(0); }

int32_t CSetTables::CreateSelectionReuse(int32_t areaSetId) {
  return CreateSelectionEntry(areaSetId);
}

// Returns the id of a selection that already holds the area set, with one more reference, or else
// makes a new one. The caller hands over its area set reference: it is released when a selection
// is shared, and otherwise left for the new selection.
int32_t CSetTables::CreateSelectionEntry(int32_t areaSetId) {
  if (areaSetId != 0) {
    for (CSelectionData* s : selections_) {
      if (s != nullptr && s->AreaSetId() == areaSetId) {
        s->AddRef();
        // The selection already holds the area set: the caller's reference is not needed.
        memory_.AreaSets().ReleaseAreaSet(areaSetId);
        memory_.SetModified(true);
        return s->GetId();
      }
    }
  }
  const bool reuseHole = areaSetId != 0 && !selectionHoles_.empty();
  // Ids start at 1 while holes and slots are counted from 0: hole 2 gives id 3, stored in slot 2.
  const int32_t id =
      reuseHole ? *selectionHoles_.begin() + 1 : static_cast<int32_t>(selections_.size()) + 1;
  auto* selection = new CSelectionData(this, id, areaSetId);
  // This reference belongs to whoever asked for the selection; ReleaseSelection gives one back.
  selection->AddRef();
  if (reuseHole) {
    selectionHoles_.erase(selectionHoles_.begin());
    selections_[static_cast<size_t>(id - 1)] = selection;
  } else {
    selections_.push_back(selection);
  }
  memory_.SetModified(true);
  return id;
}

RefPtr<ISelectionData> CSetTables::GetSelection(int32_t id) const { return GetSelectionData(id); }

// Null for an id outside the table and also for a hole, so callers must test the result.
RefPtr<CSelectionData> CSetTables::GetSelectionData(int32_t id) const {
  if (id <= 0 || static_cast<size_t>(id) > selections_.size()) return nullptr;
  return RefPtr<CSelectionData>(selections_[static_cast<size_t>(id - 1)]);
}

RangeList CSetTables::GetSelectionRanges(int32_t id) const {
  RefPtr<CSelectionData> selection = GetSelectionData(id);
  return selection ? selection->GetRanges() : RangeList{};
}

RefPtr<ISelectionDataIterator> CSetTables::CreateSelectionIterator() const {
  return base::MakeRef<CSelectionDataIterator>(*this);
}

void CSetTables::ReleaseSelection(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > selections_.size()) return;
  CSelectionData* selection = selections_[static_cast<size_t>(id - 1)];
  if (selection == nullptr) return;
  // Marked modified on each release of a live selection, even if other references keep it.
  memory_.SetModified(true);
  selection->Release();
}

// Empties the slot without shrinking the vector, because an id is a position and later selections
// must keep theirs.
void CSetTables::DropSelectionSlot(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > selections_.size()) return;
  selections_[static_cast<size_t>(id - 1)] = nullptr;
  selectionHoles_.insert(id - 1);
  memory_.SetModified(true);
}

}  // namespace sheet::storage
