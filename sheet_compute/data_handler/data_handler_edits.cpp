// The data handler's structural edits: they queue their long change (or build its undoable
// action) and return at once.
#include "data_handler/actions.h"
#include "data_handler/apply_changes.h"
#include "data_handler/data_handler.h"

namespace sheet::data_handler {

namespace {

// A selection form needs a selection id; its ranges are read when the change is applied (an id
// without a selection then names no cells).
bool HasSelection(storage::CMemoryHandler&, int32_t selectionId) { return selectionId > 0; }

}  // namespace

EErrorValue CDataHandler::InsertCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                                      ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(
        action, base::MakeRef<CInsertCellsAction>(*this, flags, shiftMode, RangeList{range}, 0));
  }
  return ApplyInsertCells(*this, nullptr, flags, shiftMode, {range}, 0);
}

EErrorValue CDataHandler::InsertCellsInSelection(int32_t flags, int32_t shiftMode,
                                                 int32_t selectionId, ActionHolder* action) {
  if (!HasSelection(*memory_, selectionId)) return base::NoTarget;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CInsertCellsAction>(*this, flags, shiftMode,
                                                                    RangeList{}, selectionId));
  }
  return ApplyInsertCells(*this, nullptr, flags, shiftMode, {}, selectionId);
}

EErrorValue CDataHandler::DeleteCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                                      ActionHolder* action) {
  if (action != nullptr) {
    // The action keeps the ranges as the store resolves them now (open row counts made
    // explicit), which is also what its journal record holds.
    RangeList resolved;
    const EErrorValue status = ResolveRangesHeldOff({range}, &resolved);
    if (status != base::NoError) return status;
    return HandBackAction(
        action, base::MakeRef<CDeleteCellsAction>(*this, flags, shiftMode, std::move(resolved), 0));
  }
  return ApplyDeleteCells(*this, nullptr, flags, shiftMode, {range}, 0);
}

EErrorValue CDataHandler::DeleteCellsInSelection(int32_t flags, int32_t shiftMode,
                                                 int32_t selectionId, ActionHolder* action) {
  if (!HasSelection(*memory_, selectionId)) return base::NoTarget;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CDeleteCellsAction>(*this, flags, shiftMode,
                                                                    RangeList{}, selectionId));
  }
  return ApplyDeleteCells(*this, nullptr, flags, shiftMode, {}, selectionId);
}

EErrorValue CDataHandler::MoveCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                                    const CellAddress& target, ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CMoveCellsAction>(*this, flags, shiftMode,
                                                                  RangeList{range}, 0, target));
  }
  return ApplyMoveCells(*this, nullptr, flags, shiftMode, {range}, 0, target);
}

EErrorValue CDataHandler::MoveCellsInSelection(int32_t flags, int32_t shiftMode,
                                               int32_t selectionId, const CellAddress& target,
                                               ActionHolder* action) {
  if (!HasSelection(*memory_, selectionId)) return base::NoTarget;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CMoveCellsAction>(
                                      *this, flags, shiftMode, RangeList{}, selectionId, target));
  }
  return ApplyMoveCells(*this, nullptr, flags, shiftMode, {}, selectionId, target);
}

EErrorValue CDataHandler::ClearCells(int32_t flags, const CellRange& range, ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CClearCellsAction>(*this, flags, RangeList{range}, 0));
  }
  return ApplyClearCells(*this, nullptr, flags, {range}, 0);
}

EErrorValue CDataHandler::ClearCellsInSelection(int32_t flags, int32_t selectionId,
                                                ActionHolder* action) {
  if (!HasSelection(*memory_, selectionId)) return base::NoTarget;
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CClearCellsAction>(*this, flags, RangeList{}, selectionId));
  }
  return ApplyClearCells(*this, nullptr, flags, {}, selectionId);
}

EErrorValue CDataHandler::TakeSnapShot(int32_t flags, const CellRange& range,
                                       ActionHolder* action) {
  if (action == nullptr) return base::InvalidArgument;
  return HandBackAction(action, base::MakeRef<CTakeSnapShotAction>(*this, flags, range));
}

EErrorValue CDataHandler::MoveSheets(int32_t flags, int32_t first, int32_t count, int32_t target,
                                     ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CMoveSheetsAction>(*this, flags, first, count, target));
  }
  return ApplyMoveSheets(*this, nullptr, flags, first, count, target);
}

}  // namespace sheet::data_handler
