// The undoable actions: one class per kind of change the data handler offers (EActionType).
//
// The data handler builds an action from the arguments of a write given an action holder; the
// constructor changes nothing. Do queues the change through the apply function of its kind with
// the action attached. Just before the worker
// applies that request it calls Backup, which records, once, the state the change overwrites
// (an action done, undone and done again keeps the state of its first application); the worker
// then reports whether the request was applied. Undo queues the inverse change without an
// action (neither backed up nor journaled by its request).
//
// The journal follows what the host did, so that its replay gives the host's document: the first
// Do writes the action's record. An undo whose change is a plain write of known operands (set
// value, sheet name, sheet insertion or move, flag) writes the record of that write, and a later
// Do the action's record again. The undo of any other action restores a backup, which no record
// holds: it writes an undo record, and a later Do a redo record, naming the action's record
// (journal::UndoRedoRecord); replay undoes and does again the action it built from that record.
//
// Threads: Do and Undo on any caller thread; Backup and RequestApplied on the worker. The
// old-state fields are written by Backup and read by Undo only after the request has been
// applied (see ISpreadsheetAction::Undo). The backups an action holds point into the store and
// are released while the worker is held off; the caller releases its actions before the data
// handler.
//
// An action belongs to the document that was loaded when it was built: once a load replaced it
// (CDataHandler::Load), its backups are detached and Do and Undo answer NoTarget and queue
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data_handler/changes/backup_interfaces.h"
#include "data_handler/changes/deleted_rows.h"
#include "data_handler/changes/engine_parts.h"
#include "data_handler/changes/followed_sheets.h"
#include "data_handler/changes/internal_action.h"
#include "data_handler/undo/journal_records.h"
#include "formula/formula_value.h"
#include "storage/interfaces/attribute_value.h"
#include "storage/interfaces/set_interfaces.h"
#include "storage/references/cell_range.h"

namespace sheet::data_handler {

class CChangeManager;
using base::CellAddress;
using base::EErrorValue;
using base::RefPtr;
using storage::CellRange;
using storage::RangeList;

// What every action shares: its data handler, the caller's flags, whether its change is queued,
// applied or undone, and the store backups it holds.
class CSpreadsheetAction : public base::CReferenceCountImpl<IInternalSpreadsheetAction> {
 public:
  ~CSpreadsheetAction() override;

  EErrorValue Do() final;
  EErrorValue Undo() final;
  void GetName(std::u16string& name) final;
  void Backup(IDataBackupMaker& backups) final;
  void RequestApplied(bool succeeded) final;
  // The action's journal record, as its first Do writes it.
  virtual journal::JournalRecord JournalRecord() const = 0;
  // Keeps Do and Undo from writing journal records (an action that a replay builds).
  void LeaveOutOfJournal() { journaled_ = false; }
  CFollowedSheets* FollowedSheets() final { return followed_.get(); }

 protected:
  CSpreadsheetAction(IEngineParts& handler, int32_t flags);

  // Its requests follow these sheets (the numbers its operands name) wherever other sheets'
  // insertions, deletions and moves put them, and are refused while one is gone (constructors).
  void FollowSheets(const std::vector<int32_t>& sheets);
  void FollowSheetsOf(const RangeList& ranges, int32_t selectionId);
  // Whether the requests its undo queues follow its sheets that way; false where the undo
  // restores backups, which follow their sheets themselves.
  virtual bool UndoFollowsSheets() const { return true; }
  // The sheets the requests of an undo about to be queued follow (null: as named).
  virtual RefPtr<CFollowedSheets> FollowedByUndo() const {
    return followed_ && UndoFollowsSheets() ? followed_->ForUndo() : nullptr;
  }
  // The ranges its last undo's requests named, where that undo found their sheets.
  RangeList UndoneRanges(const RangeList& ranges) const;

  // Whether the undo is a plain write of known operands, journaled as InverseRecord().
  virtual bool UndoneByPlainWrite() const { return false; }
  // The record of the write the undo just queued (only when UndoneByPlainWrite); none when it
  // queued nothing.
  virtual std::optional<journal::JournalRecord> InverseRecord() const { return std::nullopt; }
  // Read once the undo's change has been applied, with the store's writer held off: the records
  // that give what the undo left (undo_description.h), journaled when the journal may no longer
  // hold the action's own record; none where they cannot (the undo is then journaled as an undo
  // record of an action not held, which replay refuses). `sheetsBefore`: the sheet count just
  // before the undo was queued.
  virtual std::optional<std::vector<journal::JournalRecord>> UndoDescription(
      int32_t /*sheetsBefore*/) {
    return std::nullopt;
  }

  // Whether replay can make the change again from the action's record (a paste's record carries
  // no source). When not, every Do is journaled by what it wrote (DoDescription) after its
  // record, and every undo by what it left (UndoDescription).
  virtual bool ReplayedFromItsRecord() const { return true; }
  // Read once the Do's change has been applied, with the store's writer held off: the records
  // that give what it wrote; none where they cannot. `sheetsBefore`: the sheet count just
  // before the Do was queued.
  virtual std::optional<std::vector<journal::JournalRecord>> DoDescription(
      int32_t /*sheetsBefore*/) {
    return std::nullopt;
  }
  // Queues the change with this action attached.
  virtual EErrorValue QueueDo() = 0;
  // Records the old state; called once, on the worker, before the first application.
  virtual void TakeBackup() = 0;
  // Called on the worker before every application, after TakeBackup on the first.
  virtual void RenewBackup() {}
  // While RenewBackup runs: whether TakeBackup has just run for this application.
  bool FirstApplication() const { return backupOfThisApplication_; }
  // Queues the inverse change (the old state has been recorded).
  virtual EErrorValue QueueUndo() = 0;
  // Forgets what TakeBackup recorded (its application failed).
  virtual void DropBackup() {}
  // Whether the worker refused the last undo, which changed nothing: the change stays applied
  // (read under the action's mutex). By default: whether a restore of its data backups was, or
  // its requests were (a sheet they follow gone).
  virtual bool UndoRefused() const;

  // Whether a load replaced the document this action was built for.
  bool DocumentReplaced() const;
  // The action's own reference for a request.
  ActionRef Self() { return ActionRef(this); }
  CChangeManager& Manager() const { return *manager_; }
  // The ranges a request with these operands works on when it is applied now (worker only; its
  // sheets where the request found them).
  RangeList RangesNow(const RangeList& ranges, int32_t selectionId) const;
  // A data backup of the ranges from the worker's backup maker (null for none, so that its restore
  // changes nothing); only while Backup runs.
  RefPtr<IDataBackup> BackUpData(const RangeList& ranges, bool deletion) const;
  // What an undo that restored the data backup of `ranges` left: the sheets added since it
  // began, then each sheet of the ranges whole, wherever the backup finds it now.
  std::optional<std::vector<journal::JournalRecord>> RestoredSheetsDescription(
      const RangeList& ranges, int32_t sheetsBefore) const;

  IEngineParts* handler_;
  int32_t flags_;
  // Store backups, released while the worker is held off (destructor).
  RefPtr<IDataBackup> dataBackup_;
  RefPtr<IDataBackup> targetBackup_;  // a move's target area
  RefPtr<ISelectionBackup> selectionBackup_;
  RefPtr<IPasteSource> pasteSource_;
  // The sheets its requests follow (null: as named), and the copy its last undo's requests
  // carried.
  RefPtr<CFollowedSheets> followed_;
  RefPtr<CFollowedSheets> undoFollowed_;

 private:
  // Journals a Do or an Undo that queued its change (see the top of this file); `sheetsBefore`:
  // the sheet count before an undo that is journaled by what it left.
  void JournalDo(std::optional<int32_t> sheetsBefore);
  void JournalUndo(std::optional<int32_t> sheetsBefore);
  // Whether an undo is journaled by what it left (UndoDescription).
  bool UndoJournaledAsDescribed() const;
  // Whether a Do or an Undo now is journaled by the worker in its turn (QueueJournalWrite), and
  // the two that are.
  bool JournalWaitsForWorker() const;
  // QueueDo, counted among the queued requests (not when it throws).
  EErrorValue QueueDoCounted();
  // QueueUndo with its requests following the action's sheets; a failure leaves it done.
  EErrorValue QueueUndoFollowing();
  EErrorValue DoJournaledInTurn();
  EErrorValue UndoJournaledInTurn();
  // Queues `write` to run on the worker once the requests queued before it have been applied;
  // counted among the action's queued requests until it has run.
  void QueueJournalWrite(std::function<void(CSpreadsheetAction&)> write);
  // What `describe` gives once the queued changes have been applied; none under the caller's
  // own guard (they are held back) or where a cell cannot be read.
  std::optional<std::vector<journal::JournalRecord>> DescribedOnceApplied(
      const std::function<std::optional<std::vector<journal::JournalRecord>>()>& describe);
  // Whether the undo just queued was refused, once applied (false under the caller's own guard).
  bool RefusedOnceApplied();
  // Whether this thread holds a guard of its own, so that a change it queued is held back.
  bool HeldBackByCallersGuard() const;
  // The record of a redo or undo whose requests followed `followed` (null: none), its sheets
  // where they found them, once they were applied; none when they were refused.
  std::optional<journal::JournalRecord> AsApplied(journal::JournalRecord record,
                                                  const CFollowedSheets* followed) const;

  CChangeManager* manager_;         // the handler's, not counted (see ~CSpreadsheetAction)
  uint64_t generation_;             // the document's load generation when built
  std::mutex mutex_;                // the state below
  std::atomic<int32_t> queued_{0};  // Do requests not yet applied
  bool backedUp_ = false;
  bool backupOfThisApplication_ = false;
  bool applied_ = false;
  bool journaled_ = true;
  // The place of the action's record in the journal's order once the first Do wrote it (-1
  // when dropped: no backing storage then).
  std::optional<int64_t> journalPlace_;
  // The worker's backup maker while Backup runs (BackUpData), else null.
  IDataBackupMaker* backups_ = nullptr;
};

// ---------------------------------------------------------------------------- cell values

// The set-value actions: the old value of the target cell is a FormulaValue taken with formulas
// (a formula cell of a number kind reads as its formula's display text).
class CSetValueAction : public CSpreadsheetAction {
 protected:
  CSetValueAction(IEngineParts& handler, int32_t flags, const CellAddress& target)
      : CSpreadsheetAction(handler, flags), target_(target) {
    FollowSheets({target.sheet});
  }
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  void DropBackup() override { oldValue_ = formula::FormulaValue(); }
  bool UndoneByPlainWrite() const override { return true; }
  std::optional<journal::JournalRecord> InverseRecord() const override;

  CellAddress target_;
  formula::FormulaValue oldValue_;  // Empty until backed up
};

class CSetDoubleAction final : public CSetValueAction {
 public:
  CSetDoubleAction(IEngineParts& handler, int32_t flags, const CellAddress& target, double value,
                   uint32_t kind);
  EActionType GetType() const override { return EActionType::SetDouble; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  double value_;
  uint32_t kind_;
};

class CSetIntegerAction final : public CSetValueAction {
 public:
  CSetIntegerAction(IEngineParts& handler, int32_t flags, const CellAddress& target, int64_t value);
  EActionType GetType() const override { return EActionType::SetInteger; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  int64_t value_;
};

class CSetStringAction final : public CSetValueAction {
 public:
  CSetStringAction(IEngineParts& handler, int32_t flags, const CellAddress& target,
                   std::u16string text);
  EActionType GetType() const override { return EActionType::SetString; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  std::u16string text_;
};

// Its old value is the display text of the cell's formula; a cell without one keeps its value as
// a set-value action does (Empty for an empty cell, whose undo writes an empty text).
class CSetFormulaAction final : public CSetValueAction {
 public:
  CSetFormulaAction(IEngineParts& handler, int32_t flags, const CellAddress& target,
                    std::u16string text);
  EActionType GetType() const override { return EActionType::SetFormula; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  void TakeBackup() override;
  std::u16string text_;
};

// ---------------------------------------------------------------------------- sheets and flags

class CSetSheetNameAction final : public CSpreadsheetAction {
 public:
  CSetSheetNameAction(IEngineParts& handler, int32_t flags, int32_t sheet, std::u16string name);
  EActionType GetType() const override { return EActionType::SetSheetName; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  bool UndoneByPlainWrite() const override { return true; }
  std::optional<journal::JournalRecord> InverseRecord() const override;
  int32_t sheet_;
  std::u16string name_;
  std::u16string oldName_;
};

class CInsertSheetsAction final : public CSpreadsheetAction {
 public:
  CInsertSheetsAction(IEngineParts& handler, int32_t flags, int32_t first, int32_t count);
  EActionType GetType() const override { return EActionType::InsertSheets; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  void TakeBackup() override {}
  EErrorValue QueueUndo() override;
  bool UndoneByPlainWrite() const override { return true; }
  std::optional<journal::JournalRecord> InverseRecord() const override;
  void SheetsInserted(std::vector<uint64_t> keys) override;
  // Its undo deletes the sheets its last application inserted, wherever they stand.
  RefPtr<CFollowedSheets> FollowedByUndo() const override;
  int32_t first_;
  int32_t count_;
  std::vector<uint64_t> insertedKeys_;  // worker; read once the application is over
};

// Keeps the deleted sheets' cells and names; its undo inserts the sheets again, refilled, and
// gives the formulas on the other sheets that read them their texts back.
class CDeleteSheetsAction final : public CSpreadsheetAction {
 public:
  CDeleteSheetsAction(IEngineParts& handler, int32_t flags, int32_t first, int32_t count);
  EActionType GetType() const override { return EActionType::DeleteSheets; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  void DropBackup() override;
  void FormulasRewritten(RewrittenFormulas formulas) override { rewritten_ = std::move(formulas); }
  std::optional<std::vector<journal::JournalRecord>> UndoDescription(int32_t sheetsBefore) override;
  // Its undo inserts the sheets again at their place.
  bool UndoFollowsSheets() const override { return false; }
  int32_t first_;
  int32_t count_;
  std::vector<std::u16string> names_;  // of the sheets the deletion removes
  // The formulas on the other sheets its latest application rewrote.
  RewrittenFormulas rewritten_;
};

class CMoveSheetsAction final : public CSpreadsheetAction {
 public:
  CMoveSheetsAction(IEngineParts& handler, int32_t flags, int32_t first, int32_t count,
                    int32_t target);
  EActionType GetType() const override { return EActionType::MoveSheets; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  bool UndoneByPlainWrite() const override { return true; }
  std::optional<journal::JournalRecord> InverseRecord() const override;
  // Its undo moves the sheets it moved back, from where they stand.
  RefPtr<CFollowedSheets> FollowedByUndo() const override;
  int32_t first_;
  int32_t count_;
  int32_t target_;
  // The run as the move clips it to the sheets there are (count 0: nothing moves).
  int32_t movedCount_ = 0;
  int32_t movedTarget_ = 0;
};

class CSetFlagAction final : public CSpreadsheetAction {
 public:
  CSetFlagAction(IEngineParts& handler, int32_t mask, bool value);
  EActionType GetType() const override { return EActionType::SetFlag; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  bool UndoneByPlainWrite() const override { return true; }
  std::optional<journal::JournalRecord> InverseRecord() const override;
  int32_t mask_;
  bool value_;
  bool oldValue_ = false;
};

// ---------------------------------------------------------------------------- cells

// Inserting and deleting cells (shift mode 1: down or up, 0: right or left). The undo of an
// insertion deletes the inserted cells and gives its sheets their named attributes back; that
// of a deletion restores the data backup taken in deletion mode. Both then give every selection
// its ranges from before the change.
class CInsertCellsAction : public CSpreadsheetAction {
 public:
  CInsertCellsAction(IEngineParts& handler, int32_t flags, int32_t shiftMode, RangeList ranges,
                     int32_t selectionId);
  EActionType GetType() const override { return EActionType::InsertCells; }
  journal::JournalRecord JournalRecord() const override;

 protected:
  // A deletion's ranges are resolved by the caller (no open row counts); `deletedRows` says
  // whether they were whole columns.
  CInsertCellsAction(IEngineParts& handler, int32_t flags, int32_t shiftMode, RangeList ranges,
                     int32_t selectionId, bool deletion, EDeletedRows deletedRows);
  EErrorValue QueueDo() override;
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  void DropBackup() override;
  void FormulasRewritten(RewrittenFormulas formulas) override { rewritten_ = std::move(formulas); }
  std::optional<std::vector<journal::JournalRecord>> UndoDescription(int32_t sheetsBefore) override;
  bool UndoFollowsSheets() const override { return !deletion_; }

  int32_t shiftMode_;
  RangeList ranges_;
  int32_t selectionId_;
  bool deletion_;
  EDeletedRows deletedRows_;
  // The ranges of the latest application, selection resolved (worker: Backup).
  RangeList appliedRanges_;
  // A deletion's: the formulas its latest application rewrote or moved; an insertion's: only
  // the sheets whose cells it moved.
  RewrittenFormulas rewritten_;
  // An insertion's sheets whole, and their named attributes before it: inserted rows grow the
  // areas they meet, which deleting the rows again does not undo.
  RangeList attributeSheets_;
  std::vector<RefPtr<storage::IAttribute>> sheetAttributes_;
};

class CDeleteCellsAction final : public CInsertCellsAction {
 public:
  // `resolved`: the ranges with their open row counts made explicit (IMemoryHandler::
  // ResolveRanges), read while the worker is held off. `wholeColumns`: they were whole columns
  // (open row counts from row 0, shifting left), which they stay when applied.
  CDeleteCellsAction(IEngineParts& handler, int32_t flags, int32_t shiftMode, RangeList resolved,
                     int32_t selectionId, bool wholeColumns = false);
  EActionType GetType() const override { return EActionType::DeleteCells; }

 private:
  EErrorValue QueueDo() override;
  void RenewBackup() override;
  void FormulasRewritten(RewrittenFormulas formulas) override;
};

// Keeps backups of the source and of the target area; its undo restores both and the
// selections. (A move the worker cannot apply leaves nothing to undo.)
class CMoveCellsAction final : public CSpreadsheetAction {
 public:
  CMoveCellsAction(IEngineParts& handler, int32_t flags, int32_t shiftMode, RangeList ranges,
                   int32_t selectionId, const CellAddress& target);
  EActionType GetType() const override { return EActionType::MoveCells; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  void DropBackup() override;
  bool UndoFollowsSheets() const override { return false; }
  int32_t shiftMode_;
  RangeList ranges_;
  int32_t selectionId_;
  CellAddress target_;
};

// Clearing cells; its undo restores the data backup (none when memory ran out while it was
// made: the undo then changes nothing).
class CClearCellsAction : public CSpreadsheetAction {
 public:
  CClearCellsAction(IEngineParts& handler, int32_t flags, RangeList ranges, int32_t selectionId);
  EActionType GetType() const override { return EActionType::ClearCells; }
  journal::JournalRecord JournalRecord() const override;

 protected:
  struct SnapShot {};
  CClearCellsAction(IEngineParts& handler, int32_t flags, const CellRange& range, SnapShot);
  EErrorValue QueueDo() override;
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  void DropBackup() override;
  std::optional<std::vector<journal::JournalRecord>> UndoDescription(int32_t sheetsBefore) override;
  bool UndoFollowsSheets() const override { return false; }

  RangeList ranges_;
  int32_t selectionId_;
  bool snapshot_ = false;
};

// A snapshot: its request changes nothing, its backup keeps the range's cells as they are when
// the worker reaches it, and its undo restores them.
class CTakeSnapShotAction final : public CClearCellsAction {
 public:
  CTakeSnapShotAction(IEngineParts& handler, int32_t flags, const CellRange& range);
  EActionType GetType() const override { return EActionType::TakeSnapShot; }

 private:
  EErrorValue QueueDo() override;
};

// A paste of `source` (the copied cells of `sourceRanges`) with their smallest corner at the
// target; its undo restores the target area.
class CPasteCellsAction final : public CSpreadsheetAction {
 public:
  CPasteCellsAction(IEngineParts& handler, int32_t flags, const CellAddress& target,
                    RangeList sourceRanges, RefPtr<IPasteSource> source);
  EActionType GetType() const override { return EActionType::PasteCells; }
  journal::JournalRecord JournalRecord() const override;
  // The source ranges moved so that their smallest corner lands on the target.
  static RangeList TargetRanges(const RangeList& sourceRanges, const CellAddress& target);

 private:
  EErrorValue QueueDo() override;
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  void DropBackup() override;
  bool ReplayedFromItsRecord() const override { return false; }
  std::optional<std::vector<journal::JournalRecord>> DoDescription(int32_t sheetsBefore) override;
  std::optional<std::vector<journal::JournalRecord>> UndoDescription(int32_t sheetsBefore) override;
  bool UndoFollowsSheets() const override { return false; }
  CellAddress target_;
  RangeList sourceRanges_;
};

// ---------------------------------------------------------------------------- named attributes

// Adding or removing a named attribute over ranges (none and no selection: a document
// attribute). The backup keeps the entries of that name over the ranges; the undo replaces
// whatever the name holds there by them.
class CAttributeAction : public CSpreadsheetAction {
 protected:
  CAttributeAction(IEngineParts& handler, int32_t flags, RangeList ranges, int32_t selectionId,
                   std::u16string name)
      : CSpreadsheetAction(handler, flags),
        ranges_(std::move(ranges)),
        selectionId_(selectionId),
        name_(std::move(name)) {}
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  void DropBackup() override { saved_.clear(); }
  std::optional<std::vector<journal::JournalRecord>> UndoDescription(int32_t sheetsBefore) override;

  RangeList ranges_;
  int32_t selectionId_;
  std::u16string name_;
  std::vector<RefPtr<storage::IAttribute>> saved_;
};

class CAddAttributeAction final : public CAttributeAction {
 public:
  CAddAttributeAction(IEngineParts& handler, int32_t flags, RangeList ranges, int32_t selectionId,
                      std::u16string name, RefPtr<storage::CAttributeValue> value);
  EActionType GetType() const override { return EActionType::AddAttribute; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  RefPtr<storage::CAttributeValue> value_;
};

class CRemoveAttributeAction final : public CAttributeAction {
 public:
  CRemoveAttributeAction(IEngineParts& handler, int32_t flags, RangeList ranges,
                         int32_t selectionId, std::u16string name);
  EActionType GetType() const override { return EActionType::RemoveAttribute; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
};

// ---------------------------------------------------------------------------- selections

// The selection actions; a selection that no longer exists when the change is applied leaves
// nothing to undo (Undo answers NoTarget).
class CSelectionAction : public CSpreadsheetAction {
 protected:
  CSelectionAction(IEngineParts& handler, int32_t flags, int32_t selectionId)
      : CSpreadsheetAction(handler, flags), selectionId_(selectionId) {}
  // The selection now, null when it is gone (worker only).
  RefPtr<storage::ISelectionData> Selection() const;
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  // Replay leaves selections out: an undo not held leaves nothing to replay.
  std::optional<std::vector<journal::JournalRecord>> UndoDescription(int32_t) override {
    return std::vector<journal::JournalRecord>{};
  }

  int32_t selectionId_;
  bool existed_ = false;
  RangeList oldRanges_;
};

class CSetSelectionFlagAction final : public CSelectionAction {
 public:
  CSetSelectionFlagAction(IEngineParts& handler, int32_t flags, int32_t selectionId,
                          int32_t selectionFlags);
  EActionType GetType() const override { return EActionType::SetSelectionFlags; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
  void TakeBackup() override;
  EErrorValue QueueUndo() override;
  int32_t selectionFlags_;
  int32_t oldFlags_ = -1;
};

class CClearSelectionAction final : public CSelectionAction {
 public:
  CClearSelectionAction(IEngineParts& handler, int32_t flags, int32_t selectionId);
  EActionType GetType() const override { return EActionType::ClearSelection; }
  journal::JournalRecord JournalRecord() const override;

 private:
  EErrorValue QueueDo() override;
};

// Adds (or, `replace`, sets) the ranges, or the source selection's ranges when its id is not 0.
class CSelectionRangesAction : public CSelectionAction {
 public:
  journal::JournalRecord JournalRecord() const override;

 protected:
  CSelectionRangesAction(IEngineParts& handler, int32_t flags, int32_t selectionId,
                         RangeList ranges, int32_t sourceSelectionId, bool replace);
  EErrorValue QueueDo() override;

  RangeList ranges_;
  int32_t sourceSelectionId_;
  bool replace_;
};

class CAddSelectionAction final : public CSelectionRangesAction {
 public:
  CAddSelectionAction(IEngineParts& handler, int32_t flags, int32_t selectionId, RangeList ranges,
                      int32_t sourceSelectionId)
      : CSelectionRangesAction(handler, flags, selectionId, std::move(ranges), sourceSelectionId,
                               false) {}
  EActionType GetType() const override { return EActionType::AddSelection; }
};

class CSetSelectionAction final : public CSelectionRangesAction {
 public:
  CSetSelectionAction(IEngineParts& handler, int32_t flags, int32_t selectionId, RangeList ranges,
                      int32_t sourceSelectionId)
      : CSelectionRangesAction(handler, flags, selectionId, std::move(ranges), sourceSelectionId,
                               true) {}
  EActionType GetType() const override { return EActionType::SetSelection; }
};

// Stores the action in the caller's holder (releasing what it held) and answers ActionPending.
inline EErrorValue HandBackAction(RefPtr<ISpreadsheetAction>* holder,
                                  RefPtr<ISpreadsheetAction> action) {
  *holder = std::move(action);
  return base::ActionPending;
}

}  // namespace sheet::data_handler
