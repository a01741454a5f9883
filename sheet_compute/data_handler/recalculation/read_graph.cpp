/*
 * Numbers cells and rectangles densely by first sight, so links are pairs of small integers. Links
 * pile up unsorted during the search; BuildReverse then turns both lists round, and ReachingBack
 * runs it before stepping from a cell to the spans holding it and on to their readers.
 */
#include "data_handler/recalculation/read_graph.h"

namespace sheet::data_handler {

size_t CellSpanHash::operator()(const CellSpan& span) const noexcept {
  size_t h = CellAddressHash()(
      {span.sheet, static_cast<int32_t>(span.firstColumn), static_cast<int32_t>(span.firstRow)});
  // The added mix keeps equal corners from cancelling: a one-cell span on sheet 0 would otherwise
  // always hash to 0.
  h ^= CellAddressHash()(
           {0, static_cast<int32_t>(span.lastColumn), static_cast<int32_t>(span.lastRow)}) +
       0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

void CReadGraph::Clear() {
  cellIndex_.clear();
  cells_.clear();
  spanIndex_.clear();
  // Must restart together with spanIndex_, as it supplies the next number.
  spanCount_ = 0;
  reads_.clear();
  held_.clear();
}

uint32_t CReadGraph::CellIndex(const base::CellAddress& cell) {
  const auto [it, inserted] = cellIndex_.try_emplace(cell, static_cast<uint32_t>(cells_.size()));
  if (inserted) cells_.push_back(cell);
  return it->second;
}

std::pair<uint32_t, bool> CReadGraph::SpanIndex(const CellSpan& span) {
  const auto [it, inserted] = spanIndex_.try_emplace(span, spanCount_);
  if (inserted) ++spanCount_;
  return {it->second, inserted};
}

namespace {
// Counting sort of the links by their `from` side into compressed rows.
template <class Link, class From, class To>
void Rows(const std::vector<Link>& links, size_t count, From from, To to,
          std::vector<uint32_t>& start, std::vector<uint32_t>& out) {
  start.assign(count + 1, 0);
  for (const Link& l : links) ++start[from(l) + 1];
  // Links from 0, 2, 0 with count 3 give {0,2,0,1}, then {0,2,2,3}: row 1 is empty.
  for (size_t i = 0; i < count; ++i) start[i + 1] += start[i];
  out.resize(links.size());
  // Write cursors are a copy, so start keeps the row bounds.
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  for (const Link& l : links) out[next[from(l)]++] = to(l);
}
}  // namespace

void CReadGraph::BuildReverse() {
  // Readers by span: the reads turned round; spans holding a cell: the holdings turned round.
  Rows(
      reads_, spanCount_, [](const Link& l) { return l.to; }, [](const Link& l) { return l.from; },
      readersStart_, readers_);
  Rows(
      held_, cells_.size(), [](const Link& l) { return l.to; },
      [](const Link& l) { return l.from; }, containingStart_, containing_);
}

}  // namespace sheet::data_handler
