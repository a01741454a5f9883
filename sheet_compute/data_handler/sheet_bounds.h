// The places a change may name: the sheets, columns and rows a stored document and the journal
// replayed onto it hold (storage/common/stored_limits.h). A write or an action naming a cell or
// range outside them is refused when it is made (InvalidArgument), so that it never reaches the
// store or the journal.
#pragma once

#include <cstdint>

#include "base/cell_address.h"
#include "storage/common/stored_limits.h"
#include "storage/references/cell_range.h"

namespace sheet::data_handler {

namespace sheet_bounds_detail {
inline bool Within(int32_t value, int32_t limit) { return value >= 0 && value < limit; }
// A first index and a count (-1: open to the sheet's end).
inline bool SpanWithin(int32_t first, int32_t count, int32_t limit) {
  return Within(first, limit) && (count == -1 || (count >= 0 && count <= limit - first));
}
}  // namespace sheet_bounds_detail

inline bool CellWithinSheetBounds(const base::CellAddress& cell) {
  using sheet_bounds_detail::Within;
  return Within(cell.sheet, storage::kStoredSheetLimit) &&
         Within(cell.column, storage::kStoredColumnLimit) &&
         Within(cell.row, storage::kStoredRowLimit);
}

inline bool RangeWithinSheetBounds(const storage::CellRange& range) {
  using sheet_bounds_detail::SpanWithin;
  return sheet_bounds_detail::Within(range.sheet, storage::kStoredSheetLimit) &&
         SpanWithin(range.column, range.columnCount, storage::kStoredColumnLimit) &&
         SpanWithin(range.row, range.rowCount, storage::kStoredRowLimit);
}

inline bool RangesWithinSheetBounds(const storage::RangeList& ranges) {
  for (const storage::CellRange& r : ranges)
    if (!RangeWithinSheetBounds(r)) return false;
  return true;
}

}  // namespace sheet::data_handler
