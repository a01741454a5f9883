/*
 * Turns calls on cell, selection and iterator handles into work for the data handler behind them,
 * supplying the stored address or selection id. Cell calls pass straight through, action holder
 * included, so the handler picks between applying a write and building an action. Selection writes
 * make that choice here: with a holder they build an action and hand it back, without one they
 * call the matching Apply function with the same arguments. Selection reads fetch flags or the
 * full range list from the handler on each call. The iterator joins its walk position with the
 * handler to make cell handles on demand.
 */
#include "data_handler/client_objects.h"

#include "data_handler/changes/apply_changes.h"
#include "data_handler/undo/actions.h"

namespace sheet::data_handler {

// ------------------------------------------------------------------------------------ CCell

EErrorValue CCell::SetValue(int32_t flags, const platform::VARIANT& value, ActionHolder* action) {
  // Nothing is checked or converted here: the handler's result comes back unchanged, including
  // ActionPending when a holder is given. The other value setters and getters of the cell follow
  // the same rule.
  return handler_->SetValue(flags, &address_, value, action);
}
EErrorValue CCell::SetNumberKind(int32_t flags, double value, uint32_t kind, ActionHolder* action) {
  return handler_->SetNumberKind(flags, &address_, value, kind, action);
}
EErrorValue CCell::SetNumber(int32_t flags, double value, ActionHolder* action) {
  return handler_->SetNumber(flags, &address_, value, action);
}
EErrorValue CCell::SetInteger(int32_t flags, int32_t value, ActionHolder* action) {
  return handler_->SetInteger(flags, &address_, value, action);
}
EErrorValue CCell::SetInteger64(int32_t flags, int64_t value, ActionHolder* action) {
  return handler_->SetInteger64(flags, &address_, value, action);
}
EErrorValue CCell::SetString(int32_t flags, const std::u16string& text, ActionHolder* action) {
  return handler_->SetString(flags, &address_, text, action);
}
EErrorValue CCell::SetFormula(int32_t flags, const std::u16string& formula, ActionHolder* action) {
  return handler_->SetFormula(flags, &address_, formula, action);
}
EErrorValue CCell::GetValue(int32_t flags, platform::VARIANT* value) {
  return handler_->GetValue(flags, &address_, value);
}
EErrorValue CCell::GetCellContents(int32_t flags, CellContents* contents) {
  return handler_->GetCellContents(flags, &address_, contents);
}
EErrorValue CCell::GetValueType(int32_t flags, int32_t* kind) {
  return handler_->GetValueType(flags, &address_, kind);
}
EErrorValue CCell::GetNumberAndKind(int32_t flags, int32_t* kind, double* value) {
  return handler_->GetNumberAndKind(flags, &address_, kind, value);
}
EErrorValue CCell::GetNumber(int32_t flags, double* value) {
  return handler_->GetNumber(flags, &address_, value);
}
EErrorValue CCell::GetInteger(int32_t flags, int32_t* value) {
  return handler_->GetInteger(flags, &address_, value);
}
EErrorValue CCell::GetInteger64(int32_t flags, int64_t* value) {
  return handler_->GetInteger64(flags, &address_, value);
}
EErrorValue CCell::GetText(int32_t flags, std::u16string* text) {
  return handler_->GetText(flags, &address_, text);
}
EErrorValue CCell::GetFormula(int32_t flags, std::u16string* text) {
  return handler_->GetFormula(flags, &address_, text);
}
EErrorValue CCell::IsEmpty(int32_t flags, bool* empty) {
  return handler_->IsEmpty(flags, &address_, empty);
}
EErrorValue CCell::HasFormula(int32_t flags, bool* hasFormula) {
  return handler_->HasFormula(flags, &address_, hasFormula);
}
// Answered from the handle alone, so it also works while the handler refuses reads. The address is
// the one given at construction and does not move with edits of the document.
EErrorValue CCell::GetAddress(CellAddress* address) {
  if (address == nullptr) return base::InvalidArgument;
  *address = address_;
  return base::NoError;
}

// ------------------------------------------------------------------------------- CSelection

int32_t SelectionIdOf(const ISelection* selection) {
  // dynamic_cast of a null pointer gives null, so null and foreign handles share one path. Ids
  // start at 1, which leaves 0 free to mean "no selection".
  const auto* own = dynamic_cast<const CSelection*>(selection);
  return own == nullptr ? 0 : own->GetId();
}

// Both integers have the same type, so swapping them would compile: flags goes along as the call's
// option, selectionFlags is the value to set.
EErrorValue CSelection::SetFlags(int32_t flags, int32_t selectionFlags, ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CSetSelectionFlagAction>(
                                      *handler_, flags, selectionId_, selectionFlags));
  }
  return ApplySetSelectionFlags(*handler_, nullptr, flags, selectionId_, selectionFlags);
}

EErrorValue CSelection::GetFlags(int32_t flags, int32_t* selectionFlags) {
  return handler_->GetSelectionFlags(flags, selectionId_, selectionFlags);
}

EErrorValue CSelection::Clear(int32_t flags, ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CClearSelectionAction>(*handler_, flags, selectionId_));
  }
  return ApplyClearSelection(*handler_, nullptr, flags, selectionId_);
}

EErrorValue CSelection::AddSelection(int32_t flags, ISelection* other, ActionHolder* action) {
  // Resolved before the holder is looked at, so a null or foreign selection gives NoTarget and
  // leaves the holder as it was. The id is handed to this handle's handler, so the other selection
  // must belong to the same data handler.
  const int32_t otherId = SelectionIdOf(other);
  if (otherId == 0) return base::NoTarget;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CAddSelectionAction>(*handler_, flags, selectionId_,
                                                                     RangeList{}, otherId));
  }
  return ApplyAddSelection(*handler_, nullptr, flags, selectionId_, {}, otherId);
}

EErrorValue CSelection::AddRanges(int32_t flags, const std::vector<CellRange>& ranges,
                                  ActionHolder* action) {
  // Shares the action and Apply function with AddSelection. The source is either a range list with
  // id 0, as here, or an empty list with another selection's id.
  if (action != nullptr) {
    return HandBackAction(
        action, base::MakeRef<CAddSelectionAction>(*handler_, flags, selectionId_, ranges, 0));
  }
  return ApplyAddSelection(*handler_, nullptr, flags, selectionId_, ranges, 0);
}

EErrorValue CSelection::AddRange(int32_t flags, const CellRange& range, ActionHolder* action) {
  return AddRanges(flags, {range}, action);
}

EErrorValue CSelection::SetSelection(int32_t flags, ISelection* other, ActionHolder* action) {
  const int32_t otherId = SelectionIdOf(other);
  if (otherId == 0) return base::NoTarget;
  // Cleared first, a selection set to itself would read its own emptied ranges: it keeps them,
  // and there is nothing to do (no action either).
  if (otherId == selectionId_) return base::NoError;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CSetSelectionAction>(*handler_, flags, selectionId_,
                                                                     RangeList{}, otherId));
  }
  return ApplySetSelection(*handler_, nullptr, flags, selectionId_, {}, otherId);
}

EErrorValue CSelection::SetRanges(int32_t flags, const std::vector<CellRange>& ranges,
                                  ActionHolder* action) {
  // No self check is needed as in SetSelection: the new ranges come from the caller's vector, so
  // clearing the selection cannot empty them.
  if (action != nullptr) {
    return HandBackAction(
        action, base::MakeRef<CSetSelectionAction>(*handler_, flags, selectionId_, ranges, 0));
  }
  return ApplySetSelection(*handler_, nullptr, flags, selectionId_, ranges, 0);
}

EErrorValue CSelection::SetRange(int32_t flags, const CellRange& range, ActionHolder* action) {
  return SetRanges(flags, {range}, action);
}

EErrorValue CSelection::GetRangeCount(int32_t flags, int32_t* count) {
  if (count == nullptr) return base::InvalidArgument;
  RangeList ranges;
  const EErrorValue s = handler_->GetSelectionRanges(flags, selectionId_, &ranges);
  // Written on success only; after a refused read the caller's count keeps its old value.
  if (s == base::NoError) *count = static_cast<int32_t>(ranges.size());
  return s;
}

EErrorValue CSelection::GetRange(int32_t flags, int32_t index, CellRange* range) {
  if (range == nullptr) return base::InvalidArgument;
  // The whole list is fetched for each index, so ranges read in separate calls belong together
  // only if the selection does not change in between.
  RangeList ranges;
  const EErrorValue s = handler_->GetSelectionRanges(flags, selectionId_, &ranges);
  if (s != base::NoError) return s;
  // Checked after the read, so a refused read reports its own error even for a bad index. With two
  // ranges, 0 and 1 pass while -1 and 2 give InvalidArgument; with none, no index passes.
  if (index < 0 || static_cast<size_t>(index) >= ranges.size()) return base::InvalidArgument;
  *range = ranges[static_cast<size_t>(index)];
  return base::NoError;
}

// ---------------------------------------------------------------------------- CCellIterator

base::RefPtr<ICell> CCellIterator::GetCell() {
  // The end is tested first because a finished walk has no current address to make a handle from.
  if (cells_->IsDone()) return nullptr;
  const CellAddress address = cells_->GetAddress();
  base::RefPtr<ICell> cell;
  // A failure here also gives null, so a null cell alone does not prove that the walk has ended;
  // IsDone does.
  if (handler_->GetCell(0, &address, &cell) != base::NoError) return nullptr;
  return cell;
}

}  // namespace sheet::data_handler
