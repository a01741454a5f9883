// The paste sources and backups the data handler hands to the change manager.
//
// CBackupRestore and CBackupPaste wrap a store backup (storage/data_backup.h) of this engine: the
// undo of an edit restores it, the clipboard pastes it, both only into the memory handler it was
// made from (another engine gets a CCopiedCells instead). They must be released on the worker or
// under a consistency guard, because the pins they drop belong to the store's tables.
//
// CCopiedCells is a self-contained copy of the cells of a range list (records, texts, stored
// formula texts, the named attributes over them), made under the source engine's guard and pasted
// into any engine without touching the source again: no id of the source engine is carried, texts
// are interned in the target and formulas compiled there. Any thread may hold and release it.
//
// IPasteDataObject is what PasteDataObject takes: a paste source and the range it came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data_handler/changes/backup_interfaces.h"
#include "storage/cell_record.h"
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

 private:
  RefPtr<storage::CDataBackup> backup_;
};

class CCopiedCells final : public base::CReferenceCountImpl<IPasteSource> {
 public:
  // Copies the cells of the ranges (each resolved against its sheet's extent). The caller holds
  // the source's writer off (a consistency guard, or the worker itself).
  static RefPtr<CCopiedCells> Copy(storage::CMemoryHandler& source, const RangeList& ranges);

  void Paste(RangeList& ranges, const CellAddress& target, storage::IMemoryHandler& memory,
             IFormulaHost& host) override;
  RangeList TargetRanges(const CellAddress& target) override;
  const RangeList& Ranges() const { return ranges_; }

 private:
  struct Cell {
    int32_t range = 0;  // index into ranges_
    int32_t column = 0;
    int32_t row = 0;
    storage::CellRecord record;
    std::u16string text;     // a text cell's text
    std::u16string formula;  // the stored text of the cell's formula, empty without one
  };
  RangeList ranges_;
  std::vector<Cell> cells_;
  // The named attributes over the ranges, cut to them (self-contained copies).
  std::vector<RefPtr<storage::IAttribute>> attributes_;
};

class IPasteDataObject : public base::IReferenceCount {
 public:
  // The data to paste; null when there is none.
  virtual RefPtr<IPasteSource> GetDataBackup(int32_t flags) = 0;
  // The range the data came from.
  virtual CellRange GetSourceRange(int32_t flags) = 0;
};

// Cells copied from one engine for a paste into another (CDataHandler::CreateCopiedCells).
class CCopiedCellsObject final : public base::CReferenceCountImpl<IPasteDataObject> {
 public:
  CCopiedCellsObject(RefPtr<CCopiedCells> cells, const CellRange& range)
      : cells_(std::move(cells)), range_(range) {}
  RefPtr<IPasteSource> GetDataBackup(int32_t) override { return cells_; }
  CellRange GetSourceRange(int32_t) override { return range_; }

 private:
  RefPtr<CCopiedCells> cells_;
  CellRange range_;
};

}  // namespace sheet::data_handler
