// CSelectionBackup: saved selection ranges as referenced area sets.
#include "storage/selection_backup.h"

#include "storage/memory_handler.h"

namespace sheet::storage {

// Records the area set of each existing selection by id, and holds a reference to each set found
// until ReleaseSaved gives it back.
CSelectionBackup::CSelectionBackup(CMemoryHandler& memory) : memory_(&memory) {
  memory.Holders().Register(this);
  CSetTables& sets = memory.Sets();
  const int32_t count = sets.GetSelectionCount();
  for (int32_t id = 1; id <= count; ++id) {
    RefPtr<CSelectionData> selection = sets.GetSelectionData(id);
    if (!selection) continue;
    const int32_t areaSetId = selection->AreaSetId();
    // The selection's own interned set holds exactly its ranges: one more holder keeps them.
    if (RefPtr<CAreaSetData> set = memory.AreaSets().GetAreaSet(areaSetId)) {
      set->AddRef();
      saved_.emplace(id, areaSetId);
    } else {
      // Still recorded, so that Restore hands 0 to this selection instead of skipping it.
      saved_.emplace(id, 0);
    }
  }
}

CSelectionBackup::~CSelectionBackup() {
  // After a detach the references are already released, so memory_ is not used again.
  if (cut_.load(std::memory_order_acquire)) return;
  memory_->Holders().Unregister(this);
  ReleaseSaved();
}

void CSelectionBackup::ReleaseSaved() {
  for (const auto& [id, areaSetId] : saved_) memory_->AreaSets().ReleaseAreaSet(areaSetId);
  saved_.clear();
}

void CSelectionBackup::DetachFromDocument() {
  ReleaseSaved();
  // Set last with release order: a thread that reads true with acquire also sees saved_ emptied.
  cut_.store(true, std::memory_order_release);
}

// Selections whose id no longer resolves are skipped, and ids not in saved_ are left as they are.
void CSelectionBackup::Restore() {
  if (IsDetached()) return;
  CSetTables& sets = memory_->Sets();
  for (const auto& [id, areaSetId] : saved_) {
    if (RefPtr<CSelectionData> selection = sets.GetSelectionData(id)) {
      selection->TakeAreaSet(areaSetId);
    }
  }
}

}  // namespace sheet::storage
