#include "data_handler/recalculation/dependency_graph.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <tuple>

#include "data_handler/recalculation/formula_sets.h"
#include "data_handler/recalculation/read_graph.h"
#include "data_handler/recalculation/reference_cursor.h"
#include "data_handler/recalculation/reset_scratch.h"

namespace sheet::data_handler {

using formula::CFormulaRep;

void CDependencyGraph::Attach(storage::CMemoryHandler* memory,
                              formula::CCalculationEngine* engine) {
  memory_ = memory;
  engine_ = engine;
  ordered_.Attach(memory, engine, &backReferences_);
}

RefPtr<CFormulaRep> CDependencyGraph::FormulaOf(const CellAddress& cell) {
  // This thread alone writes the record, the entry table and the formula table.
  const int32_t id = memory_->Values().FormulaIdOf(cell);
  return id == 0 ? nullptr : engine_->GetFormulaRepOnWriter(id);
}

// ------------------------------------------------------------------------ back-references

void CDependencyGraph::LinkFormulaReferences(CFormulaRep& formula, const CellAddress& cell,
                                             int mode) {
  if (!formula.HasRangeTokens()) return;
  std::vector<CellSpan> spans;
  std::vector<uint8_t> flags;
  ReadSpansAndFlags(formula, cell, spans, flags);
  LinkReadSpans(cell, spans, flags, mode);
}

void CDependencyGraph::LinkReadSpans(const CellAddress& cell, std::span<const CellSpan> spans,
                                     std::span<const uint8_t> flags, int mode) {
  ForgetCycleVerdicts();
  // A link taken away may break a cycle; one added only joins cycles.
  if (mode != 0) {
    cycleGroups_.Clear();
    NoteOrderChanging(cell, spans);
  } else {
    ordered_.NoteLinked(cell);
  }
  // Every cell of one reference receives an equal entry, so a reference is linked as a whole.
  for (size_t i = 0; i < spans.size(); ++i) {
    const CellSpan& span = spans[i];
    if (span.CellCount() > ReferenceCursor::kMaxCells) {
      if (mode == 0) {
        backReferences_.AddWide(span, cell);
      } else {
        backReferences_.RemoveWide(span, cell);
      }
      continue;
    }
    const CellAddress first{span.sheet, static_cast<int32_t>(span.firstColumn),
                            static_cast<int32_t>(span.firstRow)};
    const BackReference entry = BackReference::Make(first, cell, flags[i]);
    if (mode == 0) {
      backReferences_.Add(span, entry);
    } else {
      backReferences_.Remove(span, entry);
    }
  }
}

// ------------------------------------------------------------------------ cycles

bool CDependencyGraph::IsCircular(const CellAddress& cell, CFormulaRep& formula) {
  std::vector<CellAddress> visited;
  return !HasNoCircularReference(visited, formula, cell, cell);
}

bool CDependencyGraph::StillCircular(const CellAddress& cell, CFormulaRep& formula) {
  if (!circular_.contains(cell)) return false;
  // Within a pass, the other members of a cycle found standing are answered at once, and so
  // are the cells of a cycle group (no link was taken away since it was found).
  if (onCycle_.contains(cell) || cycleGroups_.GroupOf(cell) != CCycleGroups::kNone) return true;
  std::vector<CellSpan>& spans = cycleScratch_.stillSpans;
  spans.clear();
  ReadSpans(formula, cell, spans);
  // The order's item of the cell is its cycle, as the links stand.
  std::vector<CellAddress>& members = cycleScratch_.members;
  uint64_t work = 0;
  const std::optional<bool> ordered = ordered_.OnCycle(cell, spans, members, work);
  CountWork(work);
  if (ordered) {
    CountWork(1);
    ExpectSearchAgrees(cell, spans, *ordered);
    if (!*ordered) {
      circular_.erase(cell);
      return false;
    }
    onCycle_.insert(cell);
    onCycle_.insert(members.begin(), members.end());
    return true;
  }
  if (ReachesItself(cell, spans)) {
    members.clear();
    CollectCycleMembers(cell, spans, members);
    onCycle_.insert(cell);
    onCycle_.insert(members.begin(), members.end());
    return true;
  }
  circular_.erase(cell);
  return false;
}

void CDependencyGraph::RememberStoredCycles() {
  uint64_t work = 0;  // a load's, not a check's
  try {
    // From the formula entries and what they read: no cell block is read for it.
    ForEachEntrySet(*memory_, *engine_, ReadsCounted::kAllSheets, work,
                    [&](std::span<const CellAddress> cells, bool readsItself) {
                      if (cells.size() < 2 && !readsItself) return;
                      circular_.insert(cells.begin(), cells.end());
                      cycleSeen_ = true;
                    });
  } catch (const std::exception&) {
    // A damaged block: what was found stands.
  }
}

void CDependencyGraph::NoteOrderChanging(const CellAddress& cell, std::span<const CellSpan> reads) {
  uint64_t work = 0;
  ordered_.NoteChanging(cell, work, reads);
  CountWork(work);
}

void CDependencyGraph::NoteOrderSettling() {
  uint64_t work = 0;
  ordered_.SettleSplit(work);
  CountWork(work);
}

void CDependencyGraph::ForgetCircularIn(const RangeList& ranges) {
  NoteWideChange();
  boost::unordered::erase_if(circular_, [&](const CellAddress& cell) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const storage::CellRange& r) { return r.Contains(cell); });
  });
}

void CDependencyGraph::RemapCircular(const std::function<std::optional<int32_t>(int32_t)>& map) {
  RemapCircularCells([&](const CellAddress& c) -> std::optional<CellAddress> {
    if (auto s = map(c.sheet)) return CellAddress{*s, c.column, c.row};
    return std::nullopt;
  });
}

void CDependencyGraph::RemapCircularCells(
    const std::function<std::optional<CellAddress>(const CellAddress&)>& map) {
  NoteWideChange();
  for (CellSet* cells : {&circular_, &checksOwed_}) {
    if (cells->empty()) continue;
    CellSet moved;
    for (const CellAddress& c : *cells) {
      if (auto to = map(c)) moved.insert(*to);
    }
    cells->swap(moved);
  }
}

std::vector<CellAddress> CDependencyGraph::TakeChecksOwed() {
  std::vector<CellAddress> cells(checksOwed_.begin(), checksOwed_.end());
  ResetScratch(checksOwed_);
  std::sort(cells.begin(), cells.end(), [](const CellAddress& a, const CellAddress& b) {
    return std::tie(a.sheet, a.column, a.row) < std::tie(b.sheet, b.column, b.row);
  });
  return cells;
}

bool CDependencyGraph::CheckNewFormula(std::vector<CellAddress>& onCycle,
                                       CFormulaRep& /*formula: read through targets*/,
                                       const CellAddress& cell, std::span<const CellSpan> targets) {
  ForgetCycleVerdicts();
  // The order takes every new formula in and answers; the search answers only where the order
  // cannot (a block it could not read).
  std::vector<CellAddress>& cycle = cycleScratch_.orderedCycle;
  uint64_t work = 0;
  // A cycle already grouped is taken as its group, not cell by cell.
  std::vector<uint64_t>& marks = cycleScratch_.orderedMarks;
  const std::optional<bool> ordered =
      ordered_.Place(cell, targets, cycle, work, groupStands_, &marks);
  CountWork(work);
  if (ordered) {
    ExpectSearchAgrees(cell, targets, *ordered);
    if (!*ordered) return true;
    CountWork(cycle.size() + marks.size());  // the cycle's cells and groups, each looked at
    // A new formula closes a cycle only through its own cell, and a cell that merely reads a
    // cycle is no member of it: its value is computed from the #CIRC! it reads like any other.
    std::vector<uint32_t>& joined = cycleScratch_.joinedGroups;
    joined.clear();
    const size_t first = onCycle.size();
    for (const CellAddress& y : cycle) {
      const uint32_t g = cycleGroups_.GroupOf(y);
      if (g == CCycleGroups::kNone) {
        onCycle.push_back(y);
      } else if (std::find(joined.begin(), joined.end(), g) == joined.end()) {
        joined.push_back(g);
      }
    }
    for (const uint64_t mark : marks) {
      const uint32_t g = cycleGroups_.GroupOfMark(mark);
      if (std::find(joined.begin(), joined.end(), g) == joined.end()) joined.push_back(g);
    }
    const uint32_t group = GroupCycle(cell, targets, joined, onCycle, first);
    // Every cell of the cycle's item is in the group now; the mark says so until either
    // changes.
    if (cycleGroups_.GroupOf(cell) == group) ordered_.MarkCycleOf(cell, cycleGroups_.MarkOf(group));
    cycleSeen_ = true;
    return false;
  }
  if (!ReachesItself(cell, targets)) return true;
  CollectCycleMembers(cell, targets, onCycle);
  cycleSeen_ = true;
  return false;
}

void CDependencyGraph::ExpectSearchAgrees([[maybe_unused]] const CellAddress& cell,
                                          [[maybe_unused]] std::span<const CellSpan> targets,
                                          [[maybe_unused]] bool onCycle) {
#ifndef NDEBUG
  if (!compareWithSearch_) return;
  // The search counts no work here: the checks' work is the order's.
  const uint64_t work = cycleCheckWork_.load(std::memory_order_relaxed);
  const bool reached = ReachesItself(cell, targets);
  cycleCheckWork_.store(work, std::memory_order_relaxed);
  if (reached != onCycle) {
    std::fprintf(stderr, "cycle check: the order says %s for %d!%d,%d, the search %s\n",
                 onCycle ? "a cycle" : "none", cell.sheet, cell.column, cell.row,
                 reached ? "a cycle" : "none");
    std::abort();
  }
#endif
}

void CDependencyGraph::CollectCycleMembers(const CellAddress& cell,
                                           std::span<const CellSpan> targets,
                                           std::vector<CellAddress>& members) {
  // The cell's strongly connected set: the cells it reaches that reach it back. Both sides run
  // breadth first, taking turns by the work they have done, until one of them has found all it
  // reaches; the set is then what the other direction reaches from the cell through those
  // cells alone (every cell on a path between two members is a member). So the search costs
  // about twice the smaller side, as the check before it, plus the set itself. The forward side
  // takes a cycle group as one cell, so a cycle found before is not searched through again.
  CycleScratch& s = cycleScratch_;
  s.readSheets.clear();
  for (const CellSpan& span : targets) {
    if (span.sheet != cell.sheet) s.readSheets.push_back(span.sheet);
  }
  // While no sheet reaches itself through other sheets, every cycle lies on one sheet.
  const bool oneSheet = backReferences_.SheetLinks().StayApartWith(cell.sheet, s.readSheets);
  auto inScope = [&](const CellAddress& x) { return !oneSheet || x.sheet == cell.sheet; };
  uint64_t work = 0;
  // A group's representative stands for all its members.
  auto nodeOf = [&](const CellAddress& t) {
    const uint32_t g = cycleGroups_.GroupOf(t);
    return g == CCycleGroups::kNone ? t : cycleGroups_.Representative(g);
  };
  // The formula cells x reads (the cell's own from `targets`), rectangle by rectangle. A
  // rectangle that another cell read earlier in the same walk is not walked again: its formula
  // cells were all met then. So a block that every formula of a sheet reads costs its cells
  // once per search, not once per reader. The read graph keeps what the walk found. With
  // `asNodes`, the cells met are given as their groups' representatives, and a representative
  // reads what its whole group reads.
  CReadGraph& graph = s.readGraph;
  auto forEachRead = [&](const CellAddress& x, bool asNodes, auto&& f) {
    std::span<const CellSpan> spans = targets;
    if (x != cell) {
      const uint32_t g = asNodes ? cycleGroups_.GroupOf(x) : CCycleGroups::kNone;
      if (g != CCycleGroups::kNone) {
        spans = cycleGroups_.Spans(g);
      } else {
        s.memberSpans.clear();
        if (const RefPtr<CFormulaRep> formula = FormulaOf(x)) {
          ReadSpans(*formula, x, s.memberSpans);
        }
        spans = s.memberSpans;
      }
    }
    const uint32_t from = graph.CellIndex(x);
    ++work;
    for (const CellSpan& span : spans) {
      const auto [id, fresh] = graph.SpanIndex(span);
      graph.AddRead(from, id);
      if (!fresh) {
        ++work;
        continue;
      }
      ReferenceCursor cursor(std::span<const CellSpan>(&span, 1), memory_);
      cursor.YieldFormulaCellsOnly();
      CellAddress t;
      // Cells of one group met one after another stand for it once.
      std::optional<CellAddress> lastNode;
      while (cursor.Next(t)) {
        if (inScope(t) && memory_->HasFormula(t)) {
          const CellAddress node = asNodes ? nodeOf(t) : t;
          if (lastNode == node) continue;
          lastNode = node;
          graph.AddHeld(id, graph.CellIndex(node));
          f(node);
        }
      }
      work += cursor.CellsPassed();
    }
  };
  auto forEachReader = [&](const CellAddress& x, auto&& f) {
    ++work;
    backReferences_.ForEachDependent(x, [&](const CellAddress& d) {
      ++work;
      if (d.column >= 0 && d.row >= 0 && inScope(d)) f(d);
    });
  };
  graph.Clear();
  CellSet forwardSeen{cell};
  CellSet backwardSeen{cell};
  std::vector<CellAddress> forward{cell};
  std::vector<CellAddress> backward{cell};
  size_t f = 0;
  size_t b = 0;
  uint64_t forwardWork = 0;
  uint64_t backwardWork = 0;
  while (f < forward.size() && b < backward.size()) {
    const uint64_t before = work;
    // Copied: the lists grow while the cell is expanded.
    if (forwardWork <= backwardWork) {
      const CellAddress x = forward[f++];
      forEachRead(x, true, [&](const CellAddress& t) {
        if (forwardSeen.insert(t).second) forward.push_back(t);
      });
      // The cell's own reads are free to the forward side: the cell was found on a cycle, so
      // they lead to one, and where they meet a cycle group the rest is cheap (a block that
      // every formula reads is walked once, its groups taken whole), while the backward side
      // would list every reader of the cell first.
      if (x != cell) forwardWork += work - before;
    } else {
      const CellAddress x = backward[b++];
      forEachReader(x, [&](const CellAddress& d) {
        if (backwardSeen.insert(d).second) backward.push_back(d);
      });
      backwardWork += work - before;
    }
  }
  // The groups on the cell's cycles, and the cells on them that are in none: the members
  // reported (a group's cells were reported when its cycle was found).
  std::vector<uint32_t>& joined = s.joinedGroups;
  joined.clear();
  const size_t first = members.size();
  CellSet reached{cell};
  auto take = [&](const CellAddress& y) {
    if (!reached.insert(y).second) return;
    const uint32_t g = cycleGroups_.GroupOf(y);
    if (g == CCycleGroups::kNone) {
      members.push_back(y);
    } else if (std::find(joined.begin(), joined.end(), g) == joined.end()) {
      joined.push_back(g);
    }
  };
  if (f == forward.size()) {
    // Every cell the cell reaches was expanded, so the read graph holds all their links: the
    // members are those of its cells that lead back to the cell.
    graph.ReachingBack(cell, [&](const CellAddress& y) {
      ++work;
      take(y);
    });
  } else {
    // The backward side found every cell that reaches the cell: from the cell forward through
    // those alone, cell by cell.
    graph.Clear();
    std::vector<CellAddress>& walk = s.walkCells;
    walk.clear();
    auto meet = [&](const CellAddress& y) {
      if (!backwardSeen.contains(y) || reached.contains(y)) return;
      take(y);
      walk.push_back(y);
    };
    forEachRead(cell, false, meet);
    for (size_t i = 0; i < walk.size(); ++i) {
      const CellAddress x = walk[i];
      forEachRead(x, false, meet);
    }
  }
  GroupCycle(cell, targets, joined, members, first);
  CountWork(work);
}

uint32_t CDependencyGraph::GroupCycle(const CellAddress& cell, std::span<const CellSpan> targets,
                                      std::span<const uint32_t> joined,
                                      std::vector<CellAddress>& members, size_t first) {
  // One group of them all from now on.
  const uint32_t group = cycleGroups_.Join(joined);
  if (cycleGroups_.GroupOf(cell) == CCycleGroups::kNone) cycleGroups_.Add(group, cell, targets);
  std::vector<CellSpan>& spans = cycleScratch_.memberSpans;
  for (size_t i = first; i < members.size(); ++i) {
    const CellAddress& y = members[i];
    spans.clear();
    if (const RefPtr<CFormulaRep> formula = FormulaOf(y)) ReadSpans(*formula, y, spans);
    cycleGroups_.Add(group, y, spans);
  }
  return group;
}

bool CDependencyGraph::ReachesItself(const CellAddress& cell, std::span<const CellSpan> targets) {
  // The cells the formula reads are tested against its few resolved rectangles rather than
  // gathered cell by cell; its formula cells (the forward side's first run) are drawn from the
  // cursor only as the search reaches them, so a search that the backward side ends at once
  // looks at the covered cells only up to the first formula cell.
  CycleScratch& s = cycleScratch_;
  if (AnyContains(targets, cell)) return true;
  // Every stored formula is linked at the cells it reads, so a cell that no formula reads lies
  // on no cycle: the backward side would run dry at its first step. That is the usual case of a
  // load (formulas are mostly written before their readers), and it costs one lookup.
  if (!backReferences_.HasDependents(cell)) {
    CountWork(1);
    return false;
  }
  s.firstSeen.Clear();
  s.laterSeen.Clear();
  s.backwardSeen.Clear();
  ResetScratch(s.blockIndex);
  ResetScratch(s.blocks);
  s.later.clear();
  s.backward.clear();
  // While no sheet reaches itself through other sheets (this formula's links counted), every
  // cycle lies on one sheet: both sides stay on the cell's.
  s.readSheets.clear();
  s.sheetSpans.clear();
  for (const CellSpan& span : targets) {
    if (span.sheet == cell.sheet) {
      s.sheetSpans.push_back(span);
    } else {
      s.readSheets.push_back(span.sheet);
    }
  }
  s.oneSheet = backReferences_.SheetLinks().StayApartWith(cell.sheet, s.readSheets);
  const std::span<const CellSpan> firstSpans =
      s.oneSheet ? std::span<const CellSpan>(s.sheetSpans) : targets;

  // The forward side: the formula cells the formula reads, in the cursor's order, then those
  // that further formulas read, each cell once. Every cell it looks at costs it one unit.
  // Drawn from the resolved rectangles: the same cells as a cursor over the formula's tokens.
  uint64_t forwardWork = 0;
  ReferenceCursor first(firstSpans, memory_);
  first.YieldFormulaCellsOnly();
  bool firstDone = false;
  size_t l = 0;
  auto nextForward = [&](CellAddress& out) {
    while (!firstDone) {
      CellAddress t;
      const uint64_t passed = first.CellsPassed();
      const bool drawn = first.Next(t);
      forwardWork += first.CellsPassed() - passed;
      if (!drawn) {
        firstDone = true;
        break;
      }
      if (memory_->HasFormula(t) && s.firstSeen.Insert(t)) {
        out = t;
        return true;
      }
    }
    if (l == s.later.size()) return false;
    out = s.later[l++];
    ++forwardWork;
    return true;
  };
  CellAddress next;
  // The backward side: the formula cells that read the cell, then their readers, each cell
  // once. Every reader it looks at costs it one unit, and so does every cell it expands.
  uint64_t backwardWork = 0;
  s.backwardSeen.Insert(cell);
  s.backward.push_back(cell);
  size_t b = 0;
  // The backward side alone first, for as many units as twice the cells the formula reads (at
  // most backwardHeadStart_): a cell whose readers are few and read by nothing further (a
  // column of totals over the sheet, say) is settled before the forward side expands a single
  // formula, whose units cost far more (a formula looked up, its references resolved and
  // scanned). A formula that reads few cells gives it few units, so where the backward side
  // runs far (readers written before what they read) the check costs what it did without.
  uint64_t headStart = 0;
  for (const CellSpan& span : targets) {
    headStart += 2 * static_cast<uint64_t>(std::min<int64_t>(span.CellCount(), kBackwardHeadStart));
    if (headStart >= backwardHeadStart_) break;
  }
  headStart = std::min(headStart, backwardHeadStart_);
  while (backwardWork < headStart) {
    if (b == s.backward.size()) {
      CountWork(backwardWork);
      return false;
    }
    const CellAddress reader = s.backward[b++];
    ++backwardWork;
    if (ExpandBackward(reader, cell, targets, backwardWork)) {
      CountWork(backwardWork);
      return true;
    }
  }
  // The side that has done less work takes the next step, so that a search which one side
  // settles cheaply costs about twice that side, however far the other side would reach. A
  // forward step is one cell of the current formula's references, so it never runs far ahead.
  std::optional<ReferenceCursor> cursor;  // the references of the forward cell being expanded
  bool reached = false;
  for (;;) {
    if (forwardWork <= backwardWork) {
      if (!cursor) {
        if (!nextForward(next)) break;
        cursor.emplace(FormulaOf(next), next, memory_);
        cursor->YieldFormulaCellsOnly();
      }
      CellAddress t;
      const uint64_t passed = cursor->CellsPassed();
      const bool drawn = cursor->Next(t);
      forwardWork += cursor->CellsPassed() - passed;
      if (!drawn) {
        cursor.reset();
        continue;
      }
      if (t == cell) {
        reached = true;
        break;
      }
      if (s.oneSheet && t.sheet != cell.sheet) continue;
      // Those the new formula reads itself belong to the first run, drawn or still to be drawn.
      if (memory_->HasFormula(t) && !AnyContains(targets, t) && s.laterSeen.Insert(t)) {
        s.later.push_back(t);
      }
      continue;
    }
    if (b == s.backward.size()) break;
    const CellAddress reader = s.backward[b++];
    ++backwardWork;
    if (ExpandBackward(reader, cell, targets, backwardWork)) {
      reached = true;
      break;
    }
  }
  CountWork(forwardWork + backwardWork);
  return reached;
}

bool CDependencyGraph::ExpandBackward(const CellAddress& x, const CellAddress& cell,
                                      std::span<const CellSpan> targets, uint64_t& work) {
  // A reader seen before is neither the cell nor read by its formula (either would have ended
  // the search when it was first met), so meeting it again only counts. Records whose reader
  // has been seen stay so for the rest of the search: those at the front of a block's list are
  // counted through the block's holding counts and passed over once for all its cells.
  CycleScratch& s = cycleScratch_;
  auto meet = [&](const CellAddress& d) {
    ++work;
    if (s.oneSheet && d.sheet != cell.sheet) {
      // Seen, so that the records leading to it are passed over like those of any seen reader.
      s.backwardSeen.Insert(d);
      return false;
    }
    if (d == cell || AnyContains(targets, d)) return true;
    if (s.backwardSeen.Insert(d)) s.backward.push_back(d);
    return false;
  };
  if (const CBackReferences::BlockList* ids = backReferences_.RecordsAt(x)) {
    const auto n = static_cast<uint32_t>(ids->size());
    uint32_t i = 0;
    if (!plainBackwardSide_) {
      const auto [it, inserted] =
          s.blockIndex.try_emplace(ids, static_cast<uint32_t>(s.blocks.size()));
      if (inserted) {
        CycleScratch::BackwardBlock fresh;
        fresh.sheet = x.sheet;
        fresh.column = x.column;
        fresh.firstRow = x.row & ~(CycleScratch::BackwardBlock::kRows - 1);
        s.blocks.push_back(fresh);
      }
      CycleScratch::BackwardBlock& block = s.blocks[it->second];
      // A cell outside the rows the counts cover (blocks of another shape) scans all records.
      if (block.Holds(x)) {
        work += block.holding[static_cast<size_t>(x.row - block.firstRow)];
        for (i = block.liveFrom; i < n; ++i) {
          const uint32_t id = (*ids)[i].id;
          const CellAddress& r = backReferences_.RecordReader(id);
          if (r == cell || !s.backwardSeen.Contains(r)) break;
          for (int32_t k = 0; k < CycleScratch::BackwardBlock::kRows; ++k) {
            const CellAddress held{block.sheet, block.column, block.firstRow + k};
            if (backReferences_.RecordContains(id, held)) ++block.holding[static_cast<size_t>(k)];
          }
          if (backReferences_.RecordContains(id, x)) ++work;
        }
        block.liveFrom = i;
      }
    }
    for (; i < n; ++i) {
      const uint32_t id = (*ids)[i].id;
      if (backReferences_.RecordContains(id, x) && meet(backReferences_.RecordReader(id))) {
        return true;
      }
    }
  }
  bool reached = false;
  backReferences_.ForEachWideDependent(x, [&](const CellAddress& d) {
    if (!reached) reached = meet(d);
  });
  return reached;
}

bool CDependencyGraph::HasNoCircularReference(std::vector<CellAddress>& visited,
                                              CFormulaRep& formula, const CellAddress& current,
                                              const CellAddress& origin,
                                              std::vector<CellAddress>* pathOut) {
  // The recursive search of the formula references, unrolled: a frame per cell on the path,
  // walking the rectangles its formula reads one after the other. Cells on the path are its
  // ancestors (meeting one is a cycle); finished cells were fully checked and are passed over.
  // A rectangle walked to its end holds only finished cells from then on (meeting the path or
  // the origin would have ended the search), so when another formula reads the same one it is
  // passed over whole: each rectangle costs its cells once per search, not once per reader.
  CycleScratch& s = cycleScratch_;
  struct Frame {
    CellAddress cell;
    size_t beginSpan;  // the frame's rectangles are s.pathSpans[beginSpan, endSpan)
    size_t nextSpan;
    size_t endSpan;
    CellSpan walking;                       // the one the cursor walks
    std::optional<ReferenceCursor> cursor;  // over `walking`; none between rectangles
  };
  std::deque<Frame> path;  // stable places: each cursor points into its own frame
  uint64_t work = 0;
  struct CountOnExit {
    CDependencyGraph& graph;
    uint64_t& work;
    ~CountOnExit() { graph.CountWork(work); }
  } countOnExit{*this, work};
  CellSet onPath{current, origin};
  CellSet finished;
  boost::unordered_flat_set<CellSpan, CellSpanHash> walked;
  ResetScratch(s.pathSpans);
  auto push = [&](const CellAddress& cell, const CFormulaRep* f) {
    const size_t begin = s.pathSpans.size();
    if (f != nullptr) ReadSpans(*f, cell, s.pathSpans);
    path.push_back({cell, begin, begin, s.pathSpans.size(), {}, std::nullopt});
  };
  auto foundCycle = [&] {
    for (size_t i = 0; i < path.size(); ++i) {
      if (pathOut != nullptr && i > 0) pathOut->push_back(path[i].cell);
    }
    return false;
  };
  push(current, &formula);
  while (!path.empty()) {
    Frame& top = path.back();
    if (!top.cursor) {
      if (top.nextSpan == top.endSpan) {
        onPath.erase(top.cell);
        finished.insert(top.cell);
        s.pathSpans.resize(top.beginSpan);
        path.pop_back();
        continue;
      }
      top.walking = s.pathSpans[top.nextSpan++];
      ++work;
      if (walked.contains(top.walking)) continue;
      top.cursor.emplace(std::span<const CellSpan>(&top.walking, 1), memory_);
    }
    CellAddress t;
    ++work;
    if (!top.cursor->Next(t)) {
      walked.insert(top.walking);
      top.cursor.reset();
      continue;
    }
    if (t == origin || t == top.cell) return foundCycle();
    if (!memory_->HasFormula(t)) continue;
    if (onPath.contains(t)) return foundCycle();
    if (finished.contains(t)) continue;
    visited.push_back(t);
    onPath.insert(t);
    const RefPtr<CFormulaRep> f = FormulaOf(t);
    push(t, f.get());
  }
  return true;
}

// ------------------------------------------------------------------------ dependents

std::vector<CellAddress> CDependencyGraph::CollectDependents(
    const std::vector<CellAddress>& roots) {
  std::vector<CellAddress> output;
  CollectDependentsInto(roots, output);
  return output;
}

namespace {
// Readers outside the sheet area (negative coordinates) are passed over.
bool IsUsableReader(const CellAddress& reader) { return reader.column >= 0 && reader.row >= 0; }
}  // namespace

bool CDependencyGraph::NextUnvisitedReader(DependentsScratch::Frame& frame, CellAddress& reader) {
  DependentsScratch& s = dependentsScratch_;
  if (frame.records != nullptr) {
    // A record whose reader is visited stays so for the rest of the walk; those at the front of
    // the block's list are passed over once for all the block's cells, the rest one by one.
    const CBackReferences::BlockList& entries = *frame.records;
    uint32_t& live = s.liveFrom[frame.block];
    const auto n = static_cast<uint32_t>(entries.size());
    const uint32_t row = CBackReferences::RowInBlock(frame.cell.row);
    for (uint32_t i = std::max(frame.next, live); i < n; ++i) {
      const CBackReferences::BlockEntry& entry = entries[i];
      if (i == live) {
        const CellAddress& r = backReferences_.RecordReader(entry.id);
        if (!IsUsableReader(r) || s.visited.Contains(r) || IsSkipped(r)) {
          ++live;
          continue;
        }
        if (!entry.Holds(row)) continue;
        frame.next = i + 1;
        reader = r;
        return true;
      }
      if (!entry.Holds(row)) continue;
      const CellAddress& r = backReferences_.RecordReader(entry.id);
      if (!IsUsableReader(r) || s.visited.Contains(r) || IsSkipped(r)) continue;
      frame.next = i + 1;
      reader = r;
      return true;
    }
    frame.next = n;
  }
  while (frame.wideNext < frame.wideEnd) {
    const CellAddress& r = s.readers[frame.wideNext++];
    if (!s.visited.Contains(r) && !IsSkipped(r)) {
      reader = r;
      return true;
    }
  }
  return false;
}

void CDependencyGraph::CollectDependentsInto(const std::vector<CellAddress>& roots,
                                             std::vector<CellAddress>& output, CCellMarks* skip) {
  WalkDependents(roots, output, skip, false);
}

void CDependencyGraph::CollectChangedDependentsInto(const std::vector<CellAddress>& roots,
                                                    std::vector<CellAddress>& output,
                                                    CCellMarks* skip) {
  WalkDependents(roots, output, skip, passSettledCycles_ && !cycleGroups_.Empty());
}

void CDependencyGraph::WalkDependents(const std::vector<CellAddress>& roots,
                                      std::vector<CellAddress>& output, CCellMarks* skip,
                                      bool passSettled) {
  dependentsSkip_ = skip;
  passSettled_ = passSettled;
  struct ForgetSkip {
    CCellMarks*& skip;
    bool& passSettled;
    ~ForgetSkip() {
      skip = nullptr;
      passSettled = false;
    }
  } forgetSkip{dependentsSkip_, passSettled_};
  // Depth first from each root in turn; a frame goes through its cell's readers in
  // ForEachDependent's order, visiting each reader not visited yet, and the cell is put out once
  // they all are. Wide readers are few: a frame's are listed in one shared list (a frame above
  // it appends its own behind them and gives them back when it is done).
  ReleaseDependentsScratch();
  DependentsScratch& s = dependentsScratch_;
  std::vector<DependentsScratch::Frame>& stack = s.stack;
  auto push = [&](const CellAddress& cell) {
    DependentsScratch::Frame frame{cell, backReferences_.RecordsAt(cell), 0, 0, 0, 0, 0};
    if (frame.records != nullptr) {
      const auto [it, inserted] =
          s.blockIndex.try_emplace(frame.records, static_cast<uint32_t>(s.liveFrom.size()));
      if (inserted) s.liveFrom.push_back(0);
      frame.block = it->second;
    }
    frame.wideBegin = frame.wideNext = s.readers.size();
    backReferences_.ForEachWideDependent(cell, [&](const CellAddress& reader) {
      if (IsUsableReader(reader)) s.readers.push_back(reader);
    });
    frame.wideEnd = s.readers.size();
    stack.push_back(frame);
  };
  auto walkFrom = [&](const CellAddress& root) {
    if (!s.visited.Insert(root)) return;
    push(root);
    while (!stack.empty()) {
      CellAddress reader;
      if (NextUnvisitedReader(stack.back(), reader)) {
        s.visited.Insert(reader);
        push(reader);
        continue;
      }
      output.push_back(stack.back().cell);
      s.readers.resize(stack.back().wideBegin);
      stack.pop_back();
    }
  };
  if (!passSettled) {
    for (const CellAddress& root : roots) walkFrom(root);
    return;
  }
  // A cell newly circular lies on a cycle through a root, but the walk from the roots may meet
  // it only through settled cells: it is walked from in any case. One that left every group
  // since needs nothing: the groups were cleared after it was remembered, so every member now
  // is newly circular too and nothing is passed over.
  s.exempt.InsertAll(roots.begin(), roots.end());
  s.exempt.InsertAll(newlyCircular_.begin(), newlyCircular_.end());
  for (const CellAddress& root : roots) walkFrom(root);
  for (const CellAddress& cell : newlyCircular_) {
    if (cycleGroups_.GroupOf(cell) == CCycleGroups::kNone || !circular_.contains(cell)) continue;
    if (IsSkipped(cell)) continue;  // waits: its readers are walked when it joins the order
    walkFrom(cell);
  }
}

void CDependencyGraph::ExpectKeepsCirc([[maybe_unused]] const CellAddress& cell) {
#ifndef NDEBUG
  bool shows = memory_->IsError(cell) && memory_->GetErrorCode(cell) == base::ErrorCirc;
  bool reached = true;
  if (compareWithSearch_) {
    const RefPtr<CFormulaRep> formula = FormulaOf(cell);
    std::vector<CellSpan> spans;
    if (formula) ReadSpans(*formula, cell, spans);
    const uint64_t work = cycleCheckWork_.load(std::memory_order_relaxed);
    reached = formula && ReachesItself(cell, spans);
    cycleCheckWork_.store(work, std::memory_order_relaxed);
  }
  if (!shows || !reached) {
    std::fprintf(stderr, "dependents: %d!%d,%d passed over, but it %s\n", cell.sheet, cell.column,
                 cell.row, shows ? "lies on no cycle" : "does not show #CIRC!");
    std::abort();
  }
#endif
}

void CDependencyGraph::ReleaseDependentsScratch() {
  DependentsScratch& s = dependentsScratch_;
  s.visited.Clear();
  s.exempt.Clear();
  ResetScratch(s.blockIndex);
  ResetScratch(s.liveFrom);
  ResetScratch(s.readers);
  ResetScratch(s.stack);
}

}  // namespace sheet::data_handler
