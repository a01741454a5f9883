// Cell addresses, rectangular cell ranges and the range-list algebra that keeps lists of
// changed or selected areas free of overlaps.
//
// Pure value code: no state, no locks. A count of -1 means "to the last column/row"; such an
// extent behaves as one that reaches the largest int32. All extent arithmetic is done in 64 bits
// and clamped, so no input can overflow (a range whose end would pass the largest int32 simply
// runs to the end).
#pragma once

#include <cstdint>
#include <vector>

#include "base/cell_address.h"

namespace sheet::storage {

using base::CellAddress;

inline constexpr int32_t kMaxIndex = 2147483647;         // last column/row of an open range
inline constexpr int32_t kNoFollower = -2147483647 - 1;  // "first index after" an open range

struct CellRange;
using RangeList = std::vector<CellRange>;

struct CellRange {
  int32_t sheet = 0;
  int32_t column = 0;
  int32_t row = 0;
  int32_t columnCount = 0;  // -1: to the last column
  int32_t rowCount = 0;     // -1: to the last row

  friend bool operator==(const CellRange&, const CellRange&) = default;

  // A 1 x 1 range of one cell.
  static CellRange OfCell(const CellAddress& a) { return {a.sheet, a.column, a.row, 1, 1}; }

  // 2147483647 for a count of -1 (or an end beyond it), else column + columnCount - 1.
  int32_t LastColumn() const;
  int32_t LastRow() const;
  // First index after the range; kNoFollower when the range runs to the end.
  int32_t ColumnAfter() const;
  int32_t RowAfter() const;

  bool Intersects(const CellRange& other) const;
  bool Contains(const CellAddress& cell) const;

  // Splits `source` by the cut range `*this`: `overlap` receives the part of source covered by
  // the cut; the up to four pieces outside (left, right, top, bottom) are appended to `pieces`.
  // When they do not intersect, source itself is appended, overlap is left untouched and the
  // answer is false.
  bool Subtract(const CellRange& source, CellRange& overlap, RangeList& pieces) const;

  // Absorbs `other` when the union of the two is a rectangle continuing this one (directly
  // above/below with the same columns, or left/right with the same rows). Overlapping ranges
  // are never merged.
  bool MergeAdjacent(const CellRange& other);
};

// Removes every cell of `cut` from the list; changed entries are replaced by their pieces,
// appended at the end in order.
void SubtractRangeFromList(const CellRange& cut, RangeList& list);
void SubtractRangeListFromList(const RangeList& cuts, RangeList& list);
// Adds `range` to the list without overlaps, absorbing adjacent entries; the grown range goes
// to the end.
void MergeRangeIntoList(CellRange range, RangeList& list);
void MergeRangeLists(const RangeList& source, RangeList& target);
// True when every cell of `test` lies in some range of `cover`.
bool RangeListCovers(const RangeList& cover, const RangeList& test);
// Appends to `out` the finite overlaps of every pair (a of listA, b of listB).
void IntersectRangeLists(const RangeList& listA, const RangeList& listB, RangeList& out);
// Smallest sheet, column and row over the list, each on its own; -1s for an empty list.
CellAddress RangeListMinCorner(const RangeList& list);

}  // namespace sheet::storage
