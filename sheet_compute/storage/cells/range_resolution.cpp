#include "storage/cells/range_resolution.h"

#include <algorithm>
#include <cstdint>

#include "base/xovm.h"

namespace sheet::storage {
namespace {

int32_t CountThrough(int32_t last) {
  return static_cast<int32_t>(std::min<int64_t>(int64_t{last} + 1, kMaxIndex));
}

}  // namespace

RangeList ResolveRanges(CMemoryHandlerCellStore& store, const RangeList& ranges) {
  RangeList out;
  out.reserve(ranges.size());
  for (CellRange r : ranges) {
    int64_t last = 0;
    try {
      last = store.GetLastUsedRow(r.sheet, 0, -1);
    } catch (const base::XOVM&) {
      // A block that cannot be read may hold anything up to the sheet's last row: a count that
      // reaches there keeps its rows, so that a deletion of them takes that block too.
      last = int64_t{store.GetSheetSize(r.sheet).rows} - 1;
    }
    const int64_t n = last - r.row + 1;
    if (r.rowCount == -1 || int64_t{r.row} + r.rowCount - 1 > last)
      r.rowCount = static_cast<int32_t>(std::max<int64_t>(n, 0));
    out.push_back(r);
  }
  return out;
}

CellRange ResolveRange(CMemoryHandlerCellStore& store, const CellRange& range, bool byUsedColumns,
                       bool byUsedRows) {
  CellRange out = range;
  if (range.columnCount != -1 && range.rowCount != -1) return out;
  const SheetSize size = store.GetSheetSize(range.sheet);
  if (out.columnCount == -1) {
    out.columnCount =
        byUsedColumns ? CountThrough(store.GetLastUsedColumn(range.sheet, 0, -1)) : size.columns;
  }
  if (out.rowCount == -1)
    out.rowCount = byUsedRows ? CountThrough(store.GetLastUsedRow(range.sheet, 0, -1)) : size.rows;
  return out;
}

}  // namespace sheet::storage
