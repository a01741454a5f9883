/*
 * Turns cell edits into queued changes or undoable actions after a light check of the arguments on
 * the caller's thread. Range forms pass their range with selection id 0, and selection forms pass
 * an empty list with their id, so one action class and one Apply function serve both forms of an
 * edit. Apart from DeleteCells with a holder, which must first resolve its range, no method here
 * asks for the queued changes to be applied before it goes on.
 */
#include "data_handler/data_handler_edits.h"

#include "data_handler/changes/apply_changes.h"
#include "data_handler/changes/change_request.h"
#include "data_handler/data_handler_guard.h"
#include "data_handler/sheet_bounds.h"
#include "data_handler/undo/actions.h"

namespace sheet::data_handler {

namespace {

// A selection form needs a selection id; its ranges are read when the change is applied (an id
// without a selection then names no cells).
bool HasSelection(storage::CMemoryHandler&, int32_t selectionId) { return selectionId > 0; }

}  // namespace

EErrorValue CDataHandlerEdits::InsertCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                                           ActionHolder* action) {
  // Checked before the holder is looked at, so a range outside the sheet gets the same answer on
  // both paths and the holder is not touched.
  if (!RangeWithinSheetBounds(range)) return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(
        action, base::MakeRef<CInsertCellsAction>(handler_, flags, shiftMode, RangeList{range}, 0));
  }
  // Selection id 0 marks the range list as the source of the cells; it cannot clash with a
  // selection form, which requires an id above 0.
  return ApplyInsertCells(handler_, nullptr, flags, shiftMode, {range}, 0);
}

EErrorValue CDataHandlerEdits::InsertCellsInSelection(int32_t flags, int32_t shiftMode,
                                                      int32_t selectionId, ActionHolder* action) {
  // Turns away only ids of 0 and below: id 7 passes here whether or not such a selection exists.
  if (!HasSelection(*memory_, selectionId)) return base::NoTarget;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CInsertCellsAction>(handler_, flags, shiftMode,
                                                                    RangeList{}, selectionId));
  }
  return ApplyInsertCells(handler_, nullptr, flags, shiftMode, {}, selectionId);
}

EErrorValue CDataHandlerEdits::DeleteCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                                           ActionHolder* action) {
  if (!RangeWithinSheetBounds(range)) return base::InvalidArgument;
  if (action != nullptr) {
    // The action keeps the ranges as the store resolves them now (open row counts made
    // explicit), which is also what its journal record holds, with whether they were whole
    // columns: those still move every cell of their columns when the action is applied.
    RangeList resolved;
    // May block until the worker has applied what is queued, because earlier edits can change what
    // an open row count resolves to.
    const EErrorValue status = ResolveRangesHeldOff({range}, &resolved);
    // Leaves before any action is made, so the caller's holder keeps what it had.
    if (status != base::NoError) return status;
    // Has to be read from the original range, since resolving replaces the -1 that marks an open
    // row count. Row 0, rowCount -1 and columnCount 2 with kShiftRight give true; the same range
    // with columnCount -1, or with another shift mode, gives false.
    const bool wholeColumns = range.row == 0 && range.rowCount == -1 && range.columnCount != -1 &&
                              shiftMode == kShiftRight;
    return HandBackAction(
        action, base::MakeRef<CDeleteCellsAction>(handler_, flags, shiftMode, std::move(resolved),
                                                  0, wholeColumns));
  }
  // The direct path hands over the range unresolved, open counts included, and so returns without
  // waiting.
  return ApplyDeleteCells(handler_, nullptr, flags, shiftMode, {range}, 0);
}

EErrorValue CDataHandlerEdits::DeleteCellsInSelection(int32_t flags, int32_t shiftMode,
                                                      int32_t selectionId, ActionHolder* action) {
  if (!HasSelection(*memory_, selectionId)) return base::NoTarget;
  if (action != nullptr) {
    // Nothing is resolved here, even with a holder: the ranges are not known until the change is
    // applied, so the action carries just the id.
    return HandBackAction(action, base::MakeRef<CDeleteCellsAction>(handler_, flags, shiftMode,
                                                                    RangeList{}, selectionId));
  }
  return ApplyDeleteCells(handler_, nullptr, flags, shiftMode, {}, selectionId);
}

EErrorValue CDataHandlerEdits::MoveCells(int32_t flags, int32_t shiftMode, const CellRange& range,
                                         const CellAddress& target, ActionHolder* action) {
  // Only the target cell itself is checked, not the block that would land there. A move that turns
  // out to be impossible fails later, when it is applied.
  if (!RangeWithinSheetBounds(range) || !CellWithinSheetBounds(target))
    return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CMoveCellsAction>(handler_, flags, shiftMode,
                                                                  RangeList{range}, 0, target));
  }
  return ApplyMoveCells(handler_, nullptr, flags, shiftMode, {range}, 0, target);
}

EErrorValue CDataHandlerEdits::MoveCellsInSelection(int32_t flags, int32_t shiftMode,
                                                    int32_t selectionId, const CellAddress& target,
                                                    ActionHolder* action) {
  // Tested before the target, so a call with both a bad id and a bad target answers NoTarget.
  if (!HasSelection(*memory_, selectionId)) return base::NoTarget;
  if (!CellWithinSheetBounds(target)) return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CMoveCellsAction>(handler_, flags, shiftMode, RangeList{},
                                                          selectionId, target));
  }
  return ApplyMoveCells(handler_, nullptr, flags, shiftMode, {}, selectionId, target);
}

EErrorValue CDataHandlerEdits::ClearCells(int32_t flags, const CellRange& range,
                                          ActionHolder* action) {
  if (!RangeWithinSheetBounds(range)) return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CClearCellsAction>(handler_, flags, RangeList{range}, 0));
  }
  // A clear moves no other cells, hence no shift mode; the range and id pair works as in the other
  // edits.
  return ApplyClearCells(handler_, nullptr, flags, {range}, 0);
}

EErrorValue CDataHandlerEdits::ClearCellsInSelection(int32_t flags, int32_t selectionId,
                                                     ActionHolder* action) {
  if (!HasSelection(*memory_, selectionId)) return base::NoTarget;
  if (action != nullptr) {
    return HandBackAction(
        action, base::MakeRef<CClearCellsAction>(handler_, flags, RangeList{}, selectionId));
  }
  return ApplyClearCells(handler_, nullptr, flags, {}, selectionId);
}

EErrorValue CDataHandlerEdits::TakeSnapShot(int32_t flags, const CellRange& range,
                                            ActionHolder* action) {
  // A missing holder is an error here and not a request to queue, as there is no Apply path to
  // fall back on.
  if (action == nullptr || !RangeWithinSheetBounds(range)) return base::InvalidArgument;
  return HandBackAction(action, base::MakeRef<CTakeSnapShotAction>(handler_, flags, range));
}

EErrorValue CDataHandlerEdits::ResolveRangesHeldOff(const RangeList& ranges, RangeList* resolved) {
  // Flags 1 asks to wait where 0 could be refused. The list is assigned only once ResolveRanges
  // has returned, so on LongChangeRunning or a store failure it keeps its former contents.
  return WhileHeldOff(manager_, 1, [&] { *resolved = memory_->ResolveRanges(ranges); });
}

}  // namespace sheet::data_handler
