// Moving range lists for inserted and deleted rows and columns. Pure value code.
#pragma once

#include <cstdint>

#include "storage/references/cell_range.h"

namespace sheet::storage {

// For `count` rows inserted before `row` (remove false) or deleted from `row` on (remove true):
// moves, grows or shrinks every range of `sheet` whose columns lie within firstColumn..
// lastColumn (-1: no limit) and whose last row is at or below `row`. A deleted range keeps one
// row at `row`; a row count of -1 stays -1. True when a range qualified.
bool AdjustRangesForRows(RangeList& ranges, int32_t sheet, int32_t row, int32_t count,
                         int32_t firstColumn, int32_t lastColumn, bool remove);
// The same with columns and rows exchanged.
bool AdjustRangesForColumns(RangeList& ranges, int32_t sheet, int32_t column, int32_t count,
                            int32_t firstRow, int32_t lastRow, bool remove);

// Every range that intersects `range` grows by `rows` rows and `columns` columns (a count of -1
// stays -1).
void GrowIntersecting(RangeList& ranges, const CellRange& range, int32_t rows, int32_t columns);
// On the address's sheet: ranges that start below the address's row move down by `rows`; ranges
// that start right of its column move right by `columns`.
void ShiftAfter(RangeList& ranges, const CellAddress& address, int32_t rows, int32_t columns);

}  // namespace sheet::storage
