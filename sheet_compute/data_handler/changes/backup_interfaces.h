// What the change manager needs of the store's backups and of a paste source.
//
// A data backup is a frozen copy of the cells of a range list; restoring writes that state back
// into the store it came from. The worker is handed a backup maker when it is wired, and hands it
// to the action whose request it is about to apply, so that the action's backups come from it. A
// selection backup keeps the range lists of every selection and gives them back. A paste source
// writes its cells with their top-left corner at a target. All three are counted, made by their
// owners outside the change manager, and used only on the worker (or the inline thread) while a
// long change holds the structure lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/cell_address.h"
#include "base/reference_count.h"
#include "storage/references/cell_range.h"
#include "storage/sets/selection_backup.h"

namespace sheet::storage {
class IMemoryHandler;
}

namespace sheet::data_handler {

class IFormulaHost;

class IDataBackup : public base::IReferenceCount {
 public:
  // Writes the backed-up state back and appends the restored ranges to `ranges`.
  virtual void Restore(storage::RangeList& ranges) = 0;
  // Whether Restore rebuilds the cell at this place (as it was when the backup was made).
  virtual bool RebuildsCell(const base::CellAddress& /*cell*/) const { return false; }
  // A backup of whole sheets about to be deleted (`count` from `first`), right after it is made:
  // Restore also gives the sheets brought back their row-property kinds and records.
  virtual void KeepRowPropertiesOfSheets(int32_t /*first*/, int32_t /*count*/) {}
  // Whether a load detached it from its document (Restore then changes nothing).
  virtual bool IsDetached() const { return false; }
  // Before Restore and the queries below: finds the sheets it restores on by their marks wherever
  // they stand now and names places there from then on; false, with nothing changed, when one of
  // them is gone.
  virtual bool FollowSheets() { return true; }
  // The mark keys of the document's sheets when it was made, by their numbers then (those its
  // formula texts name); none when not known.
  virtual std::vector<uint64_t> SheetKeysMadeOn() const { return {}; }
  // Whether its last restore was refused (FollowSheets found a sheet gone, or RefuseRestore was
  // called), until FollowSheets succeeds.
  virtual bool RestoreRefused() const { return false; }
  virtual void RefuseRestore() {}
  // After FollowSheets: where the sheet that stood at `madeOn` when it was made stands now.
  virtual int32_t SheetNowOf(int32_t madeOn) const { return madeOn; }
  // A deletion's backup: the rows Restore puts back on the sheet, by which it moves the rows
  // below the ones it rebuilds; -1 when it changes nothing there.
  virtual int64_t RowsPutBack(int32_t /*sheet*/) const { return -1; }
  // Where Restore moves the record that stands at `cell` now (the same place when it stays);
  // none when Restore rebuilds that place.
  virtual std::optional<base::CellAddress> PlaceAfterRestore(const base::CellAddress& cell) const {
    if (RebuildsCell(cell)) return std::nullopt;
    return cell;
  }
  // A deletion's backup: called right after each application of the deletion, so that
  // CellsWrittenSince can tell what was written since.
  virtual void NoteWhatDeletionLeft() {}
  // A deletion's backup, before Restore: the cells of the rows it rebuilds that were written
  // (or cleared) since the deletion, by their places now; none where that is not known.
  virtual std::vector<base::CellAddress> CellsWrittenSince() const { return {}; }
};

// Makes the data backups of the store the worker applies requests to (worker only).
class IDataBackupMaker {
 public:
  // A backup of the ranges' cells; `deletion`: kept for the undo of their deletion.
  virtual base::RefPtr<IDataBackup> CreateDataBackup(const storage::RangeList& ranges,
                                                     bool deletion) = 0;

 protected:
  ~IDataBackupMaker() = default;
};

// The store's selection backup (storage/sets/selection_backup.h): gives every backed-up selection
// its saved ranges again.
using storage::ISelectionBackup;

class IPasteSource : public base::IReferenceCount {
 public:
  // Writes the source's cells into `memory` with their top-left corner at `target`; formulas go
  // through `host`. Appends the written ranges to `ranges`.
  virtual void Paste(storage::RangeList& ranges, const base::CellAddress& target,
                     storage::IMemoryHandler& memory, IFormulaHost& host) = 0;
  // The ranges a paste at `target` would write (empty when not known ahead): the change
  // manager backs them up first, so that a paste that fails part way is undone.
  virtual storage::RangeList TargetRanges(const base::CellAddress& /*target*/) { return {}; }
  // Whether a load of its source detached it (Paste then writes nothing).
  virtual bool IsDetached() const { return false; }
};

}  // namespace sheet::data_handler
