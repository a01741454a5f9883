/*
 * Cuts, merges and tests references for coverage, and turns range lists into non-overlapping or
 * bounded ranges. ReferenceSubtract is the core: it resolves two references of one kind to ranges,
 * lets CellRange::Subtract cut them and converts the pieces back. ReferenceListMinus repeats that
 * on what is left of a single reference, and ReferenceCoveredBy checks that nothing remained. Cuts
 * do not keep the order of a list's elements.
 */
#include "storage/references/reference_algebra.h"

#include <algorithm>

namespace sheet::storage {
namespace {

int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A span 5..3 would count as -1, which a CellRange reads as open-ended, so any result below 1
// becomes 0.
int32_t SpanCount(const ReferenceSpan& span) {
  const int64_t n = int64_t{span.last} - span.first + 1;
  return n <= 0 ? 0 : Clamp32(n);
}

// Relative and absolute references move differently with the base, so a cut between them could be
// right for one base and wrong for another.
bool SameKind(const CellReference& a, const CellReference& b) {
  return a.columns.absolute == b.columns.absolute && a.rows.absolute == b.rows.absolute &&
         a.sheet == b.sheet && a.sheetAbsolute == b.sheetAbsolute;
}

}  // namespace

CellRange ReferenceRange(const CellReference& r, const CellAddress& base) {
  CellRange range;
  range.sheet = Clamp32(int64_t{r.sheet} + (r.sheetAbsolute ? 0 : base.sheet));
  range.column = Clamp32(int64_t{r.columns.first} + (r.columns.absolute ? 0 : base.column));
  range.row = Clamp32(int64_t{r.rows.first} + (r.rows.absolute ? 0 : base.row));
  range.columnCount = SpanCount(r.columns);
  range.rowCount = SpanCount(r.rows);
  return range;
}

void ReferenceSubtract(const CellReference& reference, ReferenceList& list) {
  ReferenceList pending;
  RangeList pieces;
  for (size_t i = 0; i < list.size();) {
    const CellReference e = list[i];
    if (!SameKind(e, reference)) {
      ++i;
      continue;
    }
    // A common base that keeps the offsets of both small: the smaller first index of each
    // relative dimension.
    const CellAddress base{
        0, e.columns.absolute ? 0 : std::min(e.columns.first, reference.columns.first),
        e.rows.absolute ? 0 : std::min(e.rows.first, reference.rows.first)};
    const CellRange cut = ReferenceRange(reference, base);
    const CellRange source = ReferenceRange(e, base);
    CellRange overlap;
    pieces.clear();
    if (!cut.Subtract(source, overlap, pieces)) {
      ++i;
      continue;
    }
    // The next element slides into slot i, so i is not advanced. The pieces wait in pending until
    // the scan ends and are not visited again.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    for (const CellRange& p : pieces) {
      CellReference piece = e;
      // Takes back the base that ReferenceRange added. Cutting column 3 from relative columns 2..4
      // uses base 2, so the right-hand piece starts at 6 and is stored as 4.
      const int64_t column = int64_t{p.column} - (e.columns.absolute ? 0 : base.column);
      const int64_t row = int64_t{p.row} - (e.rows.absolute ? 0 : base.row);
      piece.columns.first = Clamp32(column);
      piece.columns.last = Clamp32(column + p.columnCount - 1);
      piece.rows.first = Clamp32(row);
      piece.rows.last = Clamp32(row + p.rowCount - 1);
      pending.push_back(piece);
    }
  }
  list.insert(list.end(), pending.begin(), pending.end());
}

ReferenceList ReferenceListMinus(const CellReference& reference, const ReferenceList& list) {
  ReferenceList rest{reference};
  for (const CellReference& e : list) {
    if (rest.empty()) break;
    ReferenceSubtract(e, rest);
  }
  return rest;
}

// Several elements may cover the reference together, but an element of another kind never counts,
// even if it names the same cells from some base.
bool ReferenceCoveredBy(const CellReference& reference, const ReferenceList& list) {
  return ReferenceListMinus(reference, list).empty();
}

void ReferenceListMergeAdd(CellReference reference, ReferenceList& list) {
  bool absorbed = true;
  while (absorbed) {
    absorbed = false;
    for (size_t i = 0; i < list.size(); ++i) {
      if (reference.MergeAdjacent(list[i])) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        absorbed = true;
        // The grown reference may now touch an element already passed, so the scan restarts.
        // Adding row 2 to rows {0, 1} skips 0, absorbs 1, then absorbs 0 on the next pass.
        break;
      }
    }
  }
  list.push_back(reference);
}

RangeList DisjointPieces(const RangeList& ranges) {
  RangeList taken;
  RangeList pieces;
  RangeList next;
  for (const CellRange& range : ranges) {
    if (range.columnCount == 0 || range.columnCount < -1 || range.rowCount == 0 ||
        range.rowCount < -1)
      continue;
    pieces.assign(1, range);
    for (const CellRange& t : taken) {
      next.clear();
      for (const CellRange& p : pieces) {
        CellRange overlap;
        // Relies on Subtract putting p itself into next when t misses it; otherwise cells that do
        // not overlap would be lost here.
        t.Subtract(p, overlap, next);
      }
      pieces.swap(next);
      if (pieces.empty()) break;
    }
    taken.insert(taken.end(), pieces.begin(), pieces.end());
  }
  return taken;
}

bool ClipRange(const CellRange& range, int32_t columns, int32_t rows, CellRange& out) {
  if (range.columnCount == 0 || range.columnCount < -1 || range.rowCount == 0 ||
      range.rowCount < -1)
    return false;
  // Bounds are inclusive and 64-bit. With 5 columns, a range at column -4 with count 6 ends at 1
  // and is cut to 0..1, count 2.
  const int64_t c0 = std::max<int64_t>(range.column, 0);
  const int64_t r0 = std::max<int64_t>(range.row, 0);
  const int64_t c1 = std::min<int64_t>(range.LastColumn(), int64_t{columns} - 1);
  const int64_t r1 = std::min<int64_t>(range.LastRow(), int64_t{rows} - 1);
  if (c1 < c0 || r1 < r0) return false;
  out = {range.sheet, static_cast<int32_t>(c0), static_cast<int32_t>(r0),
         static_cast<int32_t>(c1 - c0 + 1), static_cast<int32_t>(r1 - r0 + 1)};
  return true;
}

}  // namespace sheet::storage
