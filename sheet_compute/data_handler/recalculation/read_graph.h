// CReadGraph: the read links that one forward search has walked, kept so that the way back can
// be taken without the back-references.
//
// A forward search from a formula cell expands cells: each reads a few rectangles, and each
// rectangle holds formula cells. Many formulas read the same rectangle (totals over one block),
// so a rectangle is kept once, with the formula cells it holds, however many cells read it; a
// search then walks each rectangle once. Once the search has expanded every cell it reached, the
// cells that reach a given one back are found in time linear in the links kept (ReachingBack).
//
// One search's scratch, owned by the dependency graph; used by the applying thread only.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/cell_address.h"
#include "data_handler/recalculation/back_references.h"
#include "data_handler/recalculation/cell_address_hash.h"

namespace sheet::data_handler {

struct CellSpanHash {
  size_t operator()(const CellSpan& span) const noexcept;
};

class CReadGraph {
 public:
  // Forgets the last search (keeps the memory).
  void Clear();

  // The cell's number in this search, given on first sight.
  uint32_t CellIndex(const base::CellAddress& cell);
  // The rectangle's number, and whether it is new to this search (then its formula cells are
  // to be walked and added with AddHeld; otherwise they were, and need no second walk).
  std::pair<uint32_t, bool> SpanIndex(const CellSpan& span);
  // Cell `reader` reads rectangle `span`.
  void AddRead(uint32_t reader, uint32_t span) { reads_.push_back({reader, span}); }
  // Rectangle `span` holds formula cell `cell`.
  void AddHeld(uint32_t span, uint32_t cell) { held_.push_back({span, cell}); }

  // Calls meet(c) for every cell that reaches `target` through the links kept, breadth first
  // from it, each once (the target itself only when it reaches itself). Meaningful once every
  // cell that reaches the target was expanded (its reads added).
  template <class F>
  void ReachingBack(const base::CellAddress& target, F&& meet) {
    const auto it = cellIndex_.find(target);
    if (it == cellIndex_.end()) return;
    BuildReverse();
    std::vector<uint8_t>& spanDone = spanDone_;
    std::vector<uint8_t>& cellDone = cellDone_;
    spanDone.assign(spanCount_, 0);
    cellDone.assign(cells_.size(), 0);
    std::vector<uint32_t>& queue = queue_;
    queue.clear();
    queue.push_back(it->second);
    for (size_t q = 0; q < queue.size(); ++q) {
      const uint32_t y = queue[q];
      for (uint32_t e = containingStart_[y]; e < containingStart_[y + 1]; ++e) {
        const uint32_t span = containing_[e];
        if (spanDone[span] != 0) continue;
        spanDone[span] = 1;
        for (uint32_t r = readersStart_[span]; r < readersStart_[span + 1]; ++r) {
          const uint32_t reader = readers_[r];
          if (cellDone[reader] != 0) continue;
          cellDone[reader] = 1;
          meet(cells_[reader]);
          queue.push_back(reader);
        }
      }
    }
  }

 private:
  struct Link {
    uint32_t from;
    uint32_t to;
  };
  // The reverse links in compressed rows: for each span its readers, for each cell the spans
  // holding it.
  void BuildReverse();

  boost::unordered_flat_map<base::CellAddress, uint32_t, CellAddressHash> cellIndex_;
  std::vector<base::CellAddress> cells_;
  boost::unordered_flat_map<CellSpan, uint32_t, CellSpanHash> spanIndex_;
  uint32_t spanCount_ = 0;
  std::vector<Link> reads_;  // {cell, span}
  std::vector<Link> held_;   // {span, cell}
  std::vector<uint32_t> readersStart_;
  std::vector<uint32_t> readers_;
  std::vector<uint32_t> containingStart_;
  std::vector<uint32_t> containing_;
  std::vector<uint8_t> spanDone_;
  std::vector<uint8_t> cellDone_;
  std::vector<uint32_t> queue_;
};

}  // namespace sheet::data_handler
