/*
 * Cuts a rectangle down to the rows that the current search has not walked. Sheet and columns lead
 * through the index to a slot of row intervals; the gaps between them go to the caller, and the
 * span is merged with the intervals it meets. Clearing empties the slots but keeps them for the
 * next search.
 */
#include "data_handler/recalculation/walked_spans.h"

#include <algorithm>
#include <iterator>

namespace sheet::data_handler {

size_t CWalkedSpans::ColumnsHash::operator()(const Columns& c) const noexcept {
  uint64_t h = static_cast<uint32_t>(c.sheet);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(c.first);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(c.last);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

void CWalkedSpans::Clear() {
  indexOf_.clear();
  for (size_t i = 0; i < used_; ++i) rows_[i].clear();
  used_ = 0;
}

void CWalkedSpans::Take(const CellSpan& span, std::vector<CellSpan>& fresh, int64_t wholeAbove) {
  if (span.IsEmpty()) return;
  if (span.CellCount() < kLeastCells) {
    fresh.push_back(span);
    return;
  }
  const auto [at, added] = indexOf_.try_emplace(
      Columns{span.sheet, span.firstColumn, span.lastColumn}, static_cast<uint32_t>(used_));
  if (added) {
    if (used_ == rows_.size()) rows_.emplace_back();
    ++used_;
  }
  std::map<int64_t, int64_t>& rows = rows_[at->second];
  // The walked rows that meet or touch [first, last], in order.
  int64_t first = span.firstRow;
  int64_t last = span.lastRow;
  auto it = rows.upper_bound(first);
  // An interval starting earlier joins in if it ends at first - 1 or later: with 0..3 walked, a
  // span 4..7 merges to 0..7.
  if (it != rows.begin() && std::prev(it)->second >= first - 1) --it;
  const size_t before = fresh.size();
  int64_t next = span.firstRow;  // the first row not known walked
  auto end = it;
  for (; end != rows.end() && end->first <= span.lastRow + 1; ++end) {
    // With 2..3 and 8..9 walked, a span 0..9 gives 0..1 and 4..7; next then stands at 10, so no
    // tail follows.
    if (end->first > next) {
      CellSpan part = span;
      part.firstRow = next;
      part.lastRow = std::min(end->first - 1, span.lastRow);
      fresh.push_back(part);
    }
    next = std::max(next, end->second + 1);
    first = std::min(first, end->first);
    last = std::max(last, end->second);
  }
  if (next <= span.lastRow) {
    CellSpan part = span;
    part.firstRow = next;
    fresh.push_back(part);
  }
  if (fresh.size() > before && span.CellCount() > wholeAbove) {
    // Drops only the parts this call appended; what the caller had in the list stays.
    fresh.resize(before);
    fresh.push_back(span);
  }
  // The old intervals go first, since emplace would keep an entry that has the same first row.
  rows.erase(it, end);
  rows.emplace(first, last);
}

}  // namespace sheet::data_handler
