// The part of an undoable action that the change manager sees.
//
// A request queued on behalf of an action keeps one counted reference to it. Just before the
// worker applies such a request it calls the action's Backup with the worker's backup maker, so
// that the action records the state the request is about to change (for its later undo); once the
// request has been applied, or has failed, it tells the action with RequestApplied. Both run on the
// worker (or the inline thread); Backup runs outside the structure lock for short requests and
// before the long change takes it, and it may throw XOVM, which fails the request like any failure
// while it is applied.
#pragma once

#include <cstdint>
#include <vector>

#include "base/reference_count.h"
#include "data_handler/changes/backup_interfaces.h"
#include "data_handler/changes/followed_sheets.h"
#include "data_handler/changes/rewritten_formula.h"
#include "data_handler/spreadsheet_action.h"

namespace sheet::data_handler {

// The kinds of undoable action, as their journal records name them.
enum class EActionType : int32_t {
  SetDouble = 0,
  SetInteger = 1,
  SetString = 2,
  SetFormula = 3,
  SetSheetName = 4,
  InsertSheets = 5,
  DeleteSheets = 6,
  MoveSheets = 7,
  InsertCells = 8,
  DeleteCells = 9,
  MoveCells = 10,
  ClearCells = 11,
  PasteCells = 12,
  SetFlag = 13,
  AddAttribute = 14,
  RemoveAttribute = 15,
  SetSelectionFlags = 16,
  ClearSelection = 17,
  AddSelection = 18,
  SetSelection = 19,
  TakeSnapShot = 20,
};

class IInternalSpreadsheetAction : public ISpreadsheetAction {
 public:
  virtual EActionType GetType() const = 0;
  // The data backups it takes come from `backups`.
  virtual void Backup(IDataBackupMaker& backups) = 0;
  // The request that carried the action has been applied (`succeeded`) or has failed.
  virtual void RequestApplied(bool /*succeeded*/) {}
  // A deletion of cells just applied for the action rewrote or moved these formulas (called
  // before RequestApplied).
  virtual void FormulasRewritten(RewrittenFormulas /*formulas*/) {}
  // The sheets its requests name, followed wherever they stand when each is applied (before
  // Backup); null when its requests are applied as named.
  virtual CFollowedSheets* FollowedSheets() { return nullptr; }
  // An insertion of sheets just applied for the action: the mark keys of the sheets it inserted,
  // in order (none when it inserted nothing); called at every application.
  virtual void SheetsInserted(std::vector<uint64_t> /*keys*/) {}
};

using ActionRef = base::RefPtr<IInternalSpreadsheetAction>;

}  // namespace sheet::data_handler
