#include "data_handler/data_handler.h"

#include <memory>

#include "data_handler/actions.h"
#include "data_handler/apply_changes.h"
#include "formula/formula_render.h"
#include "formula/formula_rep.h"
#include "platform/bstr.h"
#include "platform/com_types.h"

namespace sheet::data_handler {

using platform::VARIANT;

namespace {
constexpr uint16_t kDateSubKinds[] = {0x0C00, 0x0C01, 0x0C02};

// The mask of a document flag bit; the bit number is taken modulo 32.
int32_t FlagMask(int32_t bit) {
  return static_cast<int32_t>(1u << (static_cast<uint32_t>(bit) & 31u));
}

// The render buffers a CellOutput keeps between ReadCellOutput calls.
struct CFormulaTextScratch final : data_handler::CellOutputScratch {
  formula::RenderState render;
};

formula::RenderState& RenderScratchOf(data_handler::CellOutput& out) {
  if (auto* kept = dynamic_cast<CFormulaTextScratch*>(out.scratch.get())) return kept->render;
  auto made = std::make_unique<CFormulaTextScratch>();
  formula::RenderState& render = made->render;
  out.scratch = std::move(made);
  return render;
}
}  // namespace

// ------------------------------------------------------------------------ guard

CConsistentAccessGuard::CConsistentAccessGuard(int32_t flags, RefPtr<CChangeManager> manager)
    : flags_(flags), manager_(std::move(manager)) {
  token_ = manager_->WaitForConsistency(flags_);
}

CConsistentAccessGuard::~CConsistentAccessGuard() { manager_->ReleaseConsistency(token_.get()); }

// ------------------------------------------------------------------------ set-up

CDataHandler::~CDataHandler() {
  ReleaseClipboard();
  manager_.reset();
  engine_.reset();
  memory_.reset();
}

void CDataHandler::Initialize(RefPtr<formula::CCalculationEngine> engine,
                              RefPtr<storage::CMemoryHandler> memory,
                              RefPtr<CChangeManager> manager) {
  engine_ = std::move(engine);
  memory_ = std::move(memory);
  manager_ = std::move(manager);
}

template <class Read>
EErrorValue CDataHandler::Guarded(int32_t flags, Read&& read) {
  // A change callback on the worker reads the state as it stands: nothing else changes it. The
  // common cases are decided without a guard object: no shared reference count is touched, so
  // many threads reading at once do not contend.
  switch (manager_->CheckReadAccess(flags)) {
    case CChangeManager::ReadAccess::Granted:
      return read();
    case CChangeManager::ReadAccess::Refused:
      return base::LongChangeRunning;
    case CChangeManager::ReadAccess::NeedsGuard:
      break;
  }
  CConsistentAccessGuard guard(flags, manager_);
  if (guard.HasToken()) {
    if (!guard.IsCurrent()) return base::LongChangeRunning;
  } else if (manager_->IsLongChangeRunning()) {
    return base::LongChangeRunning;
  }
  return read();
}

template <class Read>
EErrorValue CDataHandler::StructureRead(Read&& read) {
  if (manager_->OnWorkerThread()) {
    read();
    return base::NoError;
  }
  if (manager_->IsLongChangeRunning()) return base::LongChangeRunning;
  QueuingRwMutex::scoped_lock lock(manager_->StructureLock(), false);
  read();
  return base::NoError;
}

EErrorValue CDataHandler::ReadChecked(int32_t flags, const std::function<EErrorValue()>& read) {
  return Guarded(flags, read);
}

EErrorValue CDataHandler::CheckValue(const CellAddress& cell) {
  if (!memory_->HasValue(cell)) return base::EmptyCell;
  if (memory_->IsError(cell)) return base::CellHoldsError;
  return base::NoError;
}

// ------------------------------------------------------------------------ writes

uint32_t ValueKindFromVariant(const VARIANT& value) {
  uint32_t type = value.vt;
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

EErrorValue CDataHandler::SetValue(int32_t flags, const CellAddress* cell, const VARIANT& value,
                                   ActionHolder* action) {
  switch (value.vt) {
    case platform::VT_EMPTY:
      return SetString(flags, cell, std::u16string(), action);
    case platform::VT_I4:
      return SetInteger(flags, cell, value.lVal, action);
    case platform::VT_R4:
      return SetNumber(flags, cell, static_cast<double>(value.fltVal), action);
    case platform::VT_R8:
      return SetNumber(flags, cell, value.dblVal, action);
    case platform::VT_DATE:
      if (value.wReserved2 == 0) return SetNumberKind(flags, cell, value.date, 4, action);
      for (uint32_t i = 0; i < 3; ++i) {
        if (value.wReserved2 == kDateSubKinds[i]) {
          return SetNumberKind(flags, cell, value.date, 5 + i, action);
        }
      }
      return base::TypeMismatch;
    case platform::VT_BSTR: {
      const std::u16string_view text = platform::BstrView(value.bstrVal);
      return SetString(flags, cell, std::u16string(text.substr(0, text.find(u'\0'))), action);
    }
    case platform::VT_I8:
      return SetInteger64(flags, cell, value.llVal, action);
    default:
      return base::TypeMismatch;
  }
}

EErrorValue CDataHandler::SetNumberKind(int32_t flags, const CellAddress* cell, double value,
                                        uint32_t kind, ActionHolder* action) {
  if (cell == nullptr) return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CSetDoubleAction>(*this, flags, *cell, value, kind));
  }
  return ApplySetNumber(*this, nullptr, flags, *cell, value, kind);
}

EErrorValue CDataHandler::SetNumber(int32_t flags, const CellAddress* cell, double value,
                                    ActionHolder* action) {
  return SetNumberKind(flags, cell, value, kKindNumber, action);
}

EErrorValue CDataHandler::SetInteger(int32_t flags, const CellAddress* cell, int32_t value,
                                     ActionHolder* action) {
  return SetInteger64(flags, cell, value, action);
}

EErrorValue CDataHandler::SetInteger64(int32_t flags, const CellAddress* cell, int64_t value,
                                       ActionHolder* action) {
  if (cell == nullptr) return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CSetIntegerAction>(*this, flags, *cell, value));
  }
  return ApplySetInteger(*this, nullptr, flags, *cell, value);
}

EErrorValue CDataHandler::SetString(int32_t flags, const CellAddress* cell,
                                    const std::u16string& text, ActionHolder* action) {
  if (cell == nullptr) return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CSetStringAction>(*this, flags, *cell, text));
  }
  return ApplySetString(*this, nullptr, flags, *cell, text);
}

EErrorValue CDataHandler::SetFormula(int32_t flags, const CellAddress* cell,
                                     const std::u16string& formula, ActionHolder* action) {
  if (cell == nullptr) return base::InvalidArgument;
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CSetFormulaAction>(*this, flags, *cell, formula));
  }
  return ApplySetFormula(*this, nullptr, flags, *cell, formula);
}

RefPtr<data_handler::IPreparedFormula> CDataHandler::PrepareFormula(const CellAddress& cell,
                                                                    const std::u16string& formula) {
  try {
    RefPtr<CPrecompiledFormula> prepared = manager_->PrecompileFormula(cell, formula);
    if (!prepared) return nullptr;
    prepared->KeepSource(formula);
    return prepared;
  } catch (...) {
    return nullptr;  // compiled when it is written, which reports what fails
  }
}

RefPtr<data_handler::IPreparedFormula> CDataHandler::PrepareFormulaLike(
    const CellAddress& cell, const std::u16string& formula, data_handler::IPreparedFormula* like) {
  try {
    RefPtr<CPrecompiledFormula> prepared = manager_->PrecompileFormulaLike(
        cell, formula, like == nullptr ? nullptr : dynamic_cast<CPrecompiledFormula*>(like));
    if (!prepared) return nullptr;
    prepared->KeepSource(formula);
    return prepared;
  } catch (...) {
    return nullptr;  // compiled when it is written, which reports what fails
  }
}

EErrorValue CDataHandler::SetPreparedFormula(int32_t flags, const CellAddress* cell,
                                             const std::u16string& formula,
                                             data_handler::IPreparedFormula* prepared,
                                             ActionHolder* action) {
  if (cell == nullptr) return base::InvalidArgument;
  // An action compiles its formula when it is done, like SetFormula's.
  if (action != nullptr) return SetFormula(flags, cell, formula, action);
  auto* own = dynamic_cast<CPrecompiledFormula*>(prepared);
  if (own == nullptr || !own->Claim(*engine_, *cell, formula)) {
    return ApplySetFormula(*this, nullptr, flags, *cell, formula);
  }
  return ApplySetPreparedFormula(*this, nullptr, flags, *cell, formula,
                                 RefPtr<CPrecompiledFormula>(own));
}

void CDataHandler::WaitForQueuedChanges() { CConsistentAccessGuard guard(1, manager_); }

namespace {
class CRecalculationPoint final : public base::CReferenceCountImpl<IRecalculationPoint> {
 public:
  explicit CRecalculationPoint(RefPtr<CConsistencyRequestNode> node) : node(std::move(node)) {}
  RefPtr<CConsistencyRequestNode> node;
};
}  // namespace

void CDataHandler::HoldRecalculation(bool hold) { manager_->HoldRecalculation(hold); }

RefPtr<IRecalculationPoint> CDataHandler::QueueRecalculationPoint() {
  RefPtr<CConsistencyRequestNode> node = manager_->QueueRecalculationPoint();
  if (!node) return nullptr;
  return base::MakeRef<CRecalculationPoint>(std::move(node));
}

void CDataHandler::WaitForRecalculationPoint(IRecalculationPoint* point) {
  if (point != nullptr)
    manager_->WaitForRecalculationPoint(static_cast<CRecalculationPoint*>(point)->node);
}

// ------------------------------------------------------------------------ reads

EErrorValue CDataHandler::GetValue(int32_t flags, const CellAddress* cell, VARIANT* value) {
  if (cell == nullptr || value == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    if (const EErrorValue s = CheckValue(*cell); s != base::NoError) return s;
    const uint32_t kind = memory_->GetValueType(*cell);
    if (kind < 1 || kind > 7) return base::TypeMismatch;
    const bool inPlace = (kind == 2 && value->vt == platform::VT_I8) ||
                         (kind == 3 && value->vt == platform::VT_R8) ||
                         (kind >= 4 && value->vt == platform::VT_DATE);
    if (!inPlace) platform::VariantClear(value);
    switch (kind) {
      case 1: {
        const std::u16string text = memory_->GetText(*cell);
        platform::BSTR s =
            platform::SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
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
        value->wReserved2 = kind == 4 ? 0 : kDateSubKinds[kind - 5];
        value->date = memory_->GetNumber(*cell);
        break;
    }
    return base::NoError;
  });
}

EErrorValue CDataHandler::GetValueType(int32_t flags, const CellAddress* cell, int32_t* kind) {
  if (cell == nullptr || kind == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    if (const EErrorValue s = CheckValue(*cell); s != base::NoError) return s;
    *kind = static_cast<int32_t>(memory_->GetValueType(*cell));
    return base::NoError;
  });
}

EErrorValue CDataHandler::GetNumberAndKind(int32_t flags, const CellAddress* cell, int32_t* kind,
                                           double* value) {
  if (cell == nullptr || kind == nullptr || value == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    if (const EErrorValue s = CheckValue(*cell); s != base::NoError) return s;
    const uint32_t k = memory_->GetValueType(*cell);
    *kind = static_cast<int32_t>(k);
    if (k < 3 || k > 6) return base::TypeMismatch;
    *value = memory_->GetNumber(*cell);
    return base::NoError;
  });
}

EErrorValue CDataHandler::GetNumber(int32_t flags, const CellAddress* cell, double* value) {
  int32_t kind = 0;
  return GetNumberAndKind(flags, cell, &kind, value);
}

EErrorValue CDataHandler::GetInteger(int32_t flags, const CellAddress* cell, int32_t* value) {
  if (value == nullptr) return base::InvalidArgument;
  int64_t wide = 0;
  const EErrorValue s = GetInteger64(flags, cell, &wide);
  if (s == base::NoError) *value = static_cast<int32_t>(static_cast<uint64_t>(wide));
  return s;
}

EErrorValue CDataHandler::GetInteger64(int32_t flags, const CellAddress* cell, int64_t* value) {
  if (cell == nullptr || value == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    if (const EErrorValue s = CheckValue(*cell); s != base::NoError) return s;
    if (memory_->GetValueType(*cell) != kKindInteger) return base::TypeMismatch;
    *value = memory_->GetInteger(*cell);
    return base::NoError;
  });
}

EErrorValue CDataHandler::GetText(int32_t flags, const CellAddress* cell, std::u16string* text) {
  if (cell == nullptr || text == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    const EErrorValue s = CheckValue(*cell);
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

EErrorValue CDataHandler::GetFormula(int32_t flags, const CellAddress* cell, std::u16string* text) {
  if (cell == nullptr || text == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    if (!memory_->HasFormula(*cell)) return base::EmptyCell;
    storage::RefPtr<storage::IFormula> entry = memory_->GetFormula(*cell);
    if (!entry) return base::EmptyCell;
    RefPtr<formula::CFormulaRep> rep = engine_->GetFormulaRep(entry->GetId());
    if (!rep) return base::EmptyCell;
    *text = rep->GetFormulaText(*cell);
    return base::NoError;
  });
}

EErrorValue CDataHandler::IsEmpty(int32_t flags, const CellAddress* cell, bool* empty) {
  if (cell == nullptr || empty == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    *empty = !memory_->HasValue(*cell);
    return base::NoError;
  });
}

EErrorValue CDataHandler::HasFormula(int32_t flags, const CellAddress* cell, bool* hasFormula) {
  if (cell == nullptr || hasFormula == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    *hasFormula = memory_->HasFormula(*cell);
    return base::NoError;
  });
}

EErrorValue CDataHandler::GetCellFormat(int32_t, const CellAddress* cell, std::u16string* text) {
  if (cell == nullptr || text == nullptr) return base::InvalidArgument;
  *text = memory_->GetCellFormat(*cell);
  return base::NoError;
}

EErrorValue CDataHandler::GetFormattedText(int32_t flags, const CellAddress* cell,
                                           std::u16string* text) {
  if (cell == nullptr || text == nullptr) return base::InvalidArgument;
  const auto read = [&]() -> EErrorValue {
    *text = memory_->GetFormattedText(*cell);
    return base::NoError;
  };
  if ((flags & 1) == 0) return read();
  return Guarded(flags, read);
}

EErrorValue CDataHandler::ReadCellOutput(int32_t flags, const CellAddress& cell,
                                         data_handler::CellOutput& out) {
  using Value = data_handler::CellOutput::Value;
  out.empty = true;
  out.hasFormula = false;
  out.value = Value::None;
  out.hasFormulaText = false;
  return Guarded(flags, [&]() -> EErrorValue {
    // The answers of IsEmpty, HasFormula, GetValueType, the value getters and GetFormula, all
    // taken from the one record.
    const storage::CellRecord record = memory_->ReadRecord(cell);
    const uint32_t recordFlags = record.Flags();
    const bool hasValue = (recordFlags & storage::kFlagHasValue) != 0;
    const int32_t formulaId = static_cast<int32_t>(record.FormulaId());
    out.empty = !hasValue;
    out.hasFormula = formulaId != 0;
    if (!hasValue && formulaId == 0) return base::NoError;
    const uint32_t kind = record.Kind();
    if (hasValue && (recordFlags & storage::kFlagError) != 0) {
      out.text.clear();
      if (kind == kKindText)
        out.text = memory_->ReadString(static_cast<int32_t>(record.StringId()));
      out.value = Value::Text;
    } else if (hasValue) {
      if (kind == kKindText) {
        out.text = memory_->ReadString(static_cast<int32_t>(record.StringId()));
        out.value = Value::Text;
      } else if (kind == kKindInteger) {
        out.integer = record.Integer();
        out.value = Value::Integer;
      } else if (kind >= 3 && kind <= 6) {
        out.number = record.Number();
        out.value = Value::Number;
      }
    }
    // The entry's id without a reference on the entry: many cells share one entry, and
    // counting it from every output thread would make them contend.
    if (formulaId != 0) {
      if (const int32_t entryId = memory_->FormulaIdOf(cell); entryId != 0) {
        // With flags 0 the caller holds a consistency guard: no formula is replaced meanwhile,
        // so the formula is read without the table's lock and count, which the output threads
        // would otherwise contend for.
        RefPtr<formula::CFormulaRep> counted;
        formula::CFormulaRep* rep = nullptr;
        if (flags == 0) {
          rep = engine_->FormulaRepWhileStill(entryId);
        } else {
          counted = engine_->GetFormulaRep(entryId);
          rep = counted.get();
        }
        if (rep != nullptr) {
          rep->WriteFormulaText(cell, RenderScratchOf(out), out.formula);
          out.hasFormulaText = true;
        }
      }
    }
    return base::NoError;
  });
}

EErrorValue CDataHandler::CheckFormula(int32_t, const std::u16string& formula) {
  RefPtr<formula::CFormulaRep> compiled;
  // Sheet names are read under the structure lock: the worker may be changing them.
  return CompileBesideWorker(*engine_, manager_->FormulaContext(),
                             manager_->CallerSheetLookup(manager_->SheetGeneration()), formula,
                             CellAddress{0, 0, 0}, compiled);
}

RefPtr<data_handler::IConsistentAccessGuard> CDataHandler::GetConsistentAccessGuard() {
  return base::MakeRef<CConsistentAccessGuard>(1, manager_);
}

// ------------------------------------------------------------------------ sheets

EErrorValue CDataHandler::GetSheetCount(int32_t flags, int32_t* count) {
  if (count == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    *count = memory_->GetSheetCount();
    return base::NoError;
  });
}

EErrorValue CDataHandler::GetSheetName(int32_t flags, int32_t sheet, std::u16string* name) {
  if (name == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    *name = memory_->GetSheetName(sheet);
    if (name->empty()) {
      const std::string digits = std::to_string(sheet);
      *name = u"Sheet" + std::u16string(digits.begin(), digits.end());
    }
    return base::NoError;
  });
}

EErrorValue CDataHandler::GetSheetIndex(int32_t flags, const std::u16string& name, int32_t* sheet) {
  if (sheet == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    *sheet = memory_->GetSheetIndex(name);
    return base::NoError;
  });
}

EErrorValue CDataHandler::SetSheetName(int32_t flags, int32_t sheet, const std::u16string& name,
                                       ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CSetSheetNameAction>(*this, flags, sheet, name));
  }
  return ApplySetSheetName(*this, nullptr, flags, sheet, name);
}

EErrorValue CDataHandler::InsertSheets(int32_t flags, int32_t position, int32_t count,
                                       ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action,
                          base::MakeRef<CInsertSheetsAction>(*this, flags, position, count));
  }
  return ApplyInsertSheets(*this, nullptr, flags, position, count);
}

EErrorValue CDataHandler::DeleteSheets(int32_t flags, int32_t first, int32_t count,
                                       ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CDeleteSheetsAction>(*this, flags, first, count));
  }
  return ApplyDeleteSheets(*this, nullptr, flags, first, count);
}

// ------------------------------------------------------------------------ flags and state

EErrorValue CDataHandler::GetFlag(int32_t flags, int32_t bit, bool* value) {
  if (value == nullptr) return base::InvalidArgument;
  return Guarded(flags, [&]() -> EErrorValue {
    *value = memory_->TestDocumentFlag(FlagMask(bit));
    return base::NoError;
  });
}

EErrorValue CDataHandler::SetFlag(int32_t, int32_t bit, bool value, ActionHolder* action) {
  if (action != nullptr) {
    return HandBackAction(action, base::MakeRef<CSetFlagAction>(*this, FlagMask(bit), value));
  }
  return ApplySetFlag(*this, nullptr, FlagMask(bit), value);
}

EErrorValue CDataHandler::GetLastUsedRow(int32_t* row, int32_t sheet, int32_t firstColumn,
                                         int32_t lastColumn) {
  if (row == nullptr) return base::InvalidArgument;
  return StructureRead([&] { *row = memory_->GetLastUsedRow(sheet, firstColumn, lastColumn); });
}

EErrorValue CDataHandler::GetLastUsedColumn(int32_t* column, int32_t sheet, int32_t firstRow,
                                            int32_t lastRow) {
  if (column == nullptr) return base::InvalidArgument;
  return StructureRead([&] { *column = memory_->GetLastUsedColumn(sheet, firstRow, lastRow); });
}

EErrorValue CDataHandler::IsCellPending(const CellAddress* cell, bool* pending) {
  if (cell == nullptr || pending == nullptr) return base::InvalidArgument;
  *pending = manager_->IsCellPending(*cell);
  return base::NoError;
}

EErrorValue CDataHandler::IsBusy(bool* busy) {
  if (busy == nullptr) return base::InvalidArgument;
  *busy = manager_->IsBusy();
  return base::NoError;
}

EErrorValue CDataHandler::SetChangeCallback(ChangeCallback callback) {
  manager_->SetChangeCallback(std::move(callback));
  return base::NoError;
}

EErrorValue CDataHandler::IsModified(bool* modified) {
  if (modified == nullptr) return base::InvalidArgument;
  *modified = memory_->IsModified();
  return base::NoError;
}

EErrorValue CDataHandler::SetModified(bool modified) {
  memory_->SetModified(modified);
  return base::NoError;
}

}  // namespace sheet::data_handler
