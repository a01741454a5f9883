#include "data_handler/recalculation/formula_sets.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <deque>
#include <optional>
#include <vector>

#include "data_handler/recalculation/back_references.h"
#include "data_handler/recalculation/cell_address_hash.h"
#include "data_handler/recalculation/reference_cursor.h"
#include "storage/interfaces/set_interfaces.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::RefPtr;
using formula::CFormulaRep;

void ForEachFormulaSet(
    storage::CMemoryHandler& memory, formula::CCalculationEngine& engine, ReadsCounted reads,
    uint64_t& work,
    const std::function<void(std::span<const base::CellAddress> cells, bool readsItself)>& f) {
  // Tarjan's search: a set of cells that read one another is complete when the search leaves its
  // first cell, and by then every set it reads has been given.
  struct Frame {
    uint32_t node;
    size_t beginSpan;  // its rectangles: spans[beginSpan, endSpan)
    size_t nextSpan;
    size_t endSpan;
    CellSpan walking;
    std::optional<ReferenceCursor> cursor;  // over `walking`
  };
  constexpr uint32_t kUnseen = UINT32_MAX;
  boost::unordered_flat_map<CellAddress, uint32_t, CellAddressHash> nodeOf;
  std::vector<CellAddress> cells;
  std::vector<uint32_t> index;
  std::vector<uint32_t> lowLink;
  std::vector<bool> onStack;
  std::vector<bool> readsItself;
  auto nodeFor = [&](const CellAddress& cell) {
    const auto [it, fresh] = nodeOf.try_emplace(cell, static_cast<uint32_t>(cells.size()));
    if (fresh) {
      cells.push_back(cell);
      index.push_back(kUnseen);
      lowLink.push_back(kUnseen);
      onStack.push_back(false);
      readsItself.push_back(false);
    }
    return it->second;
  };
  for (RefPtr<storage::IFormulaIterator> entries = memory.CreateFormulaIterator();
       entries && !entries->IsDone(); entries->Next()) {
    const RefPtr<storage::IFormula> entry = entries->GetFormula();
    const RefPtr<storage::IAreaSet> area = entry ? entry->GetCells() : nullptr;
    if (!area) continue;
    for (const storage::CellRange& range : area->GetRanges()) {
      for (int32_t row = range.row; row < range.row + range.rowCount; ++row) {
        for (int32_t column = range.column; column < range.column + range.columnCount; ++column) {
          const CellAddress cell{range.sheet, column, row};
          if (memory.HasFormula(cell)) nodeFor(cell);
        }
      }
    }
  }
  std::deque<Frame> frames;  // stable places: each cursor points into its own frame
  std::vector<CellSpan> spans;
  std::vector<uint32_t> stack;
  std::vector<CellAddress> set;
  uint32_t counter = 0;
  auto visit = [&](uint32_t node) {
    index[node] = lowLink[node] = counter++;
    stack.push_back(node);
    onStack[node] = true;
    const CellAddress cell = cells[node];
    const size_t begin = spans.size();
    const int32_t id = memory.Values().FormulaIdOf(cell);
    if (const RefPtr<CFormulaRep> formula = id == 0 ? nullptr : engine.GetFormulaRepOnWriter(id)) {
      ReadSpans(*formula, cell, spans);
    }
    if (reads == ReadsCounted::kOwnSheet) {
      spans.erase(std::remove_if(spans.begin() + static_cast<ptrdiff_t>(begin), spans.end(),
                                 [&](const CellSpan& s) { return s.sheet != cell.sheet; }),
                  spans.end());
    }
    frames.push_back({node, begin, begin, spans.size(), {}, std::nullopt});
  };
  const size_t stored = cells.size();
  for (uint32_t start = 0; start < stored; ++start) {
    if (index[start] != kUnseen) continue;
    visit(start);
    while (!frames.empty()) {
      Frame& top = frames.back();
      if (!top.cursor) {
        if (top.nextSpan == top.endSpan) {
          const uint32_t node = top.node;
          spans.resize(top.beginSpan);
          frames.pop_back();
          if (lowLink[node] == index[node]) {
            set.clear();
            uint32_t member;
            do {
              member = stack.back();
              stack.pop_back();
              onStack[member] = false;
              set.push_back(cells[member]);
            } while (member != node);
            f(set, set.size() == 1 && readsItself[node]);
          }
          if (!frames.empty()) {
            uint32_t& parent = lowLink[frames.back().node];
            parent = std::min(parent, lowLink[node]);
          }
          continue;
        }
        top.walking = spans[top.nextSpan++];
        top.cursor.emplace(std::span<const CellSpan>(&top.walking, 1), &memory);
        top.cursor->YieldFormulaCellsOnly();
      }
      CellAddress t;
      const uint64_t passed = top.cursor->CellsPassed();
      const bool drawn = top.cursor->Next(t);
      work += top.cursor->CellsPassed() - passed;
      if (!drawn) {
        top.cursor.reset();
        continue;
      }
      const uint32_t from = top.node;
      if (t == cells[from]) {
        readsItself[from] = true;
        continue;
      }
      const uint32_t to = nodeFor(t);
      if (index[to] == kUnseen) {
        visit(to);
        continue;
      }
      if (onStack[to]) lowLink[from] = std::min(lowLink[from], index[to]);
    }
  }
}

}  // namespace sheet::data_handler
