// The data handler's structural cell edits: insertions, deletions, moves and clears of cells over
// a range or a selection, and the snapshot. Each queues its long change (or builds its undoable
// action with a holder) and returns at once.
//
// An impossible edit fails when applied (ChangeFailed). Shift mode 1: the following cells move
// down (up), 0: right (left). A selection form takes the selection's ranges when the change is
// applied and answers NoTarget for an id without a selection. With a holder, DeleteCells waits
// for the queued changes to resolve its range (LongChangeRunning when the worker has stopped).
#pragma once

#include <cstdint>

#include "data_handler/data_handler_component.h"
#include "data_handler/data_handler_interface.h"
#include "storage/references/cell_range.h"

namespace sheet::data_handler {

class CDataHandlerEdits final : private CDataHandlerComponent {
 public:
  using CDataHandlerComponent::CDataHandlerComponent;

  EErrorValue InsertCells(int32_t flags, int32_t shiftMode, const storage::CellRange& range,
                          ActionHolder* action);
  EErrorValue InsertCellsInSelection(int32_t flags, int32_t shiftMode, int32_t selectionId,
                                     ActionHolder* action);
  EErrorValue DeleteCells(int32_t flags, int32_t shiftMode, const storage::CellRange& range,
                          ActionHolder* action);
  EErrorValue DeleteCellsInSelection(int32_t flags, int32_t shiftMode, int32_t selectionId,
                                     ActionHolder* action);
  EErrorValue MoveCells(int32_t flags, int32_t shiftMode, const storage::CellRange& range,
                        const CellAddress& target, ActionHolder* action);
  EErrorValue MoveCellsInSelection(int32_t flags, int32_t shiftMode, int32_t selectionId,
                                   const CellAddress& target, ActionHolder* action);
  EErrorValue ClearCells(int32_t flags, const storage::CellRange& range, ActionHolder* action);
  EErrorValue ClearCellsInSelection(int32_t flags, int32_t selectionId, ActionHolder* action);
  // Exists only as an action: InvalidArgument without a holder. The action's request changes
  // nothing; its backup keeps the range's cells as the worker finds them, for its undo.
  EErrorValue TakeSnapShot(int32_t flags, const storage::CellRange& range, ActionHolder* action);

 private:
  // IMemoryHandler::ResolveRanges once the queued changes are applied (a guard of its own unless
  // the caller holds one or is the worker); LongChangeRunning when the worker has stopped.
  EErrorValue ResolveRangesHeldOff(const storage::RangeList& ranges, storage::RangeList* resolved);
};

}  // namespace sheet::data_handler
