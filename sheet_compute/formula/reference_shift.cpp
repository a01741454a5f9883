/*
 * Moves one reference span for inserted or deleted lines, and tests whether a reference still
 * lands on the sheet. Both functions first turn stored values into absolute positions by adding
 * the formula cell's position to relative parts, in 64 bits so that adding two 32-bit values
 * cannot overflow. ShiftSpan writes to its span only when it returns Changed; KeepReferenceOnSheet
 * changes nothing.
 */
#include "formula/reference_shift.h"

#include <algorithm>

#include "storage/references/cell_range.h"

namespace sheet::formula {

SpanShift ShiftSpan(storage::ReferenceSpan& span, const LineShift& shift, int64_t cellBefore,
                    int64_t cellAfter) {
  const int64_t base = span.absolute ? 0 : cellBefore;
  int64_t start = std::min<int64_t>(span.first, span.last) + base;
  int64_t end = std::max<int64_t>(span.first, span.last) + base;
  const int64_t f = shift.first;
  const int64_t deleted = shift.remove ? shift.count : 0;
  const int64_t l = f + deleted;
  const int64_t delta = shift.remove ? -shift.count : shift.count;
  if (start >= f && end < l) return SpanShift::Deleted;
  if (start >= l) {
    start += delta;
    end += delta;
  } else if (end >= f) {
    start = std::min(start, f);
    end = std::max(end + delta, f - 1);
  }
  if (start > storage::kMaxIndex || end < 0) return SpanShift::Deleted;
  start = std::max<int64_t>(start, 0);
  end = std::min<int64_t>(end, storage::kMaxIndex);
  const int64_t newBase = span.absolute ? 0 : cellAfter;
  storage::ReferenceSpan moved = span;
  moved.first = static_cast<int32_t>(start - newBase);
  moved.last = static_cast<int32_t>(end - newBase);
  // Puts a reversed span back in its stored order before comparing, so 7..3 with an insertion at 9
  // counts as unchanged.
  if (span.first > span.last) std::swap(moved.first, moved.last);
  if (moved == span) return SpanShift::Unchanged;
  // The adjusted list holds its ends in ascending order.
  if (moved.first > moved.last) std::swap(moved.first, moved.last);
  span = moved;
  return SpanShift::Changed;
}

SpanShift KeepReferenceOnSheet(const storage::CellReference& reference,
                               const storage::CellAddress& cell) {
  if (!reference.sheetAbsolute && int64_t{cell.sheet} + reference.sheet < 0)
    return SpanShift::Deleted;
  const auto onSheet = [](const storage::ReferenceSpan& span, int64_t at) {
    const int64_t base = span.absolute ? 0 : at;
    return std::min<int64_t>(span.first, span.last) + base >= 0 &&
           std::max<int64_t>(span.first, span.last) + base <= storage::kMaxIndex;
  };
  return onSheet(reference.columns, cell.column) && onSheet(reference.rows, cell.row)
             ? SpanShift::Unchanged
             : SpanShift::Deleted;
}

}  // namespace sheet::formula
