// CFormulaTable: interning and release of formula entries.
#include "storage/cells/formula_table.h"

#include <algorithm>

#include "storage/cells/cell_record.h"
#include "storage/common/formula_data.h"
#include "storage/common/internal_error.h"

namespace sheet::storage {

// Keeps one reference-counted entry per formula text, shared by the cells that use it. An id is
// the slot index plus one, so 0 can mean no formula, and freed slots become holes for reuse while
// other ids stay put. When the last reference goes, the destructor first takes the entry out of
// the table and then releases its text and stored cell set. Loading calls PlaceLoaded for the
// entries and then FinishLoad to find the holes.
CFormulaData::~CFormulaData() {
  if (owner_ == nullptr) return;
  owner_->DropFormulaSlot(id_, textId_);
  owner_->Strings().ReleaseString(textId_);
  owner_->AreaSets().ReleaseAreaSet(storedCellsId_);
}

std::u16string CFormulaData::GetText() const {
  return owner_ == nullptr ? std::u16string() : owner_->Strings().ReadString(textId_);
}

// Null stands both for a detached entry and for an empty list.
RefPtr<IAreaSet> CFormulaData::GetCells() const {
  // A copy of the list as it stands, registered nowhere: the holder sees it unchanged while the
  // entry's own list goes on changing.
  if (owner_ == nullptr || cells_.IsEmpty()) return nullptr;
  return base::MakeRef<CAreaSetData>(nullptr, 0, cells_.Snapshot());
}

RefPtr<CFormulaData> CFormulaTable::GetFormulaEntry(int32_t id) {
  return RefPtr<CFormulaData>(EntryAt(id));
}

// Takes over the caller's reference on textId on every normal path, and the returned id carries
// one entry reference for the caller.
int32_t CFormulaTable::FindOrCreateFormula(int32_t textId) {
  if (auto it = formulaByText_.find(textId); it != formulaByText_.end()) {
    formulas_[it->second - 1]->AddRef();
    shared_.MarkModified();
    strings_.ReleaseString(textId);  // the entry already holds its text
    return it->second;
  }
  const bool reuseHole = !holes_.empty();
  // With three slots and a hole at index 1 the new id is 2; without holes it is 4.
  const int32_t id = reuseHole ? *holes_.begin() + 1 : static_cast<int32_t>(formulas_.size()) + 1;
  // Formula ids live in 24 bits of the cell record.
  if (static_cast<uint32_t>(id) > kMaxRecordId) {
    strings_.ReleaseString(textId);
    ThrowInternalError(u"Failed to get formula data for cell");
  }
  auto* entry = new CFormulaData(this, id, textId);
  entry->AddRef();
  if (reuseHole) {
    holes_.erase(holes_.begin());
    formulas_[id - 1] = entry;
  } else {
    formulas_.push_back(entry);
  }
  formulaByText_.emplace(textId, id);
  shared_.MarkModified();
  return id;
}

void CFormulaTable::ReleaseFormula(int32_t id) {
  if (id <= 0 || static_cast<size_t>(id) > formulas_.size() || formulas_[id - 1] == nullptr) return;
  shared_.MarkModified();
  // This may destroy the entry and empty its slot through DropFormulaSlot, so the entry must not
  // be touched afterwards.
  formulas_[id - 1]->Release();
}

void CFormulaTable::DropFormulaSlot(int32_t id, int32_t textId) {
  if (id <= 0 || static_cast<size_t>(id) > formulas_.size()) return;
  formulas_[id - 1] = nullptr;
  holes_.insert(id - 1);
  // The text is forgotten only if it still leads to this id.
  if (auto it = formulaByText_.find(textId); it != formulaByText_.end() && it->second == id)
    formulaByText_.erase(it);
  shared_.MarkModified();
}

// Turns each live entry's cell list into a stored area set and records its id, with 0 for an empty
// list.
void CFormulaTable::StoreCellSets() {
  // Interning creates or finds sets: the document itself is unchanged.
  const bool modified = shared_.modified.load(std::memory_order_relaxed);
  for (CFormulaData* entry : formulas_) {
    if (entry == nullptr) continue;
    const int32_t previous = entry->StoredCellsId();
    const CFormulaCells& cells = entry->Cells();
    const int32_t current =
        cells.IsEmpty() ? 0 : areaSets_.FindOrCreateAreaSet(cells.Snapshot(), false);
    entry->SetStoredCellsId(current);
    areaSets_.ReleaseAreaSet(previous);  // after the new reference: an unchanged set stays
  }
  shared_.modified.store(modified, std::memory_order_relaxed);
}

void CFormulaTable::PlaceLoaded(int32_t id, int32_t refCount, int32_t textId,
                                int32_t cellsSetId) {
  if (id <= 0 || static_cast<uint32_t>(id) > kMaxRecordId)
    ThrowInternalError(u"Stored record id invalid or repeated");
  // Entries may arrive in any order: id 5 in an empty table makes five slots, the first four null.
  if (formulas_.size() < static_cast<size_t>(id))
    formulas_.resize(static_cast<size_t>(id), nullptr);
  if (formulas_[id - 1] != nullptr || !formulaByText_.emplace(textId, id).second)
    ThrowInternalError(u"Stored record id invalid or repeated");
  auto* entry = new CFormulaData(this, id, textId);
  // The count comes from storage, so no reference is added here; a negative one becomes 0.
  entry->InitRefCount(std::max(refCount, 0));
  entry->SetStoredCellsId(cellsSetId);
  formulas_[id - 1] = entry;
}

// Needed after the last PlaceLoaded, since gaps left by loading are reused only once they are
// listed as holes.
void CFormulaTable::FinishLoad() {
  holes_.clear();
  for (size_t i = 0; i < formulas_.size(); ++i)
    if (formulas_[i] == nullptr) holes_.insert(static_cast<int32_t>(i));
}

void CFormulaTable::Reset() {
  for (CFormulaData*& entry : formulas_) {
    if (entry != nullptr) {
      // Detaching first makes the destructor return early, so it doesn't alter the table during
      // this loop.
      entry->Detach();
      entry->Delete();
    }
  }
  formulas_.clear();
  holes_.clear();
  formulaByText_.clear();
}

}  // namespace sheet::storage
