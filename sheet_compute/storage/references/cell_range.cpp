/*
 * Cuts and joins rectangles by their first and last indexes, and builds the list operations on
 * these two steps. Subtracting from a list splits each entry that the cut meets; merging first
 * cuts the new range out of the list, so no overlap arises, and then lets it absorb neighbours.
 * Coverage is subtraction until nothing is left. List order is part of the result: changed entries
 * leave their place and their pieces go to the end.
 */
#include "storage/references/cell_range.h"

#include <algorithm>

namespace sheet::storage {
namespace {

int32_t LastOf(int32_t first, int32_t count) {
  if (count == -1) return kMaxIndex;
  const int64_t last = int64_t{first} + count - 1;
  return last > kMaxIndex ? kMaxIndex : static_cast<int32_t>(last);
}

int32_t AfterOf(int32_t first, int32_t count) {
  if (count == -1) return kNoFollower;
  const int64_t after = int64_t{first} + count;
  // A range ending exactly at kMaxIndex has no follower either. kNoFollower is negative, so
  // MergeAdjacent cannot match it with a row or column of 0 or above.
  return after > kMaxIndex ? kNoFollower : static_cast<int32_t>(after);
}

// Count of [first, last]; -1 (to the end) when it does not fit into an int32.
int32_t CountOf(int32_t first, int32_t last) {
  const int64_t n = int64_t{last} - first + 1;
  // Indexes 0 to kMaxIndex are 2^31 cells, one more than an int32 can count.
  return n > kMaxIndex ? -1 : static_cast<int32_t>(n);
}

// A finite count of 0 or below (other than -1) holds no cell.
bool IsEmptyExtent(int32_t count) { return count == 0 || count < -1; }

}  // namespace

int32_t CellRange::LastColumn() const { return LastOf(column, columnCount); }
int32_t CellRange::LastRow() const { return LastOf(row, rowCount); }
int32_t CellRange::ColumnAfter() const { return AfterOf(column, columnCount); }
int32_t CellRange::RowAfter() const { return AfterOf(row, rowCount); }

bool CellRange::Intersects(const CellRange& b) const {
  // The comparison below would let empty ranges through: column 3 with count 0 ends at 2, and
  // against columns 0 to 9 both column tests hold.
  if (IsEmptyExtent(columnCount) || IsEmptyExtent(rowCount) || IsEmptyExtent(b.columnCount) ||
      IsEmptyExtent(b.rowCount))
    return false;
  return sheet == b.sheet && b.LastColumn() >= column && b.column <= LastColumn() &&
         b.LastRow() >= row && b.row <= LastRow();
}

bool CellRange::Contains(const CellAddress& c) const {
  return c.sheet == sheet && column <= c.column && c.column <= LastColumn() && row <= c.row &&
         c.row <= LastRow();
}

// Narrows `o` from the source down to the overlap, one side at a time. Left and right pieces keep
// the source's full height, top and bottom ones only the cut's columns, so no two pieces share a
// cell.
bool CellRange::Subtract(const CellRange& source, CellRange& overlap, RangeList& pieces) const {
  const CellRange& cut = *this;
  if (!cut.Intersects(source)) {
    pieces.push_back(source);
    return false;
  }
  CellRange o = source;
  if (cut.column > o.column) {
    const int32_t d = cut.column - o.column;
    pieces.push_back({o.sheet, o.column, o.row, d, o.rowCount});
    // Must run before `column` moves, because LastColumn() is computed from it. Columns 0 to 5 cut
    // at 2 leave CountOf(2, 5) = 4.
    if (o.columnCount != -1) o.columnCount = CountOf(cut.column, o.LastColumn());
    o.column = cut.column;
  }
  if (cut.LastColumn() < o.LastColumn()) {
    // Taken before `o` shrinks, which would lose the source's old end. The + 1 cannot overflow, as
    // the cut ends before a column that is at most kMaxIndex.
    const int32_t pieceCount =
        o.columnCount == -1 ? -1 : CountOf(cut.LastColumn() + 1, o.LastColumn());
    o.columnCount = CountOf(o.column, cut.LastColumn());
    pieces.push_back({cut.sheet, cut.LastColumn() + 1, o.row, pieceCount, o.rowCount});
  }
  if (cut.row > o.row) {
    const int32_t d = cut.row - o.row;
    pieces.push_back({o.sheet, o.column, o.row, o.columnCount, d});
    if (o.rowCount != -1) o.rowCount = CountOf(cut.row, o.LastRow());
    o.row = cut.row;
  }
  if (cut.LastRow() < o.LastRow()) {
    const int32_t pieceCount = o.rowCount == -1 ? -1 : CountOf(cut.LastRow() + 1, o.LastRow());
    o.rowCount = CountOf(o.row, cut.LastRow());
    pieces.push_back({cut.sheet, o.column, cut.LastRow() + 1, o.columnCount, pieceCount});
  }
  overlap = o;
  return true;
}

bool CellRange::MergeAdjacent(const CellRange& q) {
  CellRange& r = *this;
  if (r.sheet != q.sheet) return false;
  if (r.column == q.column && r.LastColumn() == q.LastColumn()) {
    if (r.row == q.RowAfter()) {
      // Needs the old `row` for LastRow(): rows 5 to 8 joined with rows 0 to 4 above give
      // CountOf(0, 8) = 9.
      if (r.rowCount != -1) r.rowCount = CountOf(q.row, r.LastRow());
      r.row = q.row;
      return true;
    }
    if (q.row == r.RowAfter()) {
      r.rowCount = q.rowCount == -1 ? -1 : CountOf(r.row, q.LastRow());
      return true;
    }
  }
  if (r.row == q.row && r.LastRow() == q.LastRow()) {
    if (r.column == q.ColumnAfter()) {
      if (r.columnCount != -1) r.columnCount = CountOf(q.column, r.LastColumn());
      r.column = q.column;
      return true;
    }
    if (q.column == r.ColumnAfter()) {
      r.columnCount = q.columnCount == -1 ? -1 : CountOf(r.column, q.LastColumn());
      return true;
    }
  }
  return false;
}

void SubtractRangeFromList(const CellRange& cut, RangeList& list) {
  // Pieces wait here so that the walk visits only the entries that were in the list at the start.
  RangeList pending;
  RangeList pieces;
  for (size_t i = 0; i < list.size();) {
    CellRange overlap;
    // Also drops the copy of the entry that Subtract appends when the cut misses it.
    pieces.clear();
    if (list[i].sheet == cut.sheet && cut.Subtract(list[i], overlap, pieces)) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      pending.insert(pending.end(), pieces.begin(), pieces.end());
    } else {
      ++i;
    }
  }
  list.insert(list.end(), pending.begin(), pending.end());
}

void SubtractRangeListFromList(const RangeList& cuts, RangeList& list) {
  for (const CellRange& cut : cuts) SubtractRangeFromList(cut, list);
}

void MergeRangeIntoList(CellRange range, RangeList& list) {
  SubtractRangeFromList(range, list);
  bool absorbed = true;
  // Absorbing one entry can make an earlier one fit, hence the repeated passes. Cell (0, 0) cannot
  // take columns 0 to 1 of row 1 until it has absorbed cell (1, 0).
  while (absorbed && !list.empty()) {
    absorbed = false;
    for (size_t i = 0; i < list.size();) {
      if (range.MergeAdjacent(list[i])) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        absorbed = true;
      } else {
        ++i;
      }
    }
  }
  list.push_back(range);
}

void MergeRangeLists(const RangeList& source, RangeList& target) {
  for (const CellRange& r : source) MergeRangeIntoList(r, target);
}

bool RangeListCovers(const RangeList& cover, const RangeList& test) {
  // Whatever of `test` is still here after all cuts is uncovered; an empty `test` is covered even
  // by an empty list.
  RangeList rest = test;
  for (const CellRange& c : cover) {
    SubtractRangeFromList(c, rest);
    if (rest.empty()) return true;
  }
  return rest.empty();
}

void IntersectRangeLists(const RangeList& listA, const RangeList& listB, RangeList& out) {
  RangeList pieces;
  for (const CellRange& a : listA) {
    for (const CellRange& b : listB) {
      CellRange overlap;
      pieces.clear();
      // An overlap that is still open has a count of -1 and is left out here.
      if (a.Subtract(b, overlap, pieces) && overlap.columnCount > 0 && overlap.rowCount > 0)
        out.push_back(overlap);
    }
  }
}

CellAddress RangeListMinCorner(const RangeList& list) {
  if (list.empty()) return {-1, -1, -1};
  CellAddress m{list[0].sheet, list[0].column, list[0].row};
  for (const CellRange& r : list) {
    m.sheet = std::min(m.sheet, r.sheet);
    m.column = std::min(m.column, r.column);
    m.row = std::min(m.row, r.row);
  }
  return m;
}

}  // namespace sheet::storage
