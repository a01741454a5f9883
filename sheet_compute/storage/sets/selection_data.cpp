// CSelectionData: a selection's ranges live in an interned area set; every change replaces the
// area-set id and gives the old reference back.
#include "storage/references/range_adjustment.h"
#include "storage/sets/selection_table.h"

namespace sheet::storage {

// Keeps a selection's ranges as one counted reference to an interned area set, with id 0 standing
// for no ranges. Edits go through the owner's area-set table, and the selection then holds a
// reference to whatever id comes back. Once detached, the owner is null: reads give an empty list,
// and the destructor and range edits leave the tables alone.
CSelectionData::~CSelectionData() {
  if (owner_ == nullptr) return;
  owner_->AreaSets().ReleaseAreaSet(areaSetId_);
  if (id_ != 0) owner_->DropSelectionSlot(id_);
}

void CSelectionData::Clear() {
  if (owner_ != nullptr) owner_->AreaSets().ReleaseAreaSet(areaSetId_);
  areaSetId_ = 0;
}

void CSelectionData::TakeAreaSet(int32_t areaSetId) {
  if (owner_ == nullptr) return;
  CAreaSetTable& areaSets = owner_->AreaSets();
  RefPtr<CAreaSetData> set = areaSets.GetAreaSet(areaSetId);
  // The local pointer's reference ends with this function, so the selection takes one that
  // outlasts it. An id without a set leaves the selection empty.
  if (set) set->AddRef();
  areaSets.ReleaseAreaSet(areaSetId_);
  areaSetId_ = set ? areaSetId : 0;
  owner_->Shared().MarkModified();
}

void CSelectionData::AddSelection(const ISelectionData& other) { AddRanges(other.GetRanges()); }

void CSelectionData::AddRanges(const RangeList& ranges) {
  if (owner_ == nullptr || ranges.empty()) return;
  // The union gives up the old id's reference itself, so releasing it here as well would drop it
  // twice.
  areaSetId_ = owner_->AreaSets().UnionAreaSet(areaSetId_, ranges, true);
}

RangeList CSelectionData::GetRanges() const {
  if (owner_ == nullptr) return {};
  RefPtr<CAreaSetData> area = owner_->AreaSets().GetAreaSet(areaSetId_);
  return area ? area->GetRanges() : RangeList{};
}

bool CSelectionData::AdjustForRows(int32_t sheet, int32_t row, int32_t count, int32_t firstColumn,
                                   int32_t lastColumn, bool remove) {
  if (owner_ == nullptr || areaSetId_ == 0) return false;
  RangeList ranges = GetRanges();
  const bool affected =
      AdjustRangesForRows(ranges, sheet, row, count, firstColumn, lastColumn, remove);
  ReplaceRanges(ranges);
  return affected;
}

bool CSelectionData::AdjustForColumns(int32_t sheet, int32_t column, int32_t count,
                                      int32_t firstRow, int32_t lastRow, bool remove) {
  if (owner_ == nullptr || areaSetId_ == 0) return false;
  RangeList ranges = GetRanges();
  const bool affected =
      AdjustRangesForColumns(ranges, sheet, column, count, firstRow, lastRow, remove);
  ReplaceRanges(ranges);
  return affected;
}

void CSelectionData::ReplaceRanges(const RangeList& ranges) {
  CAreaSetTable& areaSets = owner_->AreaSets();
  // `ranges` is a copy, so it survives this release. If the selection was the last holder, even an
  // unchanged list is interned anew.
  areaSets.ReleaseAreaSet(areaSetId_);
  areaSetId_ = ranges.empty() ? 0 : areaSets.FindOrCreateAreaSet(ranges, true);
}

}  // namespace sheet::storage
