// Cell values, texts and formula entries of the memory handler.
#include "storage/cell_record_values.h"
#include "storage/error_text.h"
#include "storage/internal_error.h"
#include "storage/memory_handler.h"

namespace sheet::storage {
namespace {

bool Has(const CellRecord& r, uint32_t flag) { return RecordHas(r, flag); }

}  // namespace

// ------------------------------------------------------------------------------ formula data

CFormulaData::~CFormulaData() {
  // An entry without an owner has no slot or text to give back. Otherwise the slot and its text
  // mapping go first, while the entry still holds the text, so the mapping does not outlive that
  // reference.
  if (owner_ == nullptr) return;
  owner_->DropFormulaSlot(id_, textId_);
  owner_->ReleaseString(textId_);
}

std::u16string CFormulaData::GetText() const {
  return owner_ == nullptr ? std::u16string() : owner_->ReadString(textId_);
}

RefPtr<IAreaSet> CFormulaData::GetCells() const {
  // A copy of the list as it stands, registered nowhere: the holder sees it unchanged while the
  // entry's own list goes on changing.
  if (owner_ == nullptr || cells_.IsEmpty()) return nullptr;
  return base::MakeRef<CAreaSetData>(nullptr, 0, cells_.Snapshot());
}

// Takes over the caller's reference on textId: a new entry keeps it, a known entry has its own, so
// the extra one is released. The returned id carries one formula reference for the caller, to be
// stored in a cell or given back with ReleaseFormula.
int32_t CMemoryHandler::FindOrCreateFormula(int32_t textId) {
  if (auto it = formulaByText_.find(textId); it != formulaByText_.end()) {
    formulas_[it->second - 1]->AddRef();
    MarkModified();
    ReleaseString(textId);  // the entry already holds its text
    return it->second;
  }
  const bool reuseHole = !formulaHoles_.empty();
  // An id is the slot index plus one, since 0 in a record means no formula. A hole at index 4
  // gives id 5; with no holes and 7 slots the new id is 8.
  const int32_t id =
      reuseHole ? *formulaHoles_.begin() + 1 : static_cast<int32_t>(formulas_.size()) + 1;
  // Formula ids live in 24 bits of the cell record.
  if (static_cast<uint32_t>(id) > kMaxRecordId) {
    ReleaseString(textId);
    ThrowInternalError(u"Failed to get formula data for cell");
  }
  auto* entry = new CFormulaData(this, id, textId);
  entry->AddRef();
  if (reuseHole) {
    formulaHoles_.erase(formulaHoles_.begin());
    formulas_[id - 1] = entry;
  } else {
    formulas_.push_back(entry);
  }
  formulaByText_.emplace(textId, id);
  MarkModified();
  return id;
}

RefPtr<CFormulaData> CMemoryHandler::GetFormulaEntry(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > formulas_.size()) return nullptr;
  return RefPtr<CFormulaData>(formulas_[id - 1]);
}

// Gives back one reference. The last one destroys the entry, whose destructor empties this slot
// through DropFormulaSlot, so the pointer must not be used afterwards.
void CMemoryHandler::ReleaseFormula(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > formulas_.size() || formulas_[id - 1] == nullptr) return;
  MarkModified();
  formulas_[id - 1]->Release();
}

void CMemoryHandler::DropFormulaSlot(int32_t id, int32_t textId) {
  if (id <= 0 || static_cast<size_t>(id) > formulas_.size()) return;
  // The slot is set to null, not erased, because erasing would shift the ids of later entries that
  // cells have stored.
  formulas_[id - 1] = nullptr;
  formulaHoles_.insert(id - 1);
  if (auto it = formulaByText_.find(textId); it != formulaByText_.end() && it->second == id)
    formulaByText_.erase(it);
  MarkModified();
}

void CMemoryHandler::RemoveCellFromFormula(int32_t formulaId, const CellAddress& address,
                                           const char16_t* error) {
  // The temporary reference is reset before ReleaseFormula, so the cell's own reference can be the
  // last and free the entry there. The record is not touched: SetText and SetFormula replace its
  // formula id beforehand.
  RefPtr<CFormulaData> entry = GetFormulaEntry(formulaId);
  if (!entry) ThrowInternalError(error);
  entry->Cells().Remove(address);
  entry.reset();
  ReleaseFormula(formulaId);
}

// Changes the cell list only. The reference count and the record's formula id stay as they are, so
// the caller must keep them in step. An IFormula of another class is ignored.
void CMemoryHandler::LinkFormulaCell(IFormula* entry, const CellAddress& address) {
  auto* data = dynamic_cast<CFormulaData*>(entry);
  if (data == nullptr) return;
  if (data->Cells().Add(address)) MarkModified();
}

void CMemoryHandler::UnlinkFormulaCell(IFormula* entry, const CellAddress& address) {
  auto* data = dynamic_cast<CFormulaData*>(entry);
  if (data == nullptr) return;
  if (data->Cells().Remove(address)) MarkModified();
}

// ---------------------------------------------------------------------- record field access

template <class F>
void CMemoryHandler::UpdateRecord(const CellAddress& address, F&& change) {
  // The change works on a copy that is stored back whole, so fields set in one call land together.
  // It runs under the store lock and should touch only the record it is given, as the callers here
  // do. Without a block to write, the change is not called.
  QueuingMutex::scoped_lock lock(storeMutex_);
  RefPtr<CCellBlock> block = cellStore_->GetBlockForWrite(address);
  if (!block) return;
  const BlockMemory& memory = block->Memory();
  if (unsigned char* p = cellStore_->GetCellRecord(address, memory.Query())) {
    CellRecord r = LoadRecord(p);
    change(r);
    StoreRecord(p, r);
  }
  memory.Notify();
  MarkModified();
}

CellRecord CMemoryHandler::ReadRecord(const CellAddress& address) {
  CellRecord r;
  if (!cellStore_ || !cellStore_->ReadCellRecord(address, r)) return CellRecord{};
  return r;
}

// This and the field writers below count no references: the caller must hold the one for the new
// id and release the one for the old.
void CMemoryHandler::WriteStringPayload(const CellAddress& address, int32_t id, bool setKind) {
  UpdateRecord(address, [&](CellRecord& r) {
    r.SetStringId(static_cast<uint32_t>(id));
    if (setKind) r.SetKind(KindText);
  });
}

void CMemoryHandler::WriteFlags(const CellAddress& address, uint32_t flags) {
  UpdateRecord(address, [&](CellRecord& r) { r.SetFlags(flags); });
}

void CMemoryHandler::WriteValueKind(const CellAddress& address, uint32_t kind) {
  UpdateRecord(address, [&](CellRecord& r) { r.SetKind(kind); });
}

void CMemoryHandler::WriteFormulaId(const CellAddress& address, int32_t id) {
  UpdateRecord(address, [&](CellRecord& r) { r.SetFormulaId(static_cast<uint32_t>(id)); });
}

void CMemoryHandler::WriteAttributeSetId(const CellAddress& address, int32_t id) {
  UpdateRecord(address, [&](CellRecord& r) { r.SetAttributeSetId(static_cast<uint32_t>(id)); });
}

// ----------------------------------------------------------------------------------- values

void CMemoryHandler::PrepareCellForWrite(const CellAddress& address, bool unlink,
                                         IFormulaUnlinkObserver* observer) {
  // Gives back what the old value holds. The record still carries the released string id on
  // return, so the caller must overwrite or clear the value at once. With unlink false a formula
  // stays linked and the observer is not called.
  const CellRecord r = ReadRecord(address);
  const int32_t formulaId = static_cast<int32_t>(r.FormulaId());
  if (!Has(r, kFlagHasValue) && formulaId == 0) return;
  if (unlink && formulaId != 0) {
    if (RefPtr<CFormulaData> entry = GetFormulaEntry(formulaId)) {
      entry->Cells().Remove(address);
      entry.reset();
      // The cell has left the list but its reference is not yet released, so the formula id passed
      // here still names a live entry.
      if (observer != nullptr) observer->UnlinkFormula(formulaId, address);
      ReleaseFormula(formulaId);
      WriteFormulaId(address, 0);
    }
  }
  if (r.Kind() == KindText) ReleaseString(static_cast<int32_t>(r.StringId()));
}

void CMemoryHandler::ClearValue(const CellAddress& address, bool unlink,
                                IFormulaUnlinkObserver* observer) {
  PrepareCellForWrite(address, unlink, observer);
  CellRecord current;
  if (!cellStore_->ReadCellRecord(address, current)) return;  // no block: already empty
  UpdateRecord(address, [](CellRecord& r) { r.ClearValue(); });
}

double CMemoryHandler::GetNumber(const CellAddress& address) {
  return RecordNumber(ReadRecord(address));
}

int64_t CMemoryHandler::GetInteger(const CellAddress& address) {
  return RecordInteger(ReadRecord(address));
}

// With unlink false the formula id survives, so a cell can hold a formula and its value. SetFlags
// replaces the whole set, so pending calculation and error marks go. A kind out of range, such as
// -1 cast to 4294967295, becomes KindNumber.
void CMemoryHandler::SetNumber(const CellAddress& address, double value, uint32_t kind,
                               bool unlink) {
  // Only the number and date kinds hold doubles.
  if (kind < KindNumber || kind > KindDate7) kind = KindNumber;
  PrepareCellForWrite(address, unlink, nullptr);
  UpdateRecord(address, [&](CellRecord& r) {
    r.SetNumber(value);
    r.SetFlags(kFlagHasValue);
    r.SetKind(kind);
  });
}

void CMemoryHandler::SetInteger(const CellAddress& address, int64_t value, bool unlink) {
  PrepareCellForWrite(address, unlink, nullptr);
  UpdateRecord(address, [&](CellRecord& r) {
    r.SetInteger(value);
    r.SetFlags(kFlagHasValue);
    r.SetKind(KindInteger);
  });
}

std::u16string CMemoryHandler::GetText(const CellAddress& address) {
  const CellRecord r = ReadRecord(address);
  if (!Has(r, kFlagHasValue) || r.Kind() != KindText) return {};
  return ReadString(static_cast<int32_t>(r.StringId()));
}

void CMemoryHandler::SetText(const CellAddress& address, std::u16string_view text, bool unlink,
                             bool textKind) {
  if (text.empty()) {
    ClearValue(address, unlink, nullptr);
    return;
  }
  const CellRecord r = ReadRecord(address);
  int32_t old = 0;
  if (r.Kind() == KindText) {
    old = static_cast<int32_t>(r.StringId());
    if (old == 0) ThrowInternalError(u"Failed to get string data for cell");
  }
  int32_t formulaId = static_cast<int32_t>(r.FormulaId());
  // The new text is added before the old one is released. Writing a text over itself thus takes
  // its count from 1 to 2 and back to 1; releasing first would drop it to 0 in between.
  const int32_t id = AddString(text);
  UpdateRecord(address, [&](CellRecord& rec) {
    rec.SetStringId(static_cast<uint32_t>(id));
    if (unlink) rec.SetFormulaId(0);
    rec.SetFlags(kFlagHasValue);
    rec.SetKind(KindText);
  });
  (void)textKind;  // the kind is written together with the payload either way
  if (!unlink) formulaId = 0;
  if (old != 0) ReleaseString(old);
  if (formulaId != 0) RemoveCellFromFormula(formulaId, address, u"No formula data found");
}

void CMemoryHandler::SetError(const CellAddress& address, EErrorValue code) {
  // The text goes in first because SetText replaces all flags and would wipe the error mark. The
  // formula link is kept.
  SetText(address, ErrorTextFromCode(code), false, false);
  UpdateRecord(address, [](CellRecord& r) { r.SetFlags(r.Flags() | kFlagError); });
}

EErrorValue CMemoryHandler::GetErrorCode(const CellAddress& address) {
  return ErrorCodeFromText(GetText(address));
}

void CMemoryHandler::SetFormula(const CellAddress& address, std::u16string_view text) {
  SetFormula(address, text, TextHash(text));
}

// Returns the entry id. The cell loses its value until calculated: the kind becomes none, so the
// string id left in the record no longer counts as text and its reference can be released below.
int32_t CMemoryHandler::SetFormula(const CellAddress& address, std::u16string_view text,
                                   uint32_t textHash) {
  const CellRecord r = ReadRecord(address);
  int32_t old = 0;
  if (r.Kind() == KindText) {
    old = static_cast<int32_t>(r.StringId());
    if (old == 0) ThrowInternalError(u"Failed to get string data for cell");
  }
  int32_t previous = static_cast<int32_t>(r.FormulaId());
  const int32_t textId = AddString(text, textHash);
  const auto markForCalculation = [](CellRecord& rec) {
    rec.SetFlags(kFlagNeedsCalculation);
    rec.SetKind(KindNone);
  };
  int32_t entryId = 0;
  try {
    entryId = FindOrCreateFormula(textId);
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
  // FindOrCreateFormula added a reference for this call. Setting a cell's own formula again takes
  // the entry from, say, 1 to 2, and this release brings it back to 1. Nothing is left to unlink,
  // hence previous becomes 0.
  if (sameEntry) {
    ReleaseFormula(entryId);  // the cell already holds its reference
    previous = 0;
  } else {
    CFormulaData* entry = formulas_[entryId - 1];
    if (entry == nullptr) ThrowInternalError(u"Failed to get formula data for cell");
    entry->Cells().Add(address);
  }
  if (old != 0) ReleaseString(old);
  if (previous != 0) RemoveCellFromFormula(previous, address, u"No formula data found");
  return entryId;
}

RefPtr<IFormula> CMemoryHandler::GetFormula(const CellAddress& address) {
  return GetFormulaEntry(static_cast<int32_t>(ReadRecord(address).FormulaId()));
}

RefPtr<IString> CMemoryHandler::GetStringData(const CellAddress& address) {
  const CellRecord r = ReadRecord(address);
  if (r.Kind() != KindText) return nullptr;
  return GetString(static_cast<int32_t>(r.StringId()));
}

uint32_t CMemoryHandler::GetValueType(const CellAddress& address) {
  return ReadRecord(address).Kind();
}

uint32_t CMemoryHandler::ReadValue(const CellAddress& address, double& number, int64_t& integer) {
  return RecordReadValue(ReadRecord(address), number, integer);
}

void CMemoryHandler::MarkForCalculation(const CellAddress& address) {
  // The mark is added to the existing flags, so the old value stays readable while it waits,
  // unlike in SetFormula, which drops it.
  UpdateRecord(address, [](CellRecord& r) { r.SetFlags(r.Flags() | kFlagNeedsCalculation); });
}

bool CMemoryHandler::HasFormula(const CellAddress& address) {
  return RecordHasFormula(ReadRecord(address));
}

int32_t CMemoryHandler::FormulaIdOf(const CellAddress& address) {
  const int32_t id = static_cast<int32_t>(ReadRecord(address).FormulaId());
  // An id whose slot is empty or out of range reads as 0, so a nonzero result names a live entry.
  if (id <= 0 || static_cast<size_t>(id) > formulas_.size() || formulas_[id - 1] == nullptr)
    return 0;
  return id;
}

bool CMemoryHandler::HasValue(const CellAddress& address) {
  return RecordHasValue(ReadRecord(address));
}

bool CMemoryHandler::IsError(const CellAddress& address) {
  return RecordIsError(ReadRecord(address));
}

bool CMemoryHandler::NeedsCalculation(const CellAddress& address) {
  return RecordNeedsCalculation(ReadRecord(address));
}

}  // namespace sheet::storage
