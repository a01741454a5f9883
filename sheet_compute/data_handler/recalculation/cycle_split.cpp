#include "data_handler/recalculation/cycle_split.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>

#include "data_handler/recalculation/back_references.h"
#include "data_handler/recalculation/cell_address_hash.h"
#include "data_handler/recalculation/read_graph.h"
#include "data_handler/recalculation/reference_cursor.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::RefPtr;
using formula::CFormulaRep;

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
  // Tarjan's search, iterative: a set is complete when the search leaves its first node, and by
  // then every set it reads has been put out.
  constexpr uint32_t kUnseen = UINT32_MAX;
  const auto nodes = static_cast<uint32_t>(links.size());
  std::vector<uint32_t> index(nodes, kUnseen);
  std::vector<uint32_t> low(nodes, kUnseen);
  std::vector<bool> onStack(nodes, false);
  std::vector<uint32_t> stack;
  struct Frame {
    uint32_t node;
    size_t next;
  };
  std::vector<Frame> frames;
  uint32_t counter = 0;
  auto visit = [&](uint32_t node) {
    index[node] = low[node] = counter++;
    stack.push_back(node);
    onStack[node] = true;
    frames.push_back({node, 0});
  };
  for (uint32_t start = 0; start < n; ++start) {
    if (index[start] != kUnseen) continue;
    visit(start);
    while (!frames.empty()) {
      Frame& top = frames.back();
      const uint32_t from = top.node;
      if (top.next < links[from].size()) {
        const uint32_t to = links[from][top.next++];
        ++work;
        if (index[to] == kUnseen) {
          visit(to);
        } else if (onStack[to]) {
          low[from] = std::min(low[from], index[to]);
        }
        continue;
      }
      frames.pop_back();
      if (low[from] == index[from]) {
        const size_t before = sets.size();
        uint32_t member;
        do {
          member = stack.back();
          stack.pop_back();
          onStack[member] = false;
          if (member < n) sets.push_back(cells[member]);
        } while (member != from);
        if (sets.size() != before) ends.push_back(static_cast<uint32_t>(sets.size()));
      }
      if (!frames.empty()) {
        uint32_t& parent = low[frames.back().node];
        parent = std::min(parent, low[from]);
      }
    }
  }
}

}  // namespace sheet::data_handler
