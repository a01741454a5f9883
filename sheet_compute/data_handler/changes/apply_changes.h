// The apply functions: one per kind of change, the single way from the data handler, an
// action's Do and the journal's replay to the change manager's queue.
//
// Each takes the engine's parts (the data handler), the causing action (null when there is none)
// and the operands, queues the matching request on the engine's change manager and returns
// NoError at once (in inline mode after the request has been applied). Operands are not checked
// here: the worker applies whatever it is given as the request kinds define. Any thread may call
// them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/cell_address.h"
#include "base/error_value.h"
#include "data_handler/changes/backup_interfaces.h"
#include "data_handler/changes/deleted_rows.h"
#include "data_handler/changes/engine_parts.h"
#include "data_handler/changes/internal_action.h"
#include "data_handler/recalculation/precompiled_formula.h"
#include "storage/interfaces/attribute_value.h"
#include "storage/references/cell_range.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::EErrorValue;
using storage::RangeList;

EErrorValue ApplySetNumber(IEngineParts& handler, ActionRef action, int32_t flags,
                           const CellAddress& cell, double number, uint32_t kind);
EErrorValue ApplySetInteger(IEngineParts& handler, ActionRef action, int32_t flags,
                            const CellAddress& cell, int64_t value);
EErrorValue ApplySetString(IEngineParts& handler, ActionRef action, int32_t flags,
                           const CellAddress& cell, const std::u16string& text);
EErrorValue ApplySetFormula(IEngineParts& handler, ActionRef action, int32_t flags,
                            const CellAddress& cell, const std::u16string& text);
// ApplySetFormula with the text already compiled for the cell (null: the worker compiles it).
EErrorValue ApplySetPreparedFormula(IEngineParts& handler, ActionRef action, int32_t flags,
                                    const CellAddress& cell, const std::u16string& text,
                                    base::RefPtr<CPrecompiledFormula> precompiled);
EErrorValue ApplySetSheetName(IEngineParts& handler, ActionRef action, int32_t flags, int32_t sheet,
                              const std::u16string& name);
EErrorValue ApplySetFlag(IEngineParts& handler, ActionRef action, int32_t mask, bool value);
EErrorValue ApplyAddAttribute(IEngineParts& handler, ActionRef action, int32_t flags,
                              const RangeList& ranges, int32_t selectionId,
                              const std::u16string& name,
                              base::RefPtr<storage::CAttributeValue> value);
EErrorValue ApplyRemoveAttribute(IEngineParts& handler, ActionRef action, int32_t flags,
                                 const RangeList& ranges, int32_t selectionId,
                                 const std::u16string& name);
EErrorValue ApplySetSelectionFlags(IEngineParts& handler, ActionRef action, int32_t flags,
                                   int32_t selectionId, int32_t selectionFlags);
// Adds the ranges (or, with a non-zero source, that selection's ranges) to the selection.
EErrorValue ApplyAddSelection(IEngineParts& handler, ActionRef action, int32_t flags,
                              int32_t selectionId, const RangeList& ranges,
                              int32_t sourceSelectionId);
// As ApplyAddSelection, after clearing the selection.
EErrorValue ApplySetSelection(IEngineParts& handler, ActionRef action, int32_t flags,
                              int32_t selectionId, const RangeList& ranges,
                              int32_t sourceSelectionId);
EErrorValue ApplyClearSelection(IEngineParts& handler, ActionRef action, int32_t flags,
                                int32_t selectionId);
EErrorValue ApplyInsertCells(IEngineParts& handler, ActionRef action, int32_t flags,
                             int32_t shiftMode, const RangeList& ranges, int32_t selectionId);
// `rows`: how the ranges' row counts came to be (EDeletedRows).
EErrorValue ApplyDeleteCells(IEngineParts& handler, ActionRef action, int32_t flags,
                             int32_t shiftMode, const RangeList& ranges, int32_t selectionId,
                             EDeletedRows rows = EDeletedRows::Used);
EErrorValue ApplyMoveCells(IEngineParts& handler, ActionRef action, int32_t flags,
                           int32_t shiftMode, const RangeList& ranges, int32_t selectionId,
                           const CellAddress& target);
EErrorValue ApplyClearCells(IEngineParts& handler, ActionRef action, int32_t flags,
                            const RangeList& ranges, int32_t selectionId);
EErrorValue ApplyInsertSheets(IEngineParts& handler, ActionRef action, int32_t flags, int32_t first,
                              int32_t count);
EErrorValue ApplyDeleteSheets(IEngineParts& handler, ActionRef action, int32_t flags, int32_t first,
                              int32_t count);
EErrorValue ApplyMoveSheets(IEngineParts& handler, ActionRef action, int32_t flags, int32_t first,
                            int32_t count, int32_t target);
EErrorValue ApplyPasteCells(IEngineParts& handler, ActionRef action, int32_t flags,
                            const CellAddress& target, const RangeList& ranges,
                            base::RefPtr<IPasteSource> source);

}  // namespace sheet::data_handler
