/*
 * Reads and writes single cells for the data handler. A write checks the address, then either
 * hands back an action that makes the change later or applies it at once through an Apply
 * function. Most reads run inside Guarded, which gets the caller's flags, and take values from
 * memory_ and formula text from engine_. Stored kinds are 1 for text, 2 for integers, 3 for
 * numbers and 4 to 7 for dates, and both directions must agree on them. A formula can also be
 * compiled ahead of its write and handed in with it.
 */
#include "data_handler/data_handler_values.h"

#include <memory>

#include "data_handler/changes/apply_changes.h"
#include "data_handler/data_handler_guard.h"
#include "data_handler/sheet_bounds.h"
#include "data_handler/undo/actions.h"
#include "formula/formula_render.h"
#include "formula/formula_rep.h"
#include "platform/bstr.h"
#include "platform/com_types.h"

namespace sheet::data_handler {

using platform::VARIANT;

namespace {
// The position gives the kind: entry i stands for kind 5 + i. SetValue and GetValue both index
// this table, and ValueKindFromVariant spells out the same pairs, so the three have to change
// together.
constexpr uint16_t kDateSubKinds[] = {0x0C00, 0x0C01, 0x0C02};

// The render buffers a CellOutput keeps between ReadCellOutput calls.
struct CFormulaTextScratch final : CellOutputScratch {
  // Held through the CellOutputScratch base, so a CellOutput can own it without knowing the render
  // type.
  formula::RenderState render;
};

// Returns the buffers kept in out and creates them on first use. The cast gives null both for no
// scratch and for one of another type, and either is then replaced. The reference stays valid
// until out.scratch is replaced.
formula::RenderState& RenderScratchOf(CellOutput& out) {
  if (auto* kept = dynamic_cast<CFormulaTextScratch*>(out.scratch.get())) return kept->render;
  auto made = std::make_unique<CFormulaTextScratch>();
  // Taken before the move, after which made is null; the object itself stays where it is on the
  // heap.
  formula::RenderState& render = made->render;
  out.scratch = std::move(made);
  return render;
}
}  // namespace

// Tells which kind a variant stands for without storing anything. Types without a case, VT_EMPTY
// among them, give 0.
uint32_t ValueKindFromVariant(const VARIANT& value) {
  uint32_t type = value.vt;
  // A date with a reserved word is judged by that word alone: 0x0C01 gives kind 6, while 0x0C03
  // matches no case and gives 0.
  if (type == platform::VT_DATE && value.wReserved2 != 0) type = value.wReserved2;
  switch (type) {
    case platform::VT_I4:
    case platform::VT_I8:
      return 2;
    case platform::VT_R8:
      return 3;
    case platform::VT_DATE:
      return 4;
    case platform::VT_BSTR:
      return 1;
    case 0x0C00:
      return 5;
    case 0x0C01:
      return 6;
    case 0x0C02:
      return 7;
    default:
      return 0;
  }
}

// Picks the typed setter by the variant's type. Address checks and the choice between acting now
// and handing back an action are left to that setter, so an unsupported type is refused before the
// address is looked at.
EErrorValue CDataHandlerValues::SetValue(int32_t flags, const CellAddress* cell,
                                         const VARIANT& value, ActionHolder* action) {
  switch (value.vt) {
    case platform::VT_EMPTY:
      // Writing an empty string is how a cell is cleared.
      return SetString(flags, cell, std::u16string(), action);
    case platform::VT_I4:
      return SetInteger(flags, cell, value.lVal, action);
    case platform::VT_R4:
      return SetNumber(flags, cell, static_cast<double>(value.fltVal), action);
    case platform::VT_R8:
      return SetNumber(flags, cell, value.dblVal, action);
    case platform::VT_DATE:
      if (value.wReserved2 == 0) return SetNumberKind(flags, cell, value.date, 4, action);
      // Finds the sub kind's position, for example 0x0C02 at index 2, which gives kind 7. A word
      // that is not in the table is refused, not stored as a plain date.
      for (uint32_t i = 0; i < 3; ++i) {
        if (value.wReserved2 == kDateSubKinds[i]) {
          return SetNumberKind(flags, cell, value.date, 5 + i, action);
        }
      }
      return base::TypeMismatch;
    case platform::VT_BSTR: {
      const std::u16string_view text = platform::BstrView(value.bstrVal);
      // Keeps the text before the first NUL. Without a NUL, find returns npos and substr takes the
      // whole text.
      return SetString(flags, cell, std::u16string(text.substr(0, text.find(u'\0'))), action);
    }
    case platform::VT_I8:
      return SetInteger64(flags, cell, value.llVal, action);
    default:
      return base::TypeMismatch;
  }
}

// Common end of all number and date writes, with the kind passed on as given. The address is
// checked before either path, so an action is never made for a cell out of bounds.
EErrorValue CDataHandlerValues::SetNumberKind(int32_t flags, const CellAddress* cell, double value,
                                              uint32_t kind, ActionHolder* action) {
  if (cell == nullptr || !CellWithinSheetBounds(*cell)) return base::InvalidArgument;
  // With a holder the caller gets an action and nothing is written here; without one the change is
  // applied now and its status returned.
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CSetDoubleAction>(handler_, flags, *cell, value, kind));
  }
  return ApplySetNumber(handler_, nullptr, flags, *cell, value, kind);
}

EErrorValue CDataHandlerValues::SetNumber(int32_t flags, const CellAddress* cell, double value,
                                          ActionHolder* action) {
  return SetNumberKind(flags, cell, value, kKindNumber, action);
}

EErrorValue CDataHandlerValues::SetInteger(int32_t flags, const CellAddress* cell, int32_t value,
                                           ActionHolder* action) {
  // Widened to 64 bits, so both integer setters store the same kind and a later read cannot tell
  // which one was used.
  return SetInteger64(flags, cell, value, action);
}

// Keeps the full 64 bits as kind 2. GetInteger64 returns them whole, GetInteger only the low half.
EErrorValue CDataHandlerValues::SetInteger64(int32_t flags, const CellAddress* cell, int64_t value,
                                             ActionHolder* action) {
  if (cell == nullptr || !CellWithinSheetBounds(*cell)) return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CSetIntegerAction>(handler_, flags, *cell, value));
  }
  return ApplySetInteger(handler_, nullptr, flags, *cell, value);
}

EErrorValue CDataHandlerValues::SetString(int32_t flags, const CellAddress* cell,
                                          const std::u16string& text, ActionHolder* action) {
  if (cell == nullptr || !CellWithinSheetBounds(*cell)) return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CSetStringAction>(handler_, flags, *cell, text));
  }
  return ApplySetString(handler_, nullptr, flags, *cell, text);
}

// Checks only the address here; the formula text is compiled when the change is applied or the
// action is done.
EErrorValue CDataHandlerValues::SetFormula(int32_t flags, const CellAddress* cell,
                                           const std::u16string& formula, ActionHolder* action) {
  if (cell == nullptr || !CellWithinSheetBounds(*cell)) return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CSetFormulaAction>(handler_, flags, *cell, formula));
  }
  return ApplySetFormula(handler_, nullptr, flags, *cell, formula);
}

// Compiles a formula ahead of its write, for SetPreparedFormula to use. A null result is not a
// failure to report: the caller can pass it on, and the formula is then compiled during the write.
RefPtr<IPreparedFormula> CDataHandlerValues::PrepareFormula(const CellAddress& cell,
                                                            const std::u16string& formula) {
  try {
    RefPtr<CPrecompiledFormula> prepared = manager_->PrecompileFormula(cell, formula);
    if (!prepared) return nullptr;
    // The source travels with the compiled form; SetPreparedFormula later hands Claim the text
    // being written.
    prepared->KeepSource(formula);
    return prepared;
  } catch (...) {
    return nullptr;  // compiled when it is written, which reports what fails
  }
}

// Works like PrepareFormula but offers an already prepared formula as a model. Failures again end
// in null, so no exception reaches the caller.
RefPtr<IPreparedFormula> CDataHandlerValues::PrepareFormulaLike(const CellAddress& cell,
                                                                const std::u16string& formula,
                                                                IPreparedFormula* like) {
  try {
    // A model from another implementation of the interface becomes null in the cast and counts as
    // no model.
    RefPtr<CPrecompiledFormula> prepared = manager_->PrecompileFormulaLike(
        cell, formula, like == nullptr ? nullptr : dynamic_cast<CPrecompiledFormula*>(like));
    if (!prepared) return nullptr;
    prepared->KeepSource(formula);
    return prepared;
  } catch (...) {
    return nullptr;  // compiled when it is written, which reports what fails
  }
}

// Writes a formula with the compiled form made earlier, if that still fits. The text is needed in
// every case, because each fallback compiles from it.
EErrorValue CDataHandlerValues::SetPreparedFormula(int32_t flags, const CellAddress* cell,
                                                   const std::u16string& formula,
                                                   IPreparedFormula* prepared,
                                                   ActionHolder* action) {
  if (cell == nullptr || !CellWithinSheetBounds(*cell)) return base::InvalidArgument;
  // An action compiles its formula when it is done, like SetFormula's.
  if (action != nullptr) return SetFormula(flags, cell, formula, action);
  auto* own = dynamic_cast<CPrecompiledFormula*>(prepared);
  // Claim decides whether the prepared form may be used for this engine, cell and text. If it
  // refuses, or if prepared is null or foreign, the write goes the ordinary way and differs only
  // in compiling now.
  if (own == nullptr || !own->Claim(*engine_, *cell, formula)) {
    return ApplySetFormula(handler_, nullptr, flags, *cell, formula);
  }
  return ApplySetPreparedFormula(handler_, nullptr, flags, *cell, formula,
                                 RefPtr<CPrecompiledFormula>(own));
}

// Shared first step of the value getters, called inside their guarded part because it reads
// memory_. Emptiness is tested before the error, and both come before any look at the kind, so a
// number getter on a failed formula answers CellHoldsError and not TypeMismatch.
EErrorValue CDataHandlerValues::CheckValue(const CellAddress& cell) {
  if (!memory_->HasValue(cell)) return base::EmptyCell;
  if (memory_->IsError(cell)) return base::CellHoldsError;
  return base::NoError;
}

// Returns the value in the variant type that belongs to its kind; integers come back as VT_I8 even
// when they were written as VT_I4. On a failing status from the checks the caller's variant is
// left untouched.
EErrorValue CDataHandlerValues::GetValue(int32_t flags, const CellAddress* cell, VARIANT* value) {
  if (cell == nullptr || value == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    if (const EErrorValue s = CheckValue(*cell); s != base::NoError) return s;
    const uint32_t kind = memory_->GetValueType(*cell);
    if (kind < 1 || kind > 7) return base::TypeMismatch;
    // A variant that already has the resulting type is overwritten without clearing. These types
    // own no memory, so nothing leaks. Text is never handled in place, because the old BSTR has to
    // be freed first.
    const bool inPlace = (kind == 2 && value->vt == platform::VT_I8) ||
                         (kind == 3 && value->vt == platform::VT_R8) ||
                         (kind >= 4 && value->vt == platform::VT_DATE);
    if (!inPlace) platform::VariantClear(value);
    switch (kind) {
      case 1: {
        const std::u16string text = memory_->GetText(*cell);
        platform::BSTR s =
            platform::SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
        // When the string cannot be allocated the variant itself carries the error, while the call
        // still returns NoError.
        if (s == nullptr) {
          value->vt = platform::VT_ERROR;
          value->scode = platform::E_OUTOFMEMORY;
        } else {
          value->vt = platform::VT_BSTR;
          value->bstrVal = s;
        }
        break;
      }
      case 2:
        value->vt = platform::VT_I8;
        value->llVal = memory_->GetInteger(*cell);
        break;
      case 3:
        value->vt = platform::VT_R8;
        value->dblVal = memory_->GetNumber(*cell);
        break;
      default:
        value->vt = platform::VT_DATE;
        // Written for kind 4 as well, since a reused date variant may still carry an old sub kind.
        // Kind 6 reads entry 1, which is 0x0C01.
        value->wReserved2 = kind == 4 ? 0 : kDateSubKinds[kind - 5];
        value->date = memory_->GetNumber(*cell);
        break;
    }
    return base::NoError;
  });
}

// Collects value, formula text and attributes of one cell under a single guard, so the three
// belong to the same state. A cell without a value returns EmptyCell before contents is touched.
EErrorValue CDataHandlerValues::GetCellContents(int32_t flags, const CellAddress* cell,
                                                CellContents* contents) {
  if (cell == nullptr || contents == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    if (!memory_->HasValue(*cell)) return base::EmptyCell;
    // An error keeps the kind of the value it replaced; it reads as a text, its error text.
    const uint32_t kind = memory_->IsError(*cell) ? kKindText : memory_->GetValueType(*cell);
    contents->kind = static_cast<int32_t>(kind);
    platform::VARIANT& value = *contents->value.get();
    if (kind == kKindText) {
      platform::VariantClear(&value);
      const std::u16string text = memory_->GetText(*cell);
      value.bstrVal = platform::SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
      // The type is set only after the allocation, so a failed one leaves an empty variant and not
      // a VT_BSTR without a string.
      value.vt = value.bstrVal != nullptr ? platform::VT_BSTR : platform::VT_EMPTY;
    } else if (kind == kKindInteger) {
      platform::VariantClear(&value);
      value.vt = platform::VT_I8;
      value.llVal = memory_->GetInteger(*cell);
    } else if (kind >= 3 && kind <= 7) {
      // All dates are delivered as plain VT_R8 here; which date kind it was can be told only from
      // contents->kind.
      platform::VariantClear(&value);
      value.vt = platform::VT_R8;
      value.dblVal = memory_->GetNumber(*cell);
    }
    // Cleared first, since contents may be reused and a cell without a formula must not keep the
    // previous one.
    contents->formula.clear();
    if (const int32_t id = memory_->Values().FormulaIdOf(*cell); id != 0) {
      if (RefPtr<formula::CFormulaRep> rep = engine_->GetFormulaRep(id)) {
        contents->formula = rep->GetFormulaText(*cell);
      }
    }
    contents->attributes.clear();
    // Walks every attribute and keeps those whose area contains the cell, so the cost grows with
    // the attributes in the whole store and not with those on this cell.
    for (auto it = memory_->CreateAttributeIterator(); !it->IsDone(); it->Next()) {
      storage::RefPtr<storage::IAttribute> attribute = it->GetAttribute();
      if (!attribute) continue;
      storage::RefPtr<storage::IAreaSet> area = attribute->GetAreaSet();
      if (area && area->ContainsAddress(*cell)) {
        contents->attributes.emplace_back(attribute->GetName(), attribute->GetValue());
      }
    }
    return base::NoError;
  });
}

// Gives a kind only for a proper value; an error cell answers CellHoldsError and leaves kind
// unchanged.
EErrorValue CDataHandlerValues::GetValueType(int32_t flags, const CellAddress* cell,
                                             int32_t* kind) {
  if (cell == nullptr || kind == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    if (const EErrorValue s = CheckValue(*cell); s != base::NoError) return s;
    *kind = static_cast<int32_t>(memory_->GetValueType(*cell));
    return base::NoError;
  });
}

EErrorValue CDataHandlerValues::GetNumberAndKind(int32_t flags, const CellAddress* cell,
                                                 int32_t* kind, double* value) {
  if (cell == nullptr || kind == nullptr || value == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    if (const EErrorValue s = CheckValue(*cell); s != base::NoError) return s;
    const uint32_t k = memory_->GetValueType(*cell);
    *kind = static_cast<int32_t>(k);
    // The kind has been stored by now, so a caller refused here still learns it, while value stays
    // untouched. Kind 7 is refused although GetValue returns it as a date.
    if (k < 3 || k > 6) return base::TypeMismatch;
    *value = memory_->GetNumber(*cell);
    return base::NoError;
  });
}

// Accepts the same kinds as GetNumberAndKind, so dates of kind 4 to 6 come back as their serial
// numbers.
EErrorValue CDataHandlerValues::GetNumber(int32_t flags, const CellAddress* cell, double* value) {
  int32_t kind = 0;
  return GetNumberAndKind(flags, cell, &kind, value);
}

EErrorValue CDataHandlerValues::GetInteger(int32_t flags, const CellAddress* cell, int32_t* value) {
  // Checked here because GetInteger64 is given the local variable and would not notice a null
  // value.
  if (value == nullptr) return base::InvalidArgument;
  int64_t wide = 0;
  const EErrorValue s = GetInteger64(flags, cell, &wide);
  // Keeps the low 32 bits without reporting overflow: 4294967297 is 2^32 + 1 and gives 1.
  if (s == base::NoError) *value = static_cast<int32_t>(static_cast<uint64_t>(wide));
  return s;
}

EErrorValue CDataHandlerValues::GetInteger64(int32_t flags, const CellAddress* cell,
                                             int64_t* value) {
  if (cell == nullptr || value == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    if (const EErrorValue s = CheckValue(*cell); s != base::NoError) return s;
    // Only the integer kind will do; a cell holding the number 2.0 is a type mismatch and is not
    // converted.
    if (memory_->GetValueType(*cell) != kKindInteger) return base::TypeMismatch;
    *value = memory_->GetInteger(*cell);
    return base::NoError;
  });
}

EErrorValue CDataHandlerValues::GetText(int32_t flags, const CellAddress* cell,
                                        std::u16string* text) {
  if (cell == nullptr || text == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    const EErrorValue s = CheckValue(*cell);
    // An error cell fills in its error text and still returns CellHoldsError, so callers can show
    // the text without taking it for a value. After the other failures text is unchanged.
    if (s == base::CellHoldsError) {
      *text = memory_->GetText(*cell);
      return s;
    }
    if (s != base::NoError) return s;
    if (memory_->GetValueType(*cell) != kKindText) return base::TypeMismatch;
    *text = memory_->GetText(*cell);
    return base::NoError;
  });
}

// Goes from the cell to its formula entry and from the entry's id to the compiled formula. If any
// of these steps finds nothing the answer is EmptyCell. The text is produced for the given cell,
// because many cells can share one entry.
EErrorValue CDataHandlerValues::GetFormula(int32_t flags, const CellAddress* cell,
                                           std::u16string* text) {
  if (cell == nullptr || text == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    if (!memory_->HasFormula(*cell)) return base::EmptyCell;
    storage::RefPtr<storage::IFormula> entry = memory_->GetFormula(*cell);
    if (!entry) return base::EmptyCell;
    RefPtr<formula::CFormulaRep> rep = engine_->GetFormulaRep(entry->GetId());
    if (!rep) return base::EmptyCell;
    *text = rep->GetFormulaText(*cell);
    return base::NoError;
  });
}

// Looks at the value alone. Whether the cell has a formula is a separate question, answered by
// HasFormula.
EErrorValue CDataHandlerValues::IsEmpty(int32_t flags, const CellAddress* cell, bool* empty) {
  if (cell == nullptr || empty == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    *empty = !memory_->HasValue(*cell);
    return base::NoError;
  });
}

EErrorValue CDataHandlerValues::HasFormula(int32_t flags, const CellAddress* cell,
                                           bool* hasFormula) {
  if (cell == nullptr || hasFormula == nullptr) return base::InvalidArgument;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    *hasFormula = memory_->HasFormula(*cell);
    return base::NoError;
  });
}

// Takes the flags only to fit the interface: it reads memory_ directly and neither waits for
// queued changes nor refuses while one runs.
EErrorValue CDataHandlerValues::GetCellFormat(int32_t, const CellAddress* cell,
                                              std::u16string* text) {
  if (cell == nullptr || text == nullptr) return base::InvalidArgument;
  *text = memory_->GetCellFormat(*cell);
  return base::NoError;
}

EErrorValue CDataHandlerValues::GetFormattedText(int32_t flags, const CellAddress* cell,
                                                 std::u16string* text) {
  if (cell == nullptr || text == nullptr) return base::InvalidArgument;
  const auto read = [&]() -> EErrorValue {
    *text = memory_->GetFormattedText(*cell);
    return base::NoError;
  };
  // Without bit 0 the text is read directly, so the caller's own guard has to keep the cell fixed.
  // With the bit set the read goes through Guarded.
  if ((flags & 1) == 0) return read();
  return Guarded(manager_, flags, read);
}

// Answers in one call what would otherwise take several getters, reusing the buffers in out from
// cell to cell. Each thread needs its own output, because both the text and the render scratch are
// written.
EErrorValue CDataHandlerValues::ReadCellOutput(int32_t flags, const CellAddress& cell,
                                               CellOutput& out) {
  using Value = CellOutput::Value;
  // Reset before Guarded, so a refused read also leaves an empty answer. The text, number and
  // formula members are not cleared; they count only when value or hasFormulaText says so.
  out.empty = true;
  out.hasFormula = false;
  out.value = Value::None;
  out.hasFormulaText = false;
  return Guarded(manager_, flags, [&]() -> EErrorValue {
    // The answers of IsEmpty, HasFormula, GetValueType, the value getters and GetFormula, all
    // taken from the one record.
    const storage::CellRecord record = memory_->Values().ReadRecord(cell);
    const uint32_t recordFlags = record.Flags();
    const bool hasValue = (recordFlags & storage::kFlagHasValue) != 0;
    const int32_t formulaId = static_cast<int32_t>(record.FormulaId());
    out.empty = !hasValue;
    out.hasFormula = formulaId != 0;
    // A blank cell ends here, without any lookup of strings or formulas.
    if (!hasValue && formulaId == 0) return base::NoError;
    const uint32_t kind = record.Kind();
    if (hasValue && (recordFlags & storage::kFlagError) != 0) {
      // The string is read only when the record's kind is text. For an error of another kind the
      // text must be emptied, or the previous cell's text would show.
      out.text.clear();
      if (kind == kKindText)
        out.text = memory_->Strings().ReadString(static_cast<int32_t>(record.StringId()));
      out.value = Value::Text;
    } else if (hasValue) {
      if (kind == kKindText) {
        out.text = memory_->Strings().ReadString(static_cast<int32_t>(record.StringId()));
        out.value = Value::Text;
      } else if (kind == kKindInteger) {
        out.integer = record.Integer();
        // Kinds 3 to 6 are the ones GetNumber accepts. Kind 7 matches no branch and leaves
        // Value::None, although empty is already false.
        out.value = Value::Integer;
      } else if (kind >= 3 && kind <= 6) {
        out.number = record.Number();
        out.value = Value::Number;
      }
    }
    // The entry's id without a reference on the entry: many cells share one entry, and
    // counting it from every output thread would make them contend.
    if (formulaId != 0) {
      // The id in the record only tells that there is a formula; the compiled form is looked up by
      // the entry's id. If either lookup finds nothing, hasFormula stays true and hasFormulaText
      // false.
      if (const int32_t entryId = memory_->Values().FormulaIdOf(cell); entryId != 0) {
        // With flags 0 the caller holds a consistency guard: no formula is replaced meanwhile,
        // so the formula is read without the table's lock and count, which the output threads
        // would otherwise contend for.
        RefPtr<formula::CFormulaRep> counted;
        // The plain pointer serves both branches. counted is declared outside them so that its
        // reference lasts until the text has been written.
        formula::CFormulaRep* rep = nullptr;
        if (flags == 0) {
          rep = engine_->FormulaRepWhileStill(entryId);
        } else {
          counted = engine_->GetFormulaRep(entryId);
          rep = counted.get();
        }
        if (rep != nullptr) {
          // Writes into out.formula with the scratch kept in out, so reading many cells in a row
          // can reuse the same buffers.
          rep->WriteFormulaText(cell, RenderScratchOf(out), out.formula);
          out.hasFormulaText = true;
        }
      }
    }
    return base::NoError;
  });
}

EErrorValue CDataHandlerValues::CheckFormula(int32_t, const std::u16string& formula) {
  // Receives the compiled formula only to be dropped on return; the status is all the caller gets,
  // and no cell is changed. The formula is compiled as if it stood in A1 of the first sheet.
  RefPtr<formula::CFormulaRep> compiled;
  // Sheet names are read under the structure lock: the worker may be changing them.
  return CompileBesideWorker(*engine_, manager_->FormulaContext(),
                             manager_->CallerSheetLookup(manager_->SheetGeneration()), formula,
                             CellAddress{0, 0, 0}, compiled);
}

}  // namespace sheet::data_handler
