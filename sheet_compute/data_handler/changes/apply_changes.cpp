/*
 * Turns each edit into one call on the change manager's queue, reached through the engine parts.
 * The functions keep no state and do not look at their operands; they only reorder them, fill in
 * fixed arguments and hand over the action reference. The constant NoError therefore reports that
 * the request was handed on, and a formula that fails to compile does not show in it. Flags reach
 * the queue only for numbers, integers, strings and added attributes; the other functions that
 * accept them leave the parameter unnamed and ignore it.
 */
#include "data_handler/changes/apply_changes.h"

#include "data_handler/changes/change_manager.h"

namespace sheet::data_handler {

// The queue method takes kind before flags, while flags come first here. Both are 32-bit integers
// that convert silently, so a swapped pair would still compile.
EErrorValue ApplySetNumber(IEngineParts& handler, ActionRef action, int32_t flags,
                           const CellAddress& cell, double number, uint32_t kind) {
  handler.GetChangeManager()->QueueSetNumber(std::move(action), cell, number, kind, flags);
  return base::NoError;
}

// Integers have a path of their own so that the value is not passed through a double on its way to
// the queue: 9007199254740993 would come out as 9007199254740992.
EErrorValue ApplySetInteger(IEngineParts& handler, ActionRef action, int32_t flags,
                            const CellAddress& cell, int64_t value) {
  handler.GetChangeManager()->QueueSetInteger(std::move(action), cell, value, flags);
  return base::NoError;
}

// The text is not inspected, so "=A1" passed here is queued as a string and not as a formula.
EErrorValue ApplySetString(IEngineParts& handler, ActionRef action, int32_t flags,
                           const CellAddress& cell, const std::u16string& text) {
  handler.GetChangeManager()->QueueSetString(std::move(action), cell, text, flags);
  return base::NoError;
}

// The formula travels as plain text, and compiling it is left to the side that applies the
// request.
EErrorValue ApplySetFormula(IEngineParts& handler, ActionRef action, int32_t,
                            const CellAddress& cell, const std::u16string& text) {
  handler.GetChangeManager()->QueueSetFormula(std::move(action), cell, text);
  return base::NoError;
}

EErrorValue ApplySetPreparedFormula(IEngineParts& handler, ActionRef action, int32_t,
                                    const CellAddress& cell, const std::u16string& text,
                                    base::RefPtr<CPrecompiledFormula> precompiled) {
  // The text goes along even when a compiled form is present, because a null one leaves the text
  // as the only source of the formula.
  handler.GetChangeManager()->QueuePreparedFormula(std::move(action), cell, text,
                                                   std::move(precompiled));
  return base::NoError;
}

EErrorValue ApplySetSheetName(IEngineParts& handler, ActionRef action, int32_t, int32_t sheet,
                              const std::u16string& name) {
  handler.GetChangeManager()->QueueSheetNameChange(std::move(action), sheet, name);
  return base::NoError;
}

// The mask takes the place that flags have in the other functions and, unlike most of those, is
// passed on.
EErrorValue ApplySetFlag(IEngineParts& handler, ActionRef action, int32_t mask, bool value) {
  handler.GetChangeManager()->QueueSetFlag(std::move(action), mask, value);
  return base::NoError;
}

EErrorValue ApplyAddAttribute(IEngineParts& handler, ActionRef action, int32_t flags,
                              const RangeList& ranges, int32_t selectionId,
                              const std::u16string& name,
                              base::RefPtr<storage::CAttributeValue> value) {
  // The reference to the value moves into the queue call, so the pointer must not be used after
  // this line.
  handler.GetChangeManager()->QueueAddAttribute(std::move(action), ranges, selectionId, name,
                                                std::move(value), flags);
  return base::NoError;
}

EErrorValue ApplyRemoveAttribute(IEngineParts& handler, ActionRef action, int32_t,
                                 const RangeList& ranges, int32_t selectionId,
                                 const std::u16string& name) {
  handler.GetChangeManager()->QueueRemoveAttribute(std::move(action), ranges, selectionId, name);
  return base::NoError;
}

EErrorValue ApplySetSelectionFlags(IEngineParts& handler, ActionRef action, int32_t,
                                   int32_t selectionId, int32_t selectionFlags) {
  handler.GetChangeManager()->QueueSetSelectionFlags(std::move(action), selectionId,
                                                     selectionFlags);
  return base::NoError;
}

// Shares one queue method with ApplySetSelection and ApplyClearSelection; the boolean says whether
// the selection is emptied first. For a selection holding A1, adding B1 gives A1 and B1, setting
// B1 gives B1 alone, and clearing gives nothing.
EErrorValue ApplyAddSelection(IEngineParts& handler, ActionRef action, int32_t, int32_t selectionId,
                              const RangeList& ranges, int32_t sourceSelectionId) {
  handler.GetChangeManager()->QueueSelectionChange(std::move(action), selectionId, false, ranges,
                                                   sourceSelectionId);
  return base::NoError;
}

EErrorValue ApplySetSelection(IEngineParts& handler, ActionRef action, int32_t, int32_t selectionId,
                              const RangeList& ranges, int32_t sourceSelectionId) {
  handler.GetChangeManager()->QueueSelectionChange(std::move(action), selectionId, true, ranges,
                                                   sourceSelectionId);
  return base::NoError;
}

EErrorValue ApplyClearSelection(IEngineParts& handler, ActionRef action, int32_t,
                                int32_t selectionId) {
  // Clearing is a set with nothing to put in: the selection is emptied, and with no ranges and
  // source 0 nothing is added afterwards.
  handler.GetChangeManager()->QueueSelectionChange(std::move(action), selectionId, true, {}, 0);
  return base::NoError;
}

EErrorValue ApplyInsertCells(IEngineParts& handler, ActionRef action, int32_t, int32_t shiftMode,
                             const RangeList& ranges, int32_t selectionId) {
  // The last argument is fixed at null here, as it is for inserted sheets, so callers of this
  // function have no way to supply it.
  handler.GetChangeManager()->QueueInsertCells(std::move(action), shiftMode, ranges, selectionId,
                                               nullptr);
  return base::NoError;
}

EErrorValue ApplyDeleteCells(IEngineParts& handler, ActionRef action, int32_t, int32_t shiftMode,
                             const RangeList& ranges, int32_t selectionId, EDeletedRows rows) {
  // The row-count origin is passed through unchanged; a caller that leaves it out gets
  // EDeletedRows::Used from the declaration.
  handler.GetChangeManager()->QueueDeleteCells(std::move(action), shiftMode, ranges, selectionId,
                                               rows);
  return base::NoError;
}

EErrorValue ApplyMoveCells(IEngineParts& handler, ActionRef action, int32_t, int32_t shiftMode,
                           const RangeList& ranges, int32_t selectionId,
                           const CellAddress& target) {
  handler.GetChangeManager()->QueueMoveCells(std::move(action), shiftMode, ranges, selectionId,
                                             target);
  return base::NoError;
}

EErrorValue ApplyClearCells(IEngineParts& handler, ActionRef action, int32_t,
                            const RangeList& ranges, int32_t selectionId) {
  handler.GetChangeManager()->QueueClearCells(std::move(action), ranges, selectionId);
  return base::NoError;
}

EErrorValue ApplyInsertSheets(IEngineParts& handler, ActionRef action, int32_t, int32_t first,
                              int32_t count) {
  handler.GetChangeManager()->QueueInsertSheets(std::move(action), first, count, nullptr);
  return base::NoError;
}

EErrorValue ApplyDeleteSheets(IEngineParts& handler, ActionRef action, int32_t, int32_t first,
                              int32_t count) {
  handler.GetChangeManager()->QueueDeleteSheets(std::move(action), first, count);
  return base::NoError;
}

EErrorValue ApplyMoveSheets(IEngineParts& handler, ActionRef action, int32_t, int32_t first,
                            int32_t count, int32_t target) {
  // First, count and target are all plain 32-bit integers, so only their order tells them apart;
  // keep it the same in both signatures.
  handler.GetChangeManager()->QueueMoveSheets(std::move(action), first, count, target);
  return base::NoError;
}

EErrorValue ApplyPasteCells(IEngineParts& handler, ActionRef action, int32_t,
                            const CellAddress& target, const RangeList& ranges,
                            base::RefPtr<IPasteSource> source) {
  // The target precedes the ranges here, whereas ApplyMoveCells passes it last. The paste source
  // is handed over by moving the reference, so the caller may drop its own without waiting for the
  // paste.
  handler.GetChangeManager()->QueuePasteData(std::move(action), target, ranges, std::move(source));
  return base::NoError;
}

}  // namespace sheet::data_handler
