/*
 * Moves, grows or shrinks the ranges of a list in place so that they follow inserted or deleted
 * rows and columns. The row and column entry points select the ranges an edit reaches, view the
 * edited dimension as an Extent and share Adjust for the arithmetic. Sums are made in 64 bits and
 * clamped to 0..kMaxIndex, and a count of -1 stays open.
 */
#include "storage/references/range_adjustment.h"

#include <algorithm>

namespace sheet::storage {
namespace {

int32_t Clamp(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, kMaxIndex)); }

// One dimension of a range: its first index and count (-1: to the end).
struct Extent {
  // References into the CellRange, so a write through an Extent changes the list element itself.
  int32_t& first;
  int32_t& count;
  int64_t Last() const { return count == -1 ? int64_t{kMaxIndex} : int64_t{first} + count - 1; }
};

// Needs a range whose last index is at or past r, which both callers check first; otherwise the f
// < r branches would resize a range the edit does not reach.
void Adjust(Extent e, int64_t r, int64_t n, bool remove) {
  const bool open = e.count == -1;
  const int64_t f = e.first;
  const int64_t l = e.Last();
  if (!remove) {
    if (f < r) {
      if (!open) e.count = Clamp(int64_t{e.count} + n);
    } else {
      e.first = Clamp(f + n);
    }
    return;
  }
  const int64_t end = r + n;  // first row after the deleted ones
  if (f > end) {
    e.first = Clamp(f - n);
  } else if (f >= r) {
    // The start is deleted or directly follows the deleted block. With r 3, n 4 and end 7, rows
    // 5..9 become first 3, count 9 - 7 + 1 = 3.
    e.first = Clamp(r);
    if (!open) e.count = l <= end ? 1 : Clamp(l - end + 1);
  } else if (!open) {
    // A range reaching end loses n; a shorter one stops just before r, so rows 1..5 with r 3, n 4
    // keep 3 - 1 = 2.
    e.count = l >= end ? Clamp(int64_t{e.count} - n) : Clamp(r - f);
  }
}

// The whole range must fit between the limits; one that sticks out is left unadjusted.
bool WithinLimits(int32_t first, int64_t last, int32_t low, int32_t high) {
  return (low == -1 || first >= low) && (high == -1 || last <= high);
}

}  // namespace

bool AdjustRangesForRows(RangeList& ranges, int32_t sheet, int32_t row, int32_t count,
                         int32_t firstColumn, int32_t lastColumn, bool remove) {
  bool affected = false;
  for (CellRange& range : ranges) {
    Extent rows{range.row, range.rowCount};
    if (range.sheet != sheet || rows.Last() < row ||
        !WithinLimits(range.column, range.LastColumn(), firstColumn, lastColumn))
      continue;
    affected = true;
    Adjust(rows, row, count, remove);
  }
  return affected;
}

bool AdjustRangesForColumns(RangeList& ranges, int32_t sheet, int32_t column, int32_t count,
                            int32_t firstRow, int32_t lastRow, bool remove) {
  bool affected = false;
  for (CellRange& range : ranges) {
    Extent columns{range.column, range.columnCount};
    if (range.sheet != sheet || columns.Last() < column ||
        !WithinLimits(range.row, range.LastRow(), firstRow, lastRow))
      continue;
    affected = true;
    Adjust(columns, column, count, remove);
  }
  return affected;
}

void GrowIntersecting(RangeList& ranges, const CellRange& range, int32_t rows, int32_t columns) {
  for (CellRange& r : ranges) {
    if (!r.Intersects(range)) continue;
    if (r.rowCount != -1) r.rowCount = Clamp(int64_t{r.rowCount} + rows);
    if (r.columnCount != -1) r.columnCount = Clamp(int64_t{r.columnCount} + columns);
  }
}

void ShiftAfter(RangeList& ranges, const CellAddress& address, int32_t rows, int32_t columns) {
  for (CellRange& r : ranges) {
    if (r.sheet != address.sheet) continue;
    if (r.row > address.row) r.row = Clamp(int64_t{r.row} + rows);
    if (r.column > address.column) r.column = Clamp(int64_t{r.column} + columns);
  }
}

}  // namespace sheet::storage
