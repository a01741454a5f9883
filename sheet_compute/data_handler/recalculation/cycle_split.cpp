#include "data_handler/recalculation/cycle_split.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>

#include "data_handler/recalculation/back_references.h"
#include "data_handler/recalculation/cell_address_hash.h"
#include "data_handler/recalculation/read_graph.h"
#include "data_handler/recalculation/reference_cursor.h"
#include "data_handler/recalculation/strong_sets.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::RefPtr;
using formula::CFormulaRep;

namespace {

// The links made up front, one list per node.
struct LinkWalker {
  struct Frame {
    uint32_t node = 0;
    size_t next = 0;
  };
  const std::vector<std::vector<uint32_t>>& links;
  uint64_t& work;

  uint32_t NodeCount() const { return static_cast<uint32_t>(links.size()); }
  void Begin(uint32_t node, Frame& frame) const { frame = {node, 0}; }
  bool Next(Frame& frame, uint32_t& to) const {
    if (frame.next == links[frame.node].size()) return false;
    to = links[frame.node][frame.next++];
    ++work;
    return true;
  }
  void End(const Frame& /*frame*/) const {}
};

}  // namespace

void SplitIntoSets(storage::CMemoryHandler& memory, formula::CCalculationEngine& engine,
                   std::span<const CellAddress> cells, std::vector<CellAddress>& sets,
                   std::vector<uint32_t>& ends, uint64_t& work) {
  sets.clear();
  ends.clear();
  // The nodes: the cells (0 .. n-1), then one per distinct rectangle they read, which leads to
  // the cells inside it. So a rectangle that many of them read is walked once.
  const auto n = static_cast<uint32_t>(cells.size());
  boost::unordered_flat_map<CellAddress, uint32_t, CellAddressHash> cellNode;
  for (uint32_t i = 0; i < n; ++i) cellNode.emplace(cells[i], i);
  boost::unordered_flat_map<CellSpan, uint32_t, CellSpanHash> spanNode;
  std::vector<std::vector<uint32_t>> links(n);
  std::vector<CellSpan> spans;
  for (uint32_t i = 0; i < n; ++i) {
    spans.clear();
    const int32_t id = memory.Values().FormulaIdOf(cells[i]);
    if (const RefPtr<CFormulaRep> formula = id == 0 ? nullptr : engine.GetFormulaRepOnWriter(id)) {
      ReadSpans(*formula, cells[i], spans);
    }
    for (const CellSpan& span : spans) {
      const auto [it, fresh] = spanNode.try_emplace(span, static_cast<uint32_t>(links.size()));
      ++work;
      if (fresh) {
        links.emplace_back();
        ReferenceCursor cursor(std::span<const CellSpan>(&span, 1), &memory);
        cursor.YieldFormulaCellsOnly();
        CellAddress t;
        while (cursor.Next(t)) {
          if (const auto found = cellNode.find(t); found != cellNode.end()) {
            links.back().push_back(found->second);
          }
        }
        work += cursor.CellsPassed();
      }
      links[i].push_back(it->second);
    }
  }
  // Only the cells start a search: a rectangle's node is met through the cells that read it.
  LinkWalker walker{links, work};
  ForEachStrongSet(walker, n, [&](std::span<const uint32_t> members, bool /*linksItself*/) {
    const size_t before = sets.size();
    for (const uint32_t member : members) {
      if (member < n) sets.push_back(cells[member]);
    }
    if (sets.size() != before) ends.push_back(static_cast<uint32_t>(sets.size()));
  });
}

}  // namespace sheet::data_handler
