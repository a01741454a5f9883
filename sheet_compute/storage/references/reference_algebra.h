// Set algebra over cell references (the items of range sets) and the disjoint cover of a range
// list.
//
// Pure value code, no locks. References are resolved with ReferenceRange, which treats a span
// written backwards (last < first) as holding no cell, so a reference can never turn into an
// open "-1" extent by accident.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/references/cell_range.h"
#include "storage/references/cell_reference.h"

namespace sheet::storage {

using ReferenceList = std::vector<CellReference>;

// The cells that `reference` names from `base`; counts are 0 for a span written backwards.
CellRange ReferenceRange(const CellReference& reference, const CellAddress& base);

// Removes R's cells from every element of `list` that has R's column, row and sheet flags and
// R's sheet value; elements that meet R are replaced by their pieces outside R (appended, with
// the element's flags). Elements with other flags or sheets are never cut.
void ReferenceSubtract(const CellReference& reference, ReferenceList& list);
// The parts of R that no element of `list` covers.
ReferenceList ReferenceListMinus(const CellReference& reference, const ReferenceList& list);
bool ReferenceCoveredBy(const CellReference& reference, const ReferenceList& list);
// Appends R, first letting it absorb every element that continues it (CellReference::
// MergeAdjacent); absorbed elements leave the list.
void ReferenceListMergeAdd(CellReference reference, ReferenceList& list);

// The cells of `ranges` as pieces that cover every cell exactly once: the first range whole,
// every further one cut against the pieces already taken, in order.
RangeList DisjointPieces(const RangeList& ranges);

// `range` cut down to columns [0, columns) and rows [0, rows) of its sheet; false when nothing
// of it lies inside (then `out` is untouched). A count of -1 runs to the bound.
bool ClipRange(const CellRange& range, int32_t columns, int32_t rows, CellRange& out);

// Number of cells of a range with positive counts, in 64 bits.
inline int64_t CellCount(const CellRange& r) {
  return r.columnCount <= 0 || r.rowCount <= 0 ? 0 : int64_t{r.columnCount} * r.rowCount;
}

}  // namespace sheet::storage
