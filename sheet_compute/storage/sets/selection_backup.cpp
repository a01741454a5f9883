// CSelectionBackup: saved selection ranges as referenced area sets.
#include "storage/sets/selection_backup.h"

#include "storage/areas/area_set_table.h"

namespace sheet::storage {

// Walks the ids from 1 to the selection count and skips those without a selection.
CSelectionBackup::CSelectionBackup(CDocumentHolders& holders, CSelectionTable& selections)
    : holders_(&holders), selections_(&selections) {
  holders.Register(this);
  const int32_t count = selections.GetSelectionCount();
  for (int32_t id = 1; id <= count; ++id) {
    RefPtr<CSelectionData> selection = selections.GetSelectionData(id);
    if (!selection) continue;
    const int32_t areaSetId = selection->AreaSetId();
    // The selection's own interned set holds exactly its ranges: one more holder keeps them.
    if (RefPtr<CAreaSetData> set = selections.AreaSets().GetAreaSet(areaSetId)) {
      set->AddRef();
      saved_.emplace(id, areaSetId);
    } else {
      saved_.emplace(id, 0);
    }
  }
}

CSelectionBackup::~CSelectionBackup() {
  // Once detached, the references are already given back, so neither the holders nor the selection
  // table is touched.
  if (cut_.load(std::memory_order_acquire)) return;
  holders_->Unregister(this);
  ReleaseSaved();
}

void CSelectionBackup::ReleaseSaved() {
  for (const auto& [id, areaSetId] : saved_) selections_->AreaSets().ReleaseAreaSet(areaSetId);
  // Cleared so that no reference can be given back twice.
  saved_.clear();
}

void CSelectionBackup::DetachFromDocument() {
  ReleaseSaved();
  // Set last, after the references are back; from here on Restore and the destructor return at
  // once.
  cut_.store(true, std::memory_order_release);
}

// Leaves the saved map as it is, so it can run again. Selections deleted since the backup are not
// created anew.
void CSelectionBackup::Restore() {
  if (IsDetached()) return;
  for (const auto& [id, areaSetId] : saved_) {
    if (RefPtr<CSelectionData> selection = selections_->GetSelectionData(id)) {
      selection->TakeAreaSet(areaSetId);
    }
  }
}

}  // namespace sheet::storage
