// Making the open extents (-1 counts) of ranges concrete against a sheet's size or used area.
#pragma once

#include "storage/cells/cell_store.h"
#include "storage/references/cell_range.h"

namespace sheet::storage {

// Row counts against the sheet's last used row: an open count, or one reaching beyond that
// row, becomes the rows from the range's first row to it (0 when the range starts below it).
// On a sheet with a block that cannot be read, the sheet's last row stands for that row. Column
// counts are kept, -1 included.
RangeList ResolveRanges(CMemoryHandlerCellStore& store, const RangeList& ranges);

// A -1 column count becomes the sheet's used column count (byUsedColumns) or its allocated
// column count; rows the same. These are counts from the sheet's first column and row, not from
// the range's start.
CellRange ResolveRange(CMemoryHandlerCellStore& store, const CellRange& range, bool byUsedColumns,
                       bool byUsedRows);

}  // namespace sheet::storage
