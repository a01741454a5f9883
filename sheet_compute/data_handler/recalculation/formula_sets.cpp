#include "data_handler/recalculation/formula_sets.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <optional>
#include <tuple>
#include <vector>

#include "data_handler/recalculation/back_references.h"
#include "data_handler/recalculation/cell_address_hash.h"
#include "data_handler/recalculation/reference_cursor.h"
#include "data_handler/recalculation/strong_sets.h"
#include "storage/interfaces/set_interfaces.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::RefPtr;
using formula::CFormulaRep;

namespace {

using SetCallback = std::function<void(std::span<const base::CellAddress> cells, bool readsItself)>;

// The sets of the cells in `cells` (each its node number), as the walker links them.
template <class Walker>
void ForEachSetAlong(std::vector<CellAddress>& cells, Walker& walker, const SetCallback& f) {
  std::vector<CellAddress> set;
  ForEachStrongSet(walker, static_cast<uint32_t>(cells.size()),
                   [&](std::span<const uint32_t> members, bool readsItself) {
                     set.clear();
                     for (const uint32_t member : members) set.push_back(cells[member]);
                     f(set, readsItself);
                   });
}

// Drops the spans on other sheets than the cell's, from `begin` on.
void KeepOwnSheet(std::vector<CellSpan>& spans, size_t begin, const CellAddress& cell) {
  spans.erase(std::remove_if(spans.begin() + static_cast<ptrdiff_t>(begin), spans.end(),
                             [&](const CellSpan& s) { return s.sheet != cell.sheet; }),
              spans.end());
}

// What a formula cell reads, found by walking its rectangles through the cell records.
class CRecordWalker {
 public:
  struct Frame {
    size_t beginSpan = 0;  // its rectangles: spans[beginSpan, endSpan)
    size_t nextSpan = 0;
    size_t endSpan = 0;
    CellSpan walking;
    std::optional<ReferenceCursor> cursor;  // over `walking`
  };

  CRecordWalker(storage::CMemoryHandler& memory, formula::CCalculationEngine& engine,
                ReadsCounted reads, uint64_t& work, std::vector<CellAddress>& cells)
      : memory_(memory), engine_(engine), reads_(reads), work_(work), cells_(cells) {
    for (uint32_t i = 0; i < cells_.size(); ++i) nodeOf_.try_emplace(cells_[i], i);
  }

  uint32_t NodeCount() const { return static_cast<uint32_t>(cells_.size()); }
  // The node of a cell, a new one for a cell met first.
  uint32_t NodeFor(const CellAddress& cell) {
    const auto [it, fresh] = nodeOf_.try_emplace(cell, static_cast<uint32_t>(cells_.size()));
    if (fresh) cells_.push_back(cell);
    return it->second;
  }

  void Begin(uint32_t node, Frame& frame) {
    const CellAddress cell = cells_[node];
    const size_t begin = spans_.size();
    const int32_t id = memory_.Values().FormulaIdOf(cell);
    if (const RefPtr<CFormulaRep> formula = id == 0 ? nullptr : engine_.GetFormulaRepOnWriter(id)) {
      ReadSpans(*formula, cell, spans_);
    }
    if (reads_ == ReadsCounted::kOwnSheet) KeepOwnSheet(spans_, begin, cell);
    frame.beginSpan = frame.nextSpan = begin;
    frame.endSpan = spans_.size();
  }

  bool Next(Frame& frame, uint32_t& to) {
    for (;;) {
      if (!frame.cursor) {
        if (frame.nextSpan == frame.endSpan) return false;
        frame.walking = spans_[frame.nextSpan++];
        frame.cursor.emplace(std::span<const CellSpan>(&frame.walking, 1), &memory_);
        frame.cursor->YieldFormulaCellsOnly();
      }
      CellAddress t;
      const uint64_t passed = frame.cursor->CellsPassed();
      const bool drawn = frame.cursor->Next(t);
      work_ += frame.cursor->CellsPassed() - passed;
      if (drawn) {
        to = NodeFor(t);
        return true;
      }
      frame.cursor.reset();
    }
  }

  void End(const Frame& frame) { spans_.resize(frame.beginSpan); }

 private:
  storage::CMemoryHandler& memory_;
  formula::CCalculationEngine& engine_;
  ReadsCounted reads_;
  uint64_t& work_;
  std::vector<CellAddress>& cells_;
  boost::unordered_flat_map<CellAddress, uint32_t, CellAddressHash> nodeOf_;
  std::vector<CellSpan> spans_;
};

// What a formula cell reads, found from the formula entries alone: the formula cells are the
// entries' cells, sorted by sheet, column and row (a node is its place there), and the cells a
// rectangle holds are found by searching that list column by column.
class CEntryWalker {
 public:
  struct Frame {
    size_t beginSpan = 0;
    size_t nextSpan = 0;
    size_t endSpan = 0;
    size_t at = 0;  // the next node to look at in the rectangle spans[nextSpan - 1]
  };

  CEntryWalker(formula::CCalculationEngine& engine, ReadsCounted reads, uint64_t& work,
               const std::vector<CellAddress>& cells, const std::vector<int32_t>& formulaIds)
      : engine_(engine), reads_(reads), work_(work), cells_(cells), formulaIds_(formulaIds) {}

  uint32_t NodeCount() const { return static_cast<uint32_t>(cells_.size()); }

  void Begin(uint32_t node, Frame& frame) {
    const CellAddress cell = cells_[node];
    const size_t begin = spans_.size();
    if (const RefPtr<CFormulaRep> formula = engine_.GetFormulaRepOnWriter(formulaIds_[node])) {
      ReadSpans(*formula, cell, spans_);
    }
    if (reads_ == ReadsCounted::kOwnSheet) KeepOwnSheet(spans_, begin, cell);
    frame.beginSpan = frame.nextSpan = begin;
    frame.endSpan = spans_.size();
    frame.at = cells_.size();
  }

  bool Next(Frame& frame, uint32_t& to) {
    for (;;) {
      if (frame.at < cells_.size()) {
        const CellSpan& span = spans_[frame.nextSpan - 1];
        const CellAddress& x = cells_[frame.at];
        ++work_;
        if (x.sheet == span.sheet && x.column <= span.lastColumn) {
          if (x.row < span.firstRow) {
            // A column's first formula above the rectangle: from its first row on.
            frame.at = FirstAtOrAfter(span.sheet, x.column, span.firstRow);
          } else if (x.row <= span.lastRow) {
            to = static_cast<uint32_t>(frame.at++);
            return true;
          } else {
            // Past the rectangle's last row: on to its next column.
            frame.at = FirstAtOrAfter(span.sheet, int64_t{x.column} + 1, span.firstRow);
          }
          continue;
        }
        frame.at = cells_.size();
      }
      if (frame.nextSpan == frame.endSpan) return false;
      const CellSpan& span = spans_[frame.nextSpan++];
      frame.at = FirstAtOrAfter(span.sheet, span.firstColumn, span.firstRow);
    }
  }

  void End(const Frame& frame) { spans_.resize(frame.beginSpan); }

 private:
  // The first node at or after (sheet, column, row) in the list's order whose row is not before
  // `row` in its column.
  size_t FirstAtOrAfter(int32_t sheet, int64_t column, int64_t row) const {
    auto key = [](const CellAddress& x) {
      return std::tuple<int64_t, int64_t, int64_t>(x.sheet, x.column, x.row);
    };
    const std::tuple<int64_t, int64_t, int64_t> wanted(sheet, column, row);
    size_t at = static_cast<size_t>(
        std::lower_bound(cells_.begin(), cells_.end(), wanted,
                         [&](const CellAddress& x, const auto& w) { return key(x) < w; }) -
        cells_.begin());
    // A column whose formulas all stand above `row`: the next column's from `row` on.
    while (at < cells_.size() && cells_[at].sheet == sheet && cells_[at].row < row) {
      at = static_cast<size_t>(
          std::lower_bound(cells_.begin() + static_cast<ptrdiff_t>(at), cells_.end(),
                           std::tuple<int64_t, int64_t, int64_t>(sheet, cells_[at].column, row),
                           [&](const CellAddress& x, const auto& w) { return key(x) < w; }) -
          cells_.begin());
    }
    return at;
  }

  formula::CCalculationEngine& engine_;
  ReadsCounted reads_;
  uint64_t& work_;
  const std::vector<CellAddress>& cells_;
  const std::vector<int32_t>& formulaIds_;
  std::vector<CellSpan> spans_;
};

// Calls f(cell, formula id) for every cell of every formula entry.
template <class F>
void ForEachEntryCell(storage::CMemoryHandler& memory, F&& f) {
  for (RefPtr<storage::IFormulaIterator> entries = memory.CreateFormulaIterator();
       entries && !entries->IsDone(); entries->Next()) {
    const RefPtr<storage::IFormula> entry = entries->GetFormula();
    const RefPtr<storage::IAreaSet> area = entry ? entry->GetCells() : nullptr;
    if (!area) continue;
    const int32_t id = entry->GetId();
    for (const storage::CellRange& range : area->GetRanges()) {
      for (int32_t row = range.row; row < range.row + range.rowCount; ++row) {
        for (int32_t column = range.column; column < range.column + range.columnCount; ++column) {
          f(CellAddress{range.sheet, column, row}, id);
        }
      }
    }
  }
}

}  // namespace

void ForEachStoredFormulaCell(storage::CMemoryHandler& memory,
                              const std::function<void(const base::CellAddress& cell)>& f) {
  ForEachEntryCell(memory, [&](const CellAddress& cell, int32_t /*formulaId*/) {
    if (memory.HasFormula(cell)) f(cell);
  });
}

void ForEachFormulaSet(storage::CMemoryHandler& memory, formula::CCalculationEngine& engine,
                       ReadsCounted reads, uint64_t& work, const SetCallback& f) {
  std::vector<CellAddress> cells;
  ForEachStoredFormulaCell(memory, [&](const CellAddress& cell) { cells.push_back(cell); });
  CRecordWalker walker(memory, engine, reads, work, cells);
  ForEachSetAlong(cells, walker, f);
}

void ForEachEntrySet(storage::CMemoryHandler& memory, formula::CCalculationEngine& engine,
                     ReadsCounted reads, uint64_t& work, const SetCallback& f) {
  struct Node {
    CellAddress cell;
    int32_t formulaId;
  };
  std::vector<Node> nodes;
  ForEachEntryCell(memory, [&](const CellAddress& cell, int32_t formulaId) {
    nodes.push_back({cell, formulaId});
  });
  auto key = [](const CellAddress& x) { return std::tie(x.sheet, x.column, x.row); };
  std::stable_sort(nodes.begin(), nodes.end(),
                   [&](const Node& a, const Node& b) { return key(a.cell) < key(b.cell); });
  // A cell that two entries name (never in a sound store): the first entry's.
  nodes.erase(std::unique(nodes.begin(), nodes.end(),
                          [](const Node& a, const Node& b) { return a.cell == b.cell; }),
              nodes.end());
  std::vector<CellAddress> cells;
  std::vector<int32_t> formulaIds;
  cells.reserve(nodes.size());
  formulaIds.reserve(nodes.size());
  for (const Node& node : nodes) {
    cells.push_back(node.cell);
    formulaIds.push_back(node.formulaId);
  }
  nodes = {};
  CEntryWalker walker(engine, reads, work, cells, formulaIds);
  ForEachSetAlong(cells, walker, f);
}

}  // namespace sheet::data_handler
