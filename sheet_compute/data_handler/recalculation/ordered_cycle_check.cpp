#include "data_handler/recalculation/ordered_cycle_check.h"

#include <algorithm>
#include <deque>

#include "data_handler/recalculation/reference_cursor.h"
#include "storage/interfaces/set_interfaces.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::RefPtr;
using formula::CFormulaRep;

namespace {
constexpr uint32_t kNoItem = CFormulaOrder::kNone;
}  // namespace

void COrderedCycleCheck::Attach(storage::CMemoryHandler* memory,
                                formula::CCalculationEngine* engine,
                                const CBackReferences* backReferences) {
  memory_ = memory;
  engine_ = engine;
  backReferences_ = backReferences;
}

void COrderedCycleCheck::Drop() {
  valid_ = false;
  unreadable_ = false;
  placed_.reset();
  if (order_.Size() != 0) order_.Clear();
}

RefPtr<CFormulaRep> COrderedCycleCheck::FormulaOf(const CellAddress& cell) {
  const int32_t id = memory_->Values().FormulaIdOf(cell);
  return id == 0 ? nullptr : engine_->GetFormulaRepOnWriter(id);
}

uint32_t COrderedCycleCheck::ItemMet(const CellAddress& cell) {
  const uint32_t item = order_.ItemOf(cell);
  if (item != kNoItem) return item;
  // A formula that did not compile reads nothing: no cycle runs through it.
  if (!FormulaOf(cell)) return kNoItem;
  throw Inconsistent{};
}

template <class F>
void COrderedCycleCheck::ForEachRead(const CellAddress& cell, std::span<const CellSpan> spans,
                                     const CellAddress& skip, uint64_t& work, F&& f) {
  for (const CellSpan& span : spans) {
    if (span.sheet != cell.sheet) continue;
    ReferenceCursor cursor(std::span<const CellSpan>(&span, 1), memory_);
    cursor.YieldFormulaCellsOnly();
    CellAddress t;
    while (cursor.Next(t)) {
      if (t == cell || t == skip) continue;
      const uint32_t item = ItemMet(t);
      if (item != kNoItem) f(item);
    }
    work += cursor.CellsPassed();
  }
}

template <class F>
void COrderedCycleCheck::ForEachReader(const CellAddress& cell, const CellAddress& skip,
                                       uint64_t& work, F&& f) {
  backReferences_->ForEachDependent(cell, [&](const CellAddress& d) {
    ++work;
    if (d.column < 0 || d.row < 0 || d.sheet != cell.sheet || d == cell || d == skip) return;
    const uint32_t item = ItemMet(d);
    if (item != kNoItem) f(item);
  });
}

std::optional<bool> COrderedCycleCheck::Place(const CellAddress& cell,
                                              std::span<const CellSpan> targets,
                                              std::vector<CellAddress>& cycle, uint64_t& work) {
  if (unreadable_) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (!valid_) {
        Rebuild(work);
        valid_ = true;
      }
      return PlaceInOrder(cell, targets, cycle, work);
    } catch (const Inconsistent&) {
      // A formula came in past the checks: built anew, once, from what is stored.
      Drop();
    } catch (...) {
      // A block could not be read: the caller's own search decides, as it always could.
      Drop();
      unreadable_ = true;
      return std::nullopt;
    }
  }
  unreadable_ = true;
  return std::nullopt;
}

bool COrderedCycleCheck::PlaceInOrder(const CellAddress& cell, std::span<const CellSpan> targets,
                                      std::vector<CellAddress>& cycle, uint64_t& work) {
  Scratch& s = scratch_;
  cycle.clear();
  placed_ = cell;
  const bool readsItself = AnyContains(targets, cell);
  if (const uint32_t own = order_.ItemOf(cell); own != kNoItem) {
    // Placed by the last build, with the formula it holds now: a cycle found then stands.
    if (order_.HoldsCycle(own)) {
      for (const CellAddress& other : order_.Cells(own)) {
        if (other != cell) cycle.push_back(other);
      }
      return true;
    }
    order_.Remove(own);
  }
  // Its readers: a cell that nothing reads goes last, at once.
  s.readers.clear();
  uint64_t high = UINT64_MAX;
  ForEachReader(cell, cell, work, [&](uint32_t item) {
    s.readers.push_back(item);
    high = std::min(high, order_.Label(item));
  });
  if (s.readers.empty()) {
    order_.Append(cell);
    return readsItself;
  }
  s.reads.clear();
  uint32_t lastRead = kNoItem;
  uint64_t low = 0;
  ForEachRead(cell, targets, cell, work, [&](uint32_t item) {
    s.reads.push_back(item);
    if (lastRead == kNoItem || order_.Label(item) > low) {
      lastRead = item;
      low = order_.Label(item);
    }
  });
  if (lastRead == kNoItem) {
    order_.Prepend(cell);
    return readsItself;
  }
  if (low < high) {
    order_.InsertAfter(lastRead, cell);
    return readsItself;
  }

  // Some readers stand before something it reads. The formulas reached from those readers and
  // placed up to the last thing it reads must come after the cell; those that reach what it
  // reads and are placed from its first reader on must come before. A cell in both reads the
  // cell and is read by it: a cycle.
  const uint64_t first = high;
  const uint64_t last = low;
  if (++s.search == 0) {
    std::fill(s.forwardMark.begin(), s.forwardMark.end(), 0);
    std::fill(s.backwardMark.begin(), s.backwardMark.end(), 0);
    s.search = 1;
  }
  const uint32_t search = s.search;
  s.forwardMark.resize(order_.ItemBound(), 0);
  s.backwardMark.resize(order_.ItemBound(), 0);
  s.forward.clear();
  s.backward.clear();
  for (const uint32_t r : s.readers) {
    if (order_.Label(r) <= last && s.forwardMark[r] != search) {
      s.forwardMark[r] = search;
      s.forward.push_back(r);
    }
  }
  for (size_t i = 0; i < s.forward.size(); ++i) {
    const uint32_t x = s.forward[i];
    // Whatever reads the last of the range stands behind it.
    if (order_.Label(x) == last) continue;
    for (const CellAddress& member : order_.Cells(x)) {
      ForEachReader(member, cell, work, [&](uint32_t y) {
        if (y != x && order_.Label(y) <= last && s.forwardMark[y] != search) {
          s.forwardMark[y] = search;
          s.forward.push_back(y);
        }
      });
    }
  }
  for (const uint32_t t : s.reads) {
    if (order_.Label(t) >= first && s.backwardMark[t] != search) {
      s.backwardMark[t] = search;
      s.backward.push_back(t);
    }
  }
  for (size_t i = 0; i < s.backward.size(); ++i) {
    const uint32_t y = s.backward[i];
    // Whatever the first of the range reads stands before it.
    if (order_.Label(y) == first) continue;
    for (const CellAddress& member : order_.Cells(y)) {
      s.spans.clear();
      if (const RefPtr<CFormulaRep> formula = FormulaOf(member)) {
        ReadSpans(*formula, member, s.spans);
      }
      ForEachRead(member, s.spans, cell, work, [&](uint32_t t) {
        if (t != y && order_.Label(t) >= first && s.backwardMark[t] != search) {
          s.backwardMark[t] = search;
          s.backward.push_back(t);
        }
      });
    }
  }
  work += s.forward.size() + s.backward.size();

  // The cell takes a new place right behind all of them; the places of the searched cells and
  // its own are then handed out again: those before the cell first, each side in its order.
  auto byLabel = [&](uint32_t a, uint32_t b) { return order_.Label(a) < order_.Label(b); };
  std::sort(s.forward.begin(), s.forward.end(), byLabel);
  std::sort(s.backward.begin(), s.backward.end(), byLabel);
  const uint32_t behind =
      byLabel(s.forward.back(), s.backward.back()) ? s.backward.back() : s.forward.back();
  const uint32_t own = order_.InsertAfter(behind, cell);
  s.merged.clear();
  for (const uint32_t x : s.forward) {
    if (s.backwardMark[x] == search) s.merged.push_back(x);
  }
  // Every searched item once, and the cell's: their places, in order.
  s.sequence.assign(s.backward.begin(), s.backward.end());
  for (const uint32_t x : s.forward) {
    if (s.backwardMark[x] != search) s.sequence.push_back(x);
  }
  s.sequence.push_back(own);
  order_.PlacesOf(s.sequence, s.places);
  s.sequence.clear();
  if (s.merged.empty()) {
    s.sequence.insert(s.sequence.end(), s.backward.begin(), s.backward.end());
    s.sequence.push_back(own);
    s.sequence.insert(s.sequence.end(), s.forward.begin(), s.forward.end());
    order_.Rearrange(s.places, s.sequence);
    return readsItself;
  }
  // The cells on a cycle with it become one item, between the two sides; the places left over
  // are dropped.
  for (const uint32_t x : s.merged) {
    for (const CellAddress& member : order_.Cells(x)) cycle.push_back(member);
  }
  std::vector<uint32_t>& before = s.reads;  // reused: the reads are done with
  before.clear();
  for (const uint32_t y : s.backward) {
    if (s.forwardMark[y] != search) before.push_back(y);
  }
  std::vector<uint32_t>& after = s.readers;
  after.clear();
  for (const uint32_t x : s.forward) {
    if (s.backwardMark[x] != search) after.push_back(x);
  }
  s.merged.push_back(own);
  const uint32_t joined = order_.Merge(s.merged);
  s.sequence.assign(s.places.size(), kNoItem);
  std::copy(before.begin(), before.end(), s.sequence.begin());
  s.sequence[before.size()] = joined;
  std::copy(after.begin(), after.end(), s.sequence.end() - static_cast<ptrdiff_t>(after.size()));
  order_.Rearrange(s.places, s.sequence);
  return true;
}

void COrderedCycleCheck::Rebuild(uint64_t& work) {
  order_.Clear();
  // Tarjan's search along what each formula reads on its own sheet: a set of cells that read
  // one another is complete when the search leaves its first cell, and by then every set it
  // reads is placed, so each goes last in turn.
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
  auto nodeFor = [&](const CellAddress& cell) {
    const auto [it, fresh] = nodeOf.try_emplace(cell, static_cast<uint32_t>(cells.size()));
    if (fresh) {
      cells.push_back(cell);
      index.push_back(kUnseen);
      lowLink.push_back(kUnseen);
      onStack.push_back(false);
    }
    return it->second;
  };
  for (RefPtr<storage::IFormulaIterator> entries = memory_->CreateFormulaIterator();
       entries && !entries->IsDone(); entries->Next()) {
    const RefPtr<storage::IFormula> entry = entries->GetFormula();
    const RefPtr<storage::IAreaSet> area = entry ? entry->GetCells() : nullptr;
    if (!area) continue;
    for (const storage::CellRange& range : area->GetRanges()) {
      for (int32_t row = range.row; row < range.row + range.rowCount; ++row) {
        for (int32_t column = range.column; column < range.column + range.columnCount; ++column) {
          const CellAddress cell{range.sheet, column, row};
          if (memory_->HasFormula(cell)) nodeFor(cell);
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
    if (const RefPtr<CFormulaRep> formula = FormulaOf(cell)) ReadSpans(*formula, cell, spans);
    spans.erase(std::remove_if(spans.begin() + static_cast<ptrdiff_t>(begin), spans.end(),
                               [&](const CellSpan& s) { return s.sheet != cell.sheet; }),
                spans.end());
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
            order_.AppendCycle(set);
          }
          if (!frames.empty()) {
            uint32_t& parent = lowLink[frames.back().node];
            parent = std::min(parent, lowLink[node]);
          }
          continue;
        }
        top.walking = spans[top.nextSpan++];
        top.cursor.emplace(std::span<const CellSpan>(&top.walking, 1), memory_);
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
      if (t == cells[from]) continue;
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
