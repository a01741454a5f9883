// The undo backups and the clipboard's data the data handler hands to the change manager.
//
// CBackupRestore and CBackupPaste wrap a store backup (storage/data_backup.h) of this engine: the
// undo of an edit restores it, the clipboard pastes it, both only into the memory handler it was
// made from (cells reach another engine through a selected-data view, view_data_backup.h). They
// must be released on the worker or under a consistency guard, because the pins they drop belong
// to the store's tables.
#pragma once

#include "data_handler/changes/backup_interfaces.h"
#include "storage/data_backup.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::RefPtr;
using storage::CellRange;
using storage::RangeList;

class CBackupRestore final : public base::CReferenceCountImpl<IDataBackup> {
 public:
  // `observer` hears of the formula cells a restore drops (the change manager); not owned.
  CBackupRestore(RefPtr<storage::CDataBackup> backup, storage::IFormulaUnlinkObserver* observer)
      : backup_(std::move(backup)), observer_(observer) {}
  void Restore(RangeList& ranges) override { backup_->Restore(ranges, observer_); }
  bool RebuildsCell(const CellAddress& cell) const override { return backup_->RebuildsCell(cell); }
  bool IsDetached() const override { return backup_->IsDetached(); }

 private:
  RefPtr<storage::CDataBackup> backup_;
  storage::IFormulaUnlinkObserver* observer_;
};

class CBackupPaste final : public base::CReferenceCountImpl<IPasteSource> {
 public:
  explicit CBackupPaste(RefPtr<storage::CDataBackup> backup) : backup_(std::move(backup)) {}
  // Throws XOVM into a memory handler other than the backup's own.
  void Paste(RangeList& ranges, const CellAddress& target, storage::IMemoryHandler& memory,
             IFormulaHost& host) override;
  RangeList TargetRanges(const CellAddress& target) override;
  bool IsDetached() const override { return backup_->IsDetached(); }

 private:
  RefPtr<storage::CDataBackup> backup_;
};

}  // namespace sheet::data_handler
