// CRangeSetData: the operations of a registered list of references.
#include <algorithm>

#include "storage/cells/cell_iterators.h"
#include "storage/sets/range_set_table.h"

namespace sheet::storage {

// A registered set frees its own slot when its last reference goes. The references go along
// because the table finds its index entry by their hash. A set without an owner or with id 0 has
// no slot.
CRangeSetData::~CRangeSetData() {
  if (owner_ != nullptr && id_ != 0) owner_->DropRangeSetSlot(id_, references_);
}

RefPtr<IRangeSetIterator> CRangeSetData::CreateIterator(const CellAddress& base) const {
  return CreateReferenceIterator(owner_ != nullptr ? &owner_->Cells() : nullptr, references_, base);
}

// Only the first reference counts, even if a later one starts further up or left; an empty set
// gives -1 in all three parts.
CellAddress CRangeSetData::GetFirstAddress(const CellAddress& base) const {
  if (references_.empty()) return {-1, -1, -1};
  const CellRange r = ReferenceRange(references_.front(), base);
  return {r.sheet, r.column, r.row};
}

// The references may cover the range together: for A1:A10 against A1:A5 and A6:A10, the first
// leaves A6:A10 and the second leaves nothing, so the result is true. An empty set contains no
// range.
bool CRangeSetData::ContainsRange(const CellRange& range, const CellAddress& base) const {
  RangeList rest{range};
  for (const CellReference& r : references_) {
    SubtractRangeFromList(ReferenceRange(r, base), rest);
    if (rest.empty()) return true;
  }
  return false;
}

bool CRangeSetData::ContainsAddress(const CellAddress& address, const CellAddress& base) const {
  return std::any_of(references_.begin(), references_.end(), [&](const CellReference& r) {
    const CellRange range = ReferenceRange(r, base);
    // A range with a count of zero or below is taken to hold no cell.
    return range.columnCount > 0 && range.rowCount > 0 && range.Contains(address);
  });
}

bool CRangeSetData::IntersectsRange(const CellRange& range, const CellAddress& base) const {
  return std::any_of(references_.begin(), references_.end(), [&](const CellReference& r) {
    return ReferenceRange(r, base).Intersects(range);
  });
}

// Intersects every pair of references after resolving both against the base.
RefPtr<IRangeSet> CRangeSetData::Intersect(const IRangeSet& other, const CellAddress& base) const {
  ReferenceList result;
  const int32_t otherCount = other.GetCount();
  RangeList pieces;
  for (const CellReference& outer : references_) {
    const CellRange a = ReferenceRange(outer, base);
    for (int32_t i = 0; i < otherCount; ++i) {
      const CellRange b = ReferenceRange(*other.GetReference(i), base);
      CellRange overlap;
      pieces.clear();
      // Subtract is called for the overlap alone; the left-over pieces are cleared before each
      // pair and not used.
      if (!a.Subtract(b, overlap, pieces)) continue;
      // The overlap is already in resolved coordinates, so it is stored as absolute in sheet,
      // columns and rows; a relative reference would be moved by the base again.
      CellReference r({overlap.column, overlap.LastColumn(), true},
                      {overlap.row, overlap.LastRow(), true}, overlap.sheet, true);
      ReferenceListMergeAdd(r, result);
    }
  }
  return Register(result);
}

// Keeps this set's references first and in order, then adds from the other set just the parts that
// this set does not cover.
RefPtr<IRangeSet> CRangeSetData::Union(const IRangeSet& other) const {
  ReferenceList result = references_;
  const int32_t otherCount = other.GetCount();
  for (int32_t i = 0; i < otherCount; ++i) {
    const ReferenceList rest = ReferenceListMinus(*other.GetReference(i), references_);
    result.insert(result.end(), rest.begin(), rest.end());
  }
  return Register(result);
}

// The pointer leads into this set's own list, so it must not be used after the set is gone.
const CellReference* CRangeSetData::GetReference(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= references_.size()) return nullptr;
  return &references_[static_cast<size_t>(index)];
}

bool CRangeSetData::IsSingleCell() const {
  if (references_.size() != 1) return false;
  const CellReference& r = references_.front();
  return r.columns.first == r.columns.last && r.rows.first == r.rows.last;
}

// The texts follow each other without a separator. An empty set gives an empty text, which
// ParseRangeSet reads back as an empty set.
std::u16string CRangeSetData::GetText() const {
  std::u16string text;
  for (const CellReference& r : references_) text += r.ToText();
  return text;
}

std::u16string CRangeSetData::GetDisplayText(const CellAddress& base) const {
  std::u16string text;
  for (const CellReference& r : references_) text += r.ToDisplayText(base);
  return text;
}

// A set without an owner gives results without an owner; otherwise the result is interned in the
// same table.
RefPtr<IRangeSet> CRangeSetData::Register(const ReferenceList& list) const {
  if (owner_ == nullptr) return base::MakeRef<CRangeSetData>(nullptr, 0, list);
  const int32_t id = owner_->RegisterRangeSet(list);
  // The lookup must take its reference before the registration's is released, or a new set would
  // die between the two calls.
  RefPtr<IRangeSet> set = owner_->GetRangeSet(id);
  owner_->ReleaseRangeSet(id);  // the lookup's reference stands in for the registration's
  return set;
}

}  // namespace sheet::storage
