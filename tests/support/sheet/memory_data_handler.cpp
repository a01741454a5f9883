/*
 * Implements a data handler over an in-memory cell table and a list of sheet names, with no
 * calculation. Writes go through Slot and replace the whole cell; value reads go through Find and
 * answer with a status, filling the output only where the cell's kind allows it. Kind 0 is no
 * value, 1 text, 2 an integer, and 3 and above a number. A formula is tracked apart from the kind,
 * and the flags and action arguments do not affect the outcome.
 */
#include "sheet/memory_data_handler.h"

#include <string>

namespace sheet::testing {

using base::CReferenceCountImpl;
using base::CellAddress;
using base::CellHoldsError;
using base::EErrorValue;
using base::EmptyCell;
using base::InvalidArgument;
using base::MakeRef;
using base::NoError;
using base::RefPtr;
using base::TypeMismatch;
using data_handler::ActionHolder;
using data_handler::IConsistentAccessGuard;

namespace {

class CNoWaitGuard final : public CReferenceCountImpl<IConsistentAccessGuard> {};

// 0xD7 is the multiplication sign, which sits among the Latin-1 capitals; adding 32 would turn it
// into the division sign 0xF7. 0xC9 becomes 0xE9, and characters outside both ranges are compared
// exactly.
char16_t FoldCase(char16_t u) {
  if ((u >= u'A' && u <= u'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) return u + 32;
  return u;
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

}  // namespace

int& CMemoryDataHandler::DestroyedCount() {
  static int count = 0;
  return count;
}

CMemoryDataHandler::~CMemoryDataHandler() {
  ++DestroyedCount();
  // Members are still alive in the destructor body, so the callback can read cells and sheet
  // names, but it must not keep the reference.
  if (onDestroy) onDestroy(*this);
}

// Stores the contents unchecked, which allows kinds and error flags that the setters here do not
// produce, such as integers of kind 2.
void CMemoryDataHandler::Seed(const CellAddress& cell, Cell contents) {
  cells_[KeyOf(cell)] = std::move(contents);
}

const CMemoryDataHandler::Cell* CMemoryDataHandler::Find(const CellAddress& cell) const {
  const auto it = cells_.find(KeyOf(cell));
  return it == cells_.end() ? nullptr : &it->second;
}

EErrorValue CMemoryDataHandler::SetValue(std::int32_t flags, const CellAddress* cell,
                                         const platform::VARIANT& value, ActionHolder* action) {
  switch (value.vt) {
    case platform::VT_EMPTY:
      // Writes an empty text of kind 1 instead of erasing the cell, so IsEmpty answers false
      // afterwards.
      return SetString(flags, cell, u"", action);
    case platform::VT_R8:
      return SetNumber(flags, cell, value.dblVal, action);
    case platform::VT_BSTR:
      return SetString(flags, cell, std::u16string(platform::BstrView(value.bstrVal)), action);
    default:
      return TypeMismatch;
  }
}

EErrorValue CMemoryDataHandler::SetNumber(std::int32_t, const CellAddress* cell, double value,
                                          ActionHolder*) {
  Cell& c = Slot(*cell);
  c = Cell{};
  c.kind = 3;
  c.number = value;
  return NoError;
}

EErrorValue CMemoryDataHandler::SetString(std::int32_t, const CellAddress* cell,
                                          const std::u16string& text, ActionHolder*) {
  Cell& c = Slot(*cell);
  c = Cell{};
  c.kind = 1;
  c.text = text;
  return NoError;
}

EErrorValue CMemoryDataHandler::SetFormula(std::int32_t, const CellAddress* cell,
                                           const std::u16string& formula, ActionHolder*) {
  Cell& c = Slot(*cell);
  c = Cell{};
  c.hasFormula = true;
  // Only one leading equals sign is dropped: "=A1+1" is kept as "A1+1", and GetFormula returns it
  // in that form.
  c.formula = formula.substr(formula.starts_with(u'=') ? 1 : 0);
  return NoError;
}

EErrorValue CMemoryDataHandler::GetValueType(std::int32_t, const CellAddress* cell,
                                             std::int32_t* kind) {
  const Cell* c = Find(*cell);
  if (c == nullptr || c->kind == 0) return EmptyCell;
  *kind = c->kind;
  // An error cell still reports its kind, since the output is set before the status is chosen;
  // GetNumber leaves its output untouched in that case.
  return c->error ? CellHoldsError : NoError;
}

EErrorValue CMemoryDataHandler::GetNumber(std::int32_t, const CellAddress* cell, double* value) {
  const Cell* c = Find(*cell);
  if (c == nullptr || c->kind == 0) return EmptyCell;
  if (c->error) return CellHoldsError;
  if (c->kind == 2) {
    *value = static_cast<double>(c->integer);
    return NoError;
  }
  if (c->kind < 3) return TypeMismatch;
  *value = c->number;
  return NoError;
}

EErrorValue CMemoryDataHandler::GetInteger(std::int32_t flags, const CellAddress* cell,
                                           std::int32_t* value) {
  std::int64_t wide = 0;
  const EErrorValue status = GetInteger64(flags, cell, &wide);
  if (status == NoError) *value = static_cast<std::int32_t>(wide);
  return status;
}

EErrorValue CMemoryDataHandler::GetInteger64(std::int32_t, const CellAddress* cell,
                                             std::int64_t* value) {
  const Cell* c = Find(*cell);
  if (c == nullptr || c->kind == 0) return EmptyCell;
  if (c->error) return CellHoldsError;
  // There is no conversion from kind 3: after SetNumber stores 5.0 this answers TypeMismatch,
  // whereas GetNumber does accept integers.
  if (c->kind != 2) return TypeMismatch;
  *value = c->integer;
  return NoError;
}

EErrorValue CMemoryDataHandler::GetText(std::int32_t, const CellAddress* cell,
                                        std::u16string* text) {
  const Cell* c = Find(*cell);
  if (c == nullptr || c->kind == 0) return EmptyCell;
  if (c->kind != 1) return TypeMismatch;
  *text = c->text;
  return c->error ? CellHoldsError : NoError;
}

EErrorValue CMemoryDataHandler::GetFormula(std::int32_t, const CellAddress* cell,
                                           std::u16string* text) {
  const Cell* c = Find(*cell);
  if (c == nullptr || !c->hasFormula) return EmptyCell;
  *text = c->formula;
  return NoError;
}

EErrorValue CMemoryDataHandler::IsEmpty(std::int32_t, const CellAddress* cell, bool* empty) {
  // A seeded cell with a formula but kind 0 counts as empty, while HasFormula answers true for it.
  const Cell* c = Find(*cell);
  *empty = c == nullptr || c->kind == 0;
  return NoError;
}

EErrorValue CMemoryDataHandler::HasFormula(std::int32_t, const CellAddress* cell,
                                           bool* hasFormula) {
  const Cell* c = Find(*cell);
  *hasFormula = c != nullptr && c->hasFormula;
  return NoError;
}

RefPtr<IConsistentAccessGuard> CMemoryDataHandler::GetConsistentAccessGuard() {
  ++guardsTaken_;
  return MakeRef<CNoWaitGuard>();
}

EErrorValue CMemoryDataHandler::GetSheetName(std::int32_t, std::int32_t sheet,
                                             std::u16string* name) {
  if (sheet < 0 || sheet >= SheetCount()) return InvalidArgument;
  const std::u16string& stored = sheets_[static_cast<std::size_t>(sheet)];
  // An empty stored name means unnamed, and the name is then made from the zero-based position:
  // the first sheet reads "Sheet0".
  if (stored.empty()) {
    const std::string digits = std::to_string(sheet);
    *name = u"Sheet" + std::u16string(digits.begin(), digits.end());
  } else {
    *name = stored;
  }
  return NoError;
}

// An unknown name is not a failure: the status is NoError and the index -1, so callers must check
// the index. Among equal names the lowest index wins.
EErrorValue CMemoryDataHandler::GetSheetIndex(std::int32_t, const std::u16string& name,
                                              std::int32_t* sheet) {
  *sheet = -1;
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    if (EqualNoCase(sheets_[i], name)) {
      *sheet = static_cast<std::int32_t>(i);
      break;
    }
  }
  return NoError;
}

EErrorValue CMemoryDataHandler::SetSheetName(std::int32_t, std::int32_t sheet,
                                             const std::u16string& name, ActionHolder*) {
  if (sheet < 0 || sheet >= SheetCount()) return InvalidArgument;
  sheets_[static_cast<std::size_t>(sheet)] = name;
  return NoError;
}

EErrorValue CMemoryDataHandler::InsertSheets(std::int32_t, std::int32_t position,
                                             std::int32_t count, ActionHolder*) {
  // A position equal to the sheet count is valid and appends. The new sheets get empty names, for
  // which GetSheetName generates one, and the sheets behind them move up by `count`.
  if (count <= 0 || position < 0 || position > SheetCount()) return InvalidArgument;
  sheets_.insert(sheets_.begin() + position, static_cast<std::size_t>(count), std::u16string());
  return NoError;
}

}  // namespace sheet::testing
