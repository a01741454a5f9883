// CCellValues: record fields, values, texts and formula links of cells.
#include "storage/cells/cell_values.h"

#include <cstring>

#include "storage/common/error_text.h"
#include "storage/common/formula_data.h"
#include "storage/common/internal_error.h"

namespace sheet::storage {
// Changes the values, texts and formula links of cell records and keeps the strings and formula
// entries that records refer to in step with them. A value change reads the record first, because
// the old string id and formula id are needed to give their references back, and then writes
// through UpdateRecord, which locks the store for that one write. The formula table holds the
// entries, while each entry lists its cells, so a cell leaving a formula must be taken off that
// list and its reference released. Row properties follow a separate path of raw bytes in the same
// store.
void CCellValues::RemoveCellFromFormula(int32_t formulaId, const CellAddress& address,
                                        const char16_t* error) {
  RefPtr<CFormulaData> entry = formulas_.GetFormulaEntry(formulaId);
  if (!entry) ThrowInternalError(error);
  entry->Cells().Remove(address);
  entry.reset();
  formulas_.ReleaseFormula(formulaId);
}

// Only the entry's cell list changes here, neither the record's formula id nor the reference
// count. A null entry or another implementation of IFormula is ignored, and the document counts as
// modified only if the list really changed.
void CCellValues::LinkFormulaCell(IFormula* entry, const CellAddress& address) {
  auto* data = dynamic_cast<CFormulaData*>(entry);
  if (data == nullptr) return;
  if (data->Cells().Add(address)) shared_.MarkModified();
}

void CCellValues::UnlinkFormulaCell(IFormula* entry, const CellAddress& address) {
  auto* data = dynamic_cast<CFormulaData*>(entry);
  if (data == nullptr) return;
  if (data->Cells().Remove(address)) shared_.MarkModified();
}

// ---------------------------------------------------------------------- record field access

template <class F>
void CCellValues::UpdateRecord(const CellAddress& address, F&& change, bool onSheetsOnly) {
  // The lock is taken before the sheet count is read, and the load, change and store all happen
  // under it. The change therefore works on the current record and keeps the fields it doesn't
  // touch.
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  if (onSheetsOnly && (address.sheet < 0 || address.sheet >= cellStore_->GetSheetCount())) return;
  RefPtr<CCellBlock> block = cellStore_->GetBlockForWrite(address);
  if (!block) return;
  const BlockMemory& memory = block->Memory();
  if (unsigned char* p = cellStore_->GetCellRecord(address, memory.Query())) {
    CellRecord r = LoadRecord(p);
    change(r);
    StoreRecord(p, r);
  }
  // Notify closes the Query above, also when the block gave no record for the address.
  memory.Notify();
  shared_.MarkModified();
}

// No string reference is taken or given back here, so the caller must account for both the old id
// and the new one.
void CCellValues::WriteStringPayload(const CellAddress& address, int32_t id, bool setKind) {
  UpdateRecord(address, [&](CellRecord& r) {
    r.SetStringId(static_cast<uint32_t>(id));
    if (setKind) r.SetKind(KindText);
  });
}

void CCellValues::WriteFlags(const CellAddress& address, uint32_t flags) {
  UpdateRecord(address, [&](CellRecord& r) { r.SetFlags(flags); });
}

void CCellValues::WriteValueKind(const CellAddress& address, uint32_t kind) {
  UpdateRecord(address, [&](CellRecord& r) { r.SetKind(kind); });
}

void CCellValues::WriteFormulaId(const CellAddress& address, int32_t id) {
  UpdateRecord(address, [&](CellRecord& r) { r.SetFormulaId(static_cast<uint32_t>(id)); });
}

void CCellValues::WriteAttributeSetId(const CellAddress& address, int32_t id) {
  UpdateRecord(address, [&](CellRecord& r) { r.SetAttributeSetId(static_cast<uint32_t>(id)); });
}

// ----------------------------------------------------------------------------------- values

void CCellValues::PrepareCellForWrite(const CellAddress& address, bool unlink,
                                      IFormulaUnlinkObserver* observer) {
  // This snapshot stays valid for the string release at the end, although WriteFormulaId changes
  // the stored record in between. With formula id 5, a text value and unlink set, entry 5 loses
  // the cell, the field becomes 0 and then the string goes back. Without unlink only the string
  // goes back.
  const CellRecord r = ReadRecord(address);
  const int32_t formulaId = static_cast<int32_t>(r.FormulaId());
  if (!RecordHas(r, kFlagHasValue) && formulaId == 0) return;
  if (unlink && formulaId != 0) {
    if (RefPtr<CFormulaData> entry = formulas_.GetFormulaEntry(formulaId)) {
      entry->Cells().Remove(address);
      // The local reference goes first, so that ReleaseFormula below can drop the last one. The
      // observer is called in between, while the cell's own reference still stands.
      entry.reset();
      if (observer != nullptr) observer->UnlinkFormula(formulaId, address);
      formulas_.ReleaseFormula(formulaId);
      WriteFormulaId(address, 0);
    }
  }
  // The record still says text and still carries this id, so the caller must overwrite or clear
  // the value next, or a later write would release the string a second time.
  if (r.Kind() == KindText) strings_.ReleaseString(static_cast<int32_t>(r.StringId()));
}

void CCellValues::ClearValue(const CellAddress& address, bool unlink,
                             IFormulaUnlinkObserver* observer) {
  PrepareCellForWrite(address, unlink, observer);
  CellRecord current;
  if (!cellStore_->ReadCellRecord(address, current)) return;  // no block: already empty
  UpdateRecord(address, [](CellRecord& r) { r.ClearValue(); });
}

// A kind outside the range is stored as a plain number instead of being refused, for example
// KindInteger becomes KindNumber.
void CCellValues::SetNumber(const CellAddress& address, double value, uint32_t kind, bool unlink) {
  // Only the number and date kinds hold doubles.
  if (kind < KindNumber || kind > KindDate7) kind = KindNumber;
  // This must come before the write: once the kind is no longer text, the old string could not be
  // recognised and released.
  PrepareCellForWrite(address, unlink, nullptr);
  UpdateRecord(address, [&](CellRecord& r) {
    r.SetNumber(value);
    // The flags are replaced as a whole, so an earlier error or calculation mark ends with the new
    // value.
    r.SetFlags(kFlagHasValue);
    r.SetKind(kind);
  });
}

void CCellValues::SetInteger(const CellAddress& address, int64_t value, bool unlink) {
  PrepareCellForWrite(address, unlink, nullptr);
  UpdateRecord(address, [&](CellRecord& r) {
    r.SetInteger(value);
    r.SetFlags(kFlagHasValue);
    r.SetKind(KindInteger);
  });
}

RefPtr<IFormula> CCellValues::GetFormula(const CellAddress& address) {
  return RefPtr<IFormula>(formulas_.EntryAt(static_cast<int32_t>(ReadRecord(address).FormulaId())));
}

std::u16string CCellValues::GetText(const CellAddress& address) {
  const CellRecord r = ReadRecord(address);
  if (!RecordHas(r, kFlagHasValue) || r.Kind() != KindText) return {};
  return strings_.ReadString(static_cast<int32_t>(r.StringId()));
}

// Empty text clears the cell instead of storing an empty string. Otherwise the new string, the
// flags, the kind and, with unlink, formula id 0 go into the record in one write, and the old
// references are given back afterwards.
void CCellValues::SetText(const CellAddress& address, std::u16string_view text, bool unlink) {
  if (text.empty()) {
    ClearValue(address, unlink, nullptr);
    return;
  }
  const CellRecord r = ReadRecord(address);
  int32_t old = 0;
  if (r.Kind() == KindText) {
    old = static_cast<int32_t>(r.StringId());
    // A text record without a string id is a broken link, and it is reported before anything has
    // been changed.
    if (old == 0) ThrowInternalError(u"Failed to get string data for cell");
  }
  int32_t formulaId = static_cast<int32_t>(r.FormulaId());
  // The new string is added before the old one is released, so writing the same text again doesn't
  // drop the string in between.
  const int32_t id = strings_.AddString(text);
  UpdateRecord(address, [&](CellRecord& rec) {
    rec.SetStringId(static_cast<uint32_t>(id));
    if (unlink) rec.SetFormulaId(0);
    rec.SetFlags(kFlagHasValue);
    rec.SetKind(KindText);
  });
  // Zero here means that the link stays and the removal below is skipped.
  if (!unlink) formulaId = 0;
  if (old != 0) strings_.ReleaseString(old);
  if (formulaId != 0) RemoveCellFromFormula(formulaId, address, u"No formula data found");
}

// Unlinking is off, so a formula cell keeps its formula while it shows the error. The error flag
// has to be added after SetText, which sets the flags to kFlagHasValue alone.
void CCellValues::SetError(const CellAddress& address, EErrorValue code) {
  SetText(address, ErrorTextFromCode(code), false);
  UpdateRecord(address, [](CellRecord& r) { r.SetFlags(r.Flags() | kFlagError); });
}

// The code is worked out from the cell's text; the error flag is not consulted.
EErrorValue CCellValues::GetErrorCode(const CellAddress& address) {
  return ErrorCodeFromText(GetText(address));
}

int32_t CCellValues::SetFormula(const CellAddress& address, std::u16string_view text,
                                uint32_t textHash) {
  const CellRecord r = ReadRecord(address);
  int32_t old = 0;
  if (r.Kind() == KindText) {
    old = static_cast<int32_t>(r.StringId());
    if (old == 0) ThrowInternalError(u"Failed to get string data for cell");
  }
  int32_t previous = static_cast<int32_t>(r.FormulaId());
  // The reference on this string passes to FindOrCreateFormula, which keeps it in a new entry or
  // gives it back, so it is not released here.
  const int32_t textId = strings_.AddString(text, textHash);
  const auto markForCalculation = [](CellRecord& rec) {
    rec.SetFlags(kFlagNeedsCalculation);
    rec.SetKind(KindNone);
  };
  int32_t entryId = 0;
  try {
    entryId = formulas_.FindOrCreateFormula(textId);
  } catch (...) {
    UpdateRecord(address, markForCalculation);  // what the steps before the failure wrote
    throw;
  }
  // The flags, the kind and the formula id go into the record in one write.
  const bool sameEntry = entryId == previous;
  UpdateRecord(address, [&](CellRecord& rec) {
    markForCalculation(rec);
    if (!sameEntry) rec.SetFormulaId(static_cast<uint32_t>(entryId));
  });
  if (sameEntry) {
    // With two cells on entry 4, setting the same formula again raises the count from 2 to 3, and
    // this brings it back to 2.
    formulas_.ReleaseFormula(entryId);  // the cell already holds its reference
    previous = 0;
  } else {
    CFormulaData* entry = formulas_.EntryAt(entryId);
    if (entry == nullptr) ThrowInternalError(u"Failed to get formula data for cell");
    entry->Cells().Add(address);
  }
  if (old != 0) strings_.ReleaseString(old);
  // By now the record names the new entry, so the previous one may disappear if this was its last
  // reference.
  if (previous != 0) RemoveCellFromFormula(previous, address, u"No formula data found");
  return entryId;
}

// Unlike GetText, this looks at the kind only and not at the value flag.
RefPtr<IString> CCellValues::GetStringData(const CellAddress& address) {
  const CellRecord r = ReadRecord(address);
  if (r.Kind() != KindText) return nullptr;
  return strings_.GetString(static_cast<int32_t>(r.StringId()));
}

// The flag is added to the others and the kind is left alone, so the old value stays readable,
// whereas SetFormula resets both.
void CCellValues::MarkForCalculation(const CellAddress& address) {
  // A mark asks for a computation of what is there: it adds no sheet.
  UpdateRecord(
      address, [](CellRecord& r) { r.SetFlags(r.Flags() | kFlagNeedsCalculation); }, true);
}

// ---------------------------------------------------------------------------- the store

void CCellValues::CreateStore(base::ISpreadsheetHeap* loadHeap,
                              base::ISpreadsheetHeap* allocationHeap) {
  // The cast must be made here, because ICellStoreOwner is a private base and MakeRef could not
  // convert the pointer itself.
  cellStore_ = base::MakeRef<CMemoryHandlerCellStore>(static_cast<ICellStoreOwner*>(this), loadHeap,
                                                      allocationHeap);
}

// ---------------------------------------------------------------------------- row properties

EErrorValue CCellValues::DefineRowProperty(int32_t sheet, int32_t kind, int32_t size) {
  // The size given here is the number of bytes that SetRowProperty and GetRowProperty copy, so
  // their callers' buffers must be at least that long.
  cellStore_->AddRowPropertySize(sheet, kind, size);
  return base::NoError;
}

EErrorValue CCellValues::SetRowProperty(const CellAddress& key, const void* bytes) {
  QueuingMutex::scoped_lock lock(shared_.storeMutex);
  RefPtr<CRowPropertyBlock> block = cellStore_->GetRowPropertyBlockForWrite(key);
  if (!block) return base::ErrorNA;
  const BlockMemory& memory = block->Memory();
  unsigned char* record = cellStore_->GetRowPropertyRecord(key, memory.Query());
  // The arguments are checked only after Query, so this exit needs its own Notify.
  if (record == nullptr || bytes == nullptr) {
    memory.Notify();
    return base::InvalidArgument;
  }
  const int32_t size = cellStore_->GetRowPropertySize(key.sheet, key.column);
  if (size > 0) std::memcpy(record, bytes, static_cast<size_t>(size));
  memory.Notify();
  return base::NoError;
}

EErrorValue CCellValues::GetRowProperty(const CellAddress& key, void* buffer) {
  RefPtr<CRowPropertyBlock> block = cellStore_->GetRowPropertyBlock(key);
  // A missing block is answered before the buffer is checked, so a null buffer gives EmptyCell
  // here and InvalidArgument only when the block exists.
  if (!block) return base::EmptyCell;
  if (buffer == nullptr) return base::InvalidArgument;
  const BlockMemory& memory = block->Memory();
  const unsigned char* record = cellStore_->GetRowPropertyRecord(key, memory.Query());
  const int32_t size = cellStore_->GetRowPropertySize(key.sheet, key.column);
  if (record != nullptr && size > 0) std::memcpy(buffer, record, static_cast<size_t>(size));
  memory.Notify();
  return record == nullptr ? base::InvalidArgument : base::NoError;
}

}  // namespace sheet::storage
