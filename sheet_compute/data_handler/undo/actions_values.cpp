// The set-value and set-formula actions.
#include "data_handler/changes/apply_changes.h"
#include "data_handler/changes/change_manager.h"
#include "data_handler/recalculation/formula_display_text.h"
#include "data_handler/undo/actions.h"
#include "data_handler/undo/journal_records.h"
#include "formula/formula_value.h"

namespace sheet::data_handler {

using formula::FormulaValue;
using formula::FormulaValueType;

namespace {

// The text a formula cell's undo sets again: the display text of its compiled formula, else
// (a formula that did not compile) the text stored with its entry. Empty without a formula.
std::u16string FormulaTextForUndo(IEngineParts& handler, const CellAddress& cell) {
  // Held in a RefPtr for the whole call, since the formula check and the entry lookup below use
  // the same memory handler.
  RefPtr<storage::CMemoryHandler> memory = handler.GetMemoryHandler();
  std::u16string text = FormulaDisplayText(*memory, *handler.GetCalculationEngine(), cell);
  // An empty display text is ambiguous: the cell may hold no formula, or one that did not compile.
  // HasFormula separates the two, and only the second goes on to the stored entry. If no entry
  // comes back either, the text stays empty and callers treat the cell as having no formula.
  if (!text.empty() || !memory->HasFormula(cell)) return text;
  if (RefPtr<storage::IFormula> entry = memory->GetFormula(cell)) text = entry->GetText();
  return text;
}

}  // namespace

// Fills oldValue_, the one value that both QueueUndo and InverseRecord work from. Without cell
// data it becomes a default FormulaValue.
void CSetValueAction::TakeBackup() {
  formula::Ptr<formula::IFormulaCell> cell = Manager().FormulaContext()->GetCellData(target_);
  oldValue_ = cell ? FormulaValue::FromCellData(*cell) : FormulaValue();
  RefPtr<storage::CMemoryHandler> memory = handler_->GetMemoryHandler();
  // A formula not computed yet, or one that computed an error or an integer (a number like any
  // other), comes back as the formula; one that computed a text comes back as that text.
  const bool formulaWithoutText =
      memory->HasFormula(target_) && (!memory->HasValue(target_) || memory->IsError(target_) ||
                                      oldValue_.Is(FormulaValueType::Integer));
  // A plain integer such as -41 has no formula, so it stays an Integer. The same -41 computed by a
  // formula passes the test above and is replaced by the formula's text.
  if (formulaWithoutText || oldValue_.Is(FormulaValueType::FormulaText)) {
    std::u16string text = FormulaTextForUndo(*handler_, target_);
    // With no text to set again, the value read from the cell data is kept rather than replaced by
    // an empty formula.
    if (!text.empty()) oldValue_ = FormulaValue::MakeFormulaText(std::move(text));
  }
}

// Turns the backup into one queued change chosen by its type. The changes are queued with a null
// first argument and flags 0, not with the flags_ of the original call.
EErrorValue CSetValueAction::QueueUndo() {
  CChangeManager& manager = Manager();
  const FormulaValueType type = oldValue_.Type();
  switch (type) {
    case FormulaValueType::Text:
      manager.QueueSetString(nullptr, target_, oldValue_.textValue, 0);
      return base::NoError;
    case FormulaValueType::Integer:
      manager.QueueSetInteger(nullptr, target_, oldValue_.integerValue, 0);
      return base::NoError;
    case FormulaValueType::FormulaText:
      manager.QueueSetFormula(nullptr, target_, oldValue_.textValue);
      return base::NoError;
    case FormulaValueType::Empty:
      // An empty cell has no change of its own here; setting an empty string stands for it.
      manager.QueueSetString(nullptr, target_, std::u16string(), 0);
      return base::NoError;
    default:
      // The value type itself is passed on as the number kind, so the two numberings have to
      // agree. A date stored as 45000 with kind 4 is queued again with kind 4 and stays a date
      // instead of turning into a plain number.
      if (formula::IsNumberKind(type)) {
        manager.QueueSetNumber(nullptr, target_, oldValue_.realValue, static_cast<uint32_t>(type),
                               0);
        return base::NoError;
      }
      // Nothing was queued for a type outside the cases above, and the result differs from NoError
      // to show it.
      return base::ActionPending;
  }
}

// The journal's counterpart of QueueUndo, with the same choice for each type; a change to one
// needs the same change in the other. A type that QueueUndo does not queue gives no record.
std::optional<journal::JournalRecord> CSetValueAction::InverseRecord() const {
  const FormulaValueType type = oldValue_.Type();
  switch (type) {
    case FormulaValueType::Text:
      return journal::SetStringRecord{0, target_, oldValue_.textValue};
    case FormulaValueType::Integer:
      return journal::SetIntegerRecord{0, target_, oldValue_.integerValue};
    case FormulaValueType::FormulaText:
      return journal::SetFormulaRecord{0, target_, oldValue_.textValue};
    case FormulaValueType::Empty:
      return journal::SetStringRecord{0, target_, std::u16string()};
    default:
      if (formula::IsNumberKind(type))
        return journal::SetNumberRecord{0, target_, oldValue_.realValue,
                                        static_cast<int32_t>(type)};
      return std::nullopt;
  }
}

CSetDoubleAction::CSetDoubleAction(IEngineParts& handler, int32_t flags, const CellAddress& target,
                                   double value, uint32_t kind)
    : CSetValueAction(handler, flags, target), value_(value), kind_(kind) {}

// Describes the change itself, so it carries flags_ and the new value, where InverseRecord carries
// 0 and the old one.
journal::JournalRecord CSetDoubleAction::JournalRecord() const {
  return journal::SetNumberRecord{flags_, target_, value_, static_cast<int32_t>(kind_)};
}

// Unlike the undo, this passes Self() along, tying the change to this action.
EErrorValue CSetDoubleAction::QueueDo() {
  return ApplySetNumber(*handler_, Self(), flags_, target_, value_, kind_);
}

CSetIntegerAction::CSetIntegerAction(IEngineParts& handler, int32_t flags,
                                     const CellAddress& target, int64_t value)
    : CSetValueAction(handler, flags, target), value_(value) {}

journal::JournalRecord CSetIntegerAction::JournalRecord() const {
  return journal::SetIntegerRecord{flags_, target_, value_};
}

EErrorValue CSetIntegerAction::QueueDo() {
  return ApplySetInteger(*handler_, Self(), flags_, target_, value_);
}

CSetStringAction::CSetStringAction(IEngineParts& handler, int32_t flags, const CellAddress& target,
                                   std::u16string text)
    : CSetValueAction(handler, flags, target), text_(std::move(text)) {}

journal::JournalRecord CSetStringAction::JournalRecord() const {
  return journal::SetStringRecord{flags_, target_, text_};
}

// text_ is passed without being moved from, because an action can be done again after its undo.
EErrorValue CSetStringAction::QueueDo() {
  return ApplySetString(*handler_, Self(), flags_, target_, text_);
}

CSetFormulaAction::CSetFormulaAction(IEngineParts& handler, int32_t flags,
                                     const CellAddress& target, std::u16string text)
    : CSetValueAction(handler, flags, target), text_(std::move(text)) {}

journal::JournalRecord CSetFormulaAction::JournalRecord() const {
  return journal::SetFormulaRecord{flags_, target_, text_};
}

EErrorValue CSetFormulaAction::QueueDo() {
  return ApplySetFormula(*handler_, Self(), flags_, target_, text_);
}

// Looks for a formula first, whatever it computed. The base version would bring back a formula
// with a text result as that text; here it returns as the formula, as =B2*2 does when overwritten
// by =A1+A2.
void CSetFormulaAction::TakeBackup() {
  std::u16string text = FormulaTextForUndo(*handler_, target_);
  if (!text.empty()) {
    oldValue_ = FormulaValue::MakeFormulaText(std::move(text));
    // Leaves before the base version runs, which would overwrite oldValue_ from the cell data.
    return;
  }
  // A plain value (text, number of any kind, integer) comes back as itself; an empty cell as
  // empty.
  CSetValueAction::TakeBackup();
}

}  // namespace sheet::data_handler
