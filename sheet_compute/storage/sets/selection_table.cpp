// CSetTables: the selection table.
#include <cstdint>
#include <vector>

#include "storage/sets/set_tables.h"

namespace sheet::storage {
namespace {

// The selections present when the iterator was made.
class CSelectionDataIterator final : public base::CReferenceCountImpl<ISelectionDataIterator> {
 public:
  explicit CSelectionDataIterator(const CSetTables& sets);

  RefPtr<ISelectionData> GetSelection() const override;
  bool Next() override;
  bool IsDone() const override { return index_ >= ids_.size(); }

 private:
  const CSetTables* sets_;
  std::vector<int32_t> ids_;
  size_t index_ = 0;
};

CSelectionDataIterator::CSelectionDataIterator(const CSetTables& sets) : sets_(&sets) {
  const int32_t size = sets.GetSelectionCount();
  for (int32_t id = 1; id <= size; ++id)
    if (sets.GetSelectionData(id)) ids_.push_back(id);
}

RefPtr<ISelectionData> CSelectionDataIterator::GetSelection() const {
  return IsDone() ? nullptr : sets_->GetSelection(ids_[index_]);
}

bool CSelectionDataIterator::Next() {
  if (IsDone()) return false;
  ++index_;
  return true;
}

}  // namespace

int32_t CSetTables::CreateSelection() { return CreateSelectionEntry(0); }

int32_t CSetTables::CreateSelectionReuse(int32_t areaSetId) {
  return CreateSelectionEntry(areaSetId);
}

int32_t CSetTables::CreateSelectionEntry(int32_t areaSetId) {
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
  const bool reuseHole = areaSetId != 0 && !selectionHoles_.empty();
  const int32_t id =
      reuseHole ? *selectionHoles_.begin() + 1 : static_cast<int32_t>(selections_.size()) + 1;
  auto* selection = new CSelectionData(this, id, areaSetId);
  selection->AddRef();
  if (reuseHole) {
    selectionHoles_.erase(selectionHoles_.begin());
    selections_[static_cast<size_t>(id - 1)] = selection;
  } else {
    selections_.push_back(selection);
  }
  shared_.MarkModified();
  return id;
}

RefPtr<ISelectionData> CSetTables::GetSelection(int32_t id) const { return GetSelectionData(id); }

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
  shared_.MarkModified();
  selection->Release();
}

void CSetTables::DropSelectionSlot(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > selections_.size()) return;
  selections_[static_cast<size_t>(id - 1)] = nullptr;
  selectionHoles_.insert(id - 1);
  shared_.MarkModified();
}

}  // namespace sheet::storage
