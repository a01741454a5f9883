// Named attributes' areas following inserted rows.
#include <map>
#include <mutex>

#include "storage/references/range_adjustment.h"
#include "storage/sets/attribute_table.h"

namespace sheet::storage {

void CAttributeTable::AdjustAttributeAreasForRows(int32_t sheet, int32_t row, int32_t count) {
  if (count <= 0) return;
  std::lock_guard<std::recursive_mutex> lock(attributeMutex_);
  // Attributes that share an area share its adjusted area too.
  std::map<int32_t, RangeList> adjusted;
  for (const RefPtr<CAttributeData>& a : attributes_) {
    if (!a || a->AreaSetId() == 0) continue;
    auto [it, fresh] = adjusted.try_emplace(a->AreaSetId());
    if (fresh) {
      if (RefPtr<CAreaSetData> area = areaSets_.GetAreaSet(a->AreaSetId()))
        it->second = area->GetRanges();
      // An area that meets the row grows, and one that starts below it moves. With row 5 and count
      // 2, rows 5..6 become 5..8, while an area starting at row 6 moves to 8.
      GrowIntersecting(it->second, CellRange{sheet, 0, row, -1, 1}, count, 0);
      ShiftAfter(it->second, CellAddress{sheet, 0, row}, count, 0);
    }
    // Without ranges the attribute keeps its current area set id.
    if (it->second.empty()) continue;
    const int32_t old = a->AreaSetId();
    // The new set is obtained before the old one is released, so unchanged ranges can still find
    // their existing set.
    a->SetAreaSetId(areaSets_.FindOrCreateAreaSet(it->second, false));
    areaSets_.ReleaseAreaSet(old);
  }
  cellFormatCache_.reset();
}

}  // namespace sheet::storage
