// The undo backup of a range of this engine's store: a store backup (storage/backups/data_backup.h)
// that restores its cells into the memory handler it was made from. It must be released on the
// worker or under a consistency guard, because the pins it drops belong to the store's tables.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/cell_address.h"
#include "base/reference_count.h"
#include "data_handler/changes/backup_interfaces.h"
#include "storage/backups/data_backup.h"
#include "storage/references/cell_range.h"

namespace sheet::data_handler {

class CBackupRestore final : public base::CReferenceCountImpl<IDataBackup> {
 public:
  // `observer` hears of the formula cells a restore drops (the change manager); not owned.
  CBackupRestore(base::RefPtr<storage::CDataBackup> backup,
                 storage::IFormulaUnlinkObserver* observer)
      : backup_(std::move(backup)), observer_(observer) {}
  void Restore(storage::RangeList& ranges) override { backup_->Restore(ranges, observer_); }
  bool RebuildsCell(const base::CellAddress& cell) const override {
    return backup_->RebuildsCell(cell);
  }
  void KeepRowPropertiesOfSheets(int32_t first, int32_t count) override {
    backup_->KeepRowPropertiesOfSheets(first, count);
  }
  bool IsDetached() const override { return backup_->IsDetached(); }
  int64_t RowsPutBack(int32_t sheet) const override { return backup_->RowsPutBack(sheet); }
  std::optional<base::CellAddress> PlaceAfterRestore(const base::CellAddress& cell) const override {
    return backup_->PlaceAfterRestore(cell);
  }
  bool FollowSheets() override { return backup_->FollowSheets(); }
  std::vector<uint64_t> SheetKeysMadeOn() const override { return backup_->SheetKeysMadeOn(); }
  bool RestoreRefused() const override { return backup_->RestoreRefused(); }
  int32_t SheetNowOf(int32_t madeOn) const override { return backup_->SheetNowOf(madeOn); }
  void RefuseRestore() override { backup_->RefuseRestore(); }
  void NoteWhatDeletionLeft() override { backup_->NoteWhatDeletionLeft(); }
  std::vector<base::CellAddress> CellsWrittenSince() const override {
    return backup_->CellsWrittenSince();
  }

 private:
  base::RefPtr<storage::CDataBackup> backup_;
  storage::IFormulaUnlinkObserver* observer_;
};

}  // namespace sheet::data_handler
