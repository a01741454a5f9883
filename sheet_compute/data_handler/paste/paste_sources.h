// The clipboard's data the data handler hands to the change manager.
//
// CBackupPaste wraps a store backup (storage/backups/data_backup.h) of this engine, as the undo backup
// does (changes/store_data_backup.h): the clipboard pastes it only into the memory handler it was
// made from (cells reach another engine through a selected-data view, view_data_backup.h). It
// must be released on the worker or under a consistency guard, because the pins it drops belong
// to the store's tables.
#pragma once

#include "data_handler/changes/backup_interfaces.h"
#include "storage/backups/data_backup.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::RefPtr;
using storage::CellRange;
using storage::RangeList;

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
