#include "data_handler/changes/apply_changes.h"

#include "data_handler/data_handler.h"

namespace sheet::data_handler {

EErrorValue ApplySetNumber(CDataHandler& handler, ActionRef action, int32_t flags,
                           const CellAddress& cell, double number, uint32_t kind) {
  handler.GetChangeManager()->QueueSetNumber(std::move(action), cell, number, kind, flags);
  return base::NoError;
}

EErrorValue ApplySetInteger(CDataHandler& handler, ActionRef action, int32_t flags,
                            const CellAddress& cell, int64_t value) {
  handler.GetChangeManager()->QueueSetInteger(std::move(action), cell, value, flags);
  return base::NoError;
}

EErrorValue ApplySetString(CDataHandler& handler, ActionRef action, int32_t flags,
                           const CellAddress& cell, const std::u16string& text) {
  handler.GetChangeManager()->QueueSetString(std::move(action), cell, text, flags);
  return base::NoError;
}

EErrorValue ApplySetFormula(CDataHandler& handler, ActionRef action, int32_t,
                            const CellAddress& cell, const std::u16string& text) {
  handler.GetChangeManager()->QueueSetFormula(std::move(action), cell, text);
  return base::NoError;
}

EErrorValue ApplySetPreparedFormula(CDataHandler& handler, ActionRef action, int32_t,
                                    const CellAddress& cell, const std::u16string& text,
                                    base::RefPtr<CPrecompiledFormula> precompiled) {
  handler.GetChangeManager()->QueuePreparedFormula(std::move(action), cell, text,
                                                   std::move(precompiled));
  return base::NoError;
}

EErrorValue ApplySetSheetName(CDataHandler& handler, ActionRef action, int32_t, int32_t sheet,
                              const std::u16string& name) {
  handler.GetChangeManager()->QueueSheetNameChange(std::move(action), sheet, name);
  return base::NoError;
}

EErrorValue ApplySetFlag(CDataHandler& handler, ActionRef action, int32_t mask, bool value) {
  handler.GetChangeManager()->QueueSetFlag(std::move(action), mask, value);
  return base::NoError;
}

EErrorValue ApplyAddAttribute(CDataHandler& handler, ActionRef action, int32_t flags,
                              const RangeList& ranges, int32_t selectionId,
                              const std::u16string& name,
                              base::RefPtr<storage::CAttributeValue> value) {
  handler.GetChangeManager()->QueueAddAttribute(std::move(action), ranges, selectionId, name,
                                                std::move(value), flags);
  return base::NoError;
}

EErrorValue ApplyRemoveAttribute(CDataHandler& handler, ActionRef action, int32_t,
                                 const RangeList& ranges, int32_t selectionId,
                                 const std::u16string& name) {
  handler.GetChangeManager()->QueueRemoveAttribute(std::move(action), ranges, selectionId, name);
  return base::NoError;
}

EErrorValue ApplySetSelectionFlags(CDataHandler& handler, ActionRef action, int32_t,
                                   int32_t selectionId, int32_t selectionFlags) {
  handler.GetChangeManager()->QueueSetSelectionFlags(std::move(action), selectionId,
                                                     selectionFlags);
  return base::NoError;
}

EErrorValue ApplyAddSelection(CDataHandler& handler, ActionRef action, int32_t, int32_t selectionId,
                              const RangeList& ranges, int32_t sourceSelectionId) {
  handler.GetChangeManager()->QueueSelectionChange(std::move(action), selectionId, false, ranges,
                                                   sourceSelectionId);
  return base::NoError;
}

EErrorValue ApplySetSelection(CDataHandler& handler, ActionRef action, int32_t, int32_t selectionId,
                              const RangeList& ranges, int32_t sourceSelectionId) {
  handler.GetChangeManager()->QueueSelectionChange(std::move(action), selectionId, true, ranges,
                                                   sourceSelectionId);
  return base::NoError;
}

EErrorValue ApplyClearSelection(CDataHandler& handler, ActionRef action, int32_t,
                                int32_t selectionId) {
  handler.GetChangeManager()->QueueSelectionChange(std::move(action), selectionId, true, {}, 0);
  return base::NoError;
}

EErrorValue ApplyInsertCells(CDataHandler& handler, ActionRef action, int32_t, int32_t shiftMode,
                             const RangeList& ranges, int32_t selectionId) {
  handler.GetChangeManager()->QueueInsertCells(std::move(action), shiftMode, ranges, selectionId,
                                               nullptr);
  return base::NoError;
}

EErrorValue ApplyDeleteCells(CDataHandler& handler, ActionRef action, int32_t, int32_t shiftMode,
                             const RangeList& ranges, int32_t selectionId) {
  handler.GetChangeManager()->QueueDeleteCells(std::move(action), shiftMode, ranges, selectionId);
  return base::NoError;
}

EErrorValue ApplyMoveCells(CDataHandler& handler, ActionRef action, int32_t, int32_t shiftMode,
                           const RangeList& ranges, int32_t selectionId,
                           const CellAddress& target) {
  handler.GetChangeManager()->QueueMoveCells(std::move(action), shiftMode, ranges, selectionId,
                                             target);
  return base::NoError;
}

EErrorValue ApplyClearCells(CDataHandler& handler, ActionRef action, int32_t,
                            const RangeList& ranges, int32_t selectionId) {
  handler.GetChangeManager()->QueueClearCells(std::move(action), ranges, selectionId);
  return base::NoError;
}

EErrorValue ApplyInsertSheets(CDataHandler& handler, ActionRef action, int32_t, int32_t first,
                              int32_t count) {
  handler.GetChangeManager()->QueueInsertSheets(std::move(action), first, count, nullptr);
  return base::NoError;
}

EErrorValue ApplyDeleteSheets(CDataHandler& handler, ActionRef action, int32_t, int32_t first,
                              int32_t count) {
  handler.GetChangeManager()->QueueDeleteSheets(std::move(action), first, count);
  return base::NoError;
}

EErrorValue ApplyMoveSheets(CDataHandler& handler, ActionRef action, int32_t, int32_t first,
                            int32_t count, int32_t target) {
  handler.GetChangeManager()->QueueMoveSheets(std::move(action), first, count, target);
  return base::NoError;
}

EErrorValue ApplyPasteCells(CDataHandler& handler, ActionRef action, int32_t,
                            const CellAddress& target, const RangeList& ranges,
                            base::RefPtr<IPasteSource> source) {
  handler.GetChangeManager()->QueuePasteData(std::move(action), target, ranges, std::move(source));
  return base::NoError;
}

}  // namespace sheet::data_handler
