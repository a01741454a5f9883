#include "data_handler/recalculation/ordered_cycle_check.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>

#include "data_handler/recalculation/cell_address_hash.h"
#include "data_handler/recalculation/cycle_split.h"
#include "data_handler/recalculation/reference_cursor.h"
#include "data_handler/recalculation/strong_sets.h"
#include "data_handler/recalculation/walked_spans.h"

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

void COrderedCycleCheck::NoteChanging(const CellAddress& cell, uint64_t& work,
                                      std::span<const CellSpan> reads) {
  if (!valid_) return;
  if (waiting_.waits) {
    // The cell's own split waits already (it has no item): its other notes say nothing new.
    if (waiting_.cell == cell) return;
    SettleSplit(work);
    if (!valid_) return;
  }
  const uint32_t item = order_.ItemOf(cell);
  if (item == kNoItem || !order_.HoldsCycle(item)) return;
  // Without the cell's links the item's other cells are still read by the cells before it and
  // read those behind it, so their sets stand in its place in an order true to their links.
  waiting_.index = order_.TakeOut(item, cell);
  waiting_.waits = true;
  waiting_.cell = cell;
  waiting_.item = item;
  waiting_.reads.assign(reads.begin(), reads.end());
  if (reads.empty()) SettleSplit(work);
}

void COrderedCycleCheck::SettleSplit(uint64_t& work) {
  if (!waiting_.waits) return;
  waiting_.waits = false;
  const uint32_t item = waiting_.item;
  waiting_.reads.clear();
  Scratch& s = scratch_;
  const std::span<const CellAddress> others = order_.Cells(item);
  s.splitting.assign(others.begin(), others.end());
  try {
    SplitIntoSets(*memory_, *engine_, s.splitting, s.sets, s.setEnds, work);
  } catch (...) {
    // A block could not be read: built anew when next needed.
    Drop();
    return;
  }
  order_.Split(item, s.sets, s.setEnds);
}

void COrderedCycleCheck::MarkCycleOf(const CellAddress& cell, uint64_t mark) {
  if (!valid_) return;
  uint64_t work = 0;  // none waits after a Place, which comes first
  SettleSplit(work);
  if (!valid_) return;
  const uint32_t item = order_.ItemOf(cell);
  if (item != kNoItem && order_.HoldsCycle(item)) order_.SetMark(item, mark);
}

std::optional<bool> COrderedCycleCheck::OnCycle(const CellAddress& cell,
                                                std::span<const CellSpan> targets,
                                                std::vector<CellAddress>& cycle, uint64_t& work) {
  cycle.clear();
  if (valid_) SettleSplit(work);
  if (!valid_) return std::nullopt;
  const uint32_t item = order_.ItemOf(cell);
  if (item == kNoItem) return std::nullopt;
  if (!order_.HoldsCycle(item)) return AnyContains(targets, cell);
  for (const CellAddress& other : order_.Cells(item)) {
    if (other != cell) cycle.push_back(other);
  }
  return true;
}

void COrderedCycleCheck::Drop() {
  valid_ = false;
  waiting_.waits = false;
  waiting_.reads.clear();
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
  // A formula that reads nothing linked needs no place: no cycle runs through it, and nothing
  // it reads has to come first.
  if (!backReferences_->ReadsAnything(cell)) return kNoItem;
  throw Inconsistent{};
}

template <class F>
void COrderedCycleCheck::ForEachRead(const CellAddress& cell, std::span<const CellSpan> spans,
                                     const CellAddress& skip, uint64_t& work, F&& f) {
  for (const CellSpan& span : spans) {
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
void COrderedCycleCheck::ForEachFreshRead(const CellAddress& cell, std::span<const CellSpan> spans,
                                          const CellAddress& skip, uint64_t& work, F&& f) {
  std::vector<CellSpan>& fresh = scratch_.fresh;
  fresh.clear();
  for (const CellSpan& span : spans) {
    scratch_.walked.Take(span, fresh, ReferenceCursor::kMaxCells);
  }
  work += spans.size();
  ForEachRead(cell, fresh, skip, work, f);
}

template <class F>
void COrderedCycleCheck::ForEachReader(const CellAddress& cell, const CellAddress& skip,
                                       uint64_t& work, F&& f) {
  backReferences_->ForEachDependent(cell, [&](const CellAddress& d) {
    ++work;
    if (d.column < 0 || d.row < 0 || d == cell || d == skip) return;
    const uint32_t item = ItemMet(d);
    if (item != kNoItem) f(item);
  });
}

std::optional<bool> COrderedCycleCheck::Place(const CellAddress& cell,
                                              std::span<const CellSpan> targets,
                                              std::vector<CellAddress>& cycle, uint64_t& work,
                                              const MarkStands& stands,
                                              std::vector<uint64_t>* marks) {
  if (marks != nullptr) marks->clear();
  if (unreadable_) return std::nullopt;
  // Until some formula comes in after a formula that reads it, no order is needed: a cell that
  // nothing reads closes no cycle, wherever it goes. (Written in the order they read one
  // another, formulas never build one.)
  if (!valid_ && !backReferences_->HasDependents(cell)) {
    cycle.clear();
    ++work;
    return AnyContains(targets, cell);
  }
  if (waiting_.waits) {
    if (valid_ && cell == waiting_.cell && std::ranges::equal(targets, waiting_.reads)) {
      // Entered again reading what it read: every link is what it was when the order last
      // held it, so it goes back into its cycle's item, which stands.
      waiting_.waits = false;
      waiting_.reads.clear();
      order_.PutBack(waiting_.item, cell, waiting_.index);
      placed_ = cell;
      cycle.clear();
      for (const CellAddress& other : order_.Cells(waiting_.item)) {
        if (other != cell) cycle.push_back(other);
      }
      ++work;
      return true;
    }
    SettleSplit(work);
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (!valid_) {
        Rebuild(cell, targets, work);
        valid_ = true;
      }
      return PlaceInOrder(cell, targets, cycle, work, stands, marks);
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
                                      std::vector<CellAddress>& cycle, uint64_t& work,
                                      const MarkStands& stands, std::vector<uint64_t>* marks) {
  Scratch& s = scratch_;
  cycle.clear();
  if (marks != nullptr) marks->clear();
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
  // placed up to the last thing it reads (the forward side) would have to come after the cell;
  // those that reach what it reads and are placed from its first reader on (the backward side)
  // before it. A cell that one side reaches from the other's start reads the cell and is read
  // by it: a cycle. Otherwise either side alone, moved past the cell, puts everything in order:
  // the two take turns by the work they have done, and the first that runs dry is moved, so the
  // search costs about twice the smaller side.
  const uint64_t first = high;
  const uint64_t last = low;
  if (++s.search == 0) {
    for (std::vector<uint32_t>* marks :
         {&s.forwardMark, &s.backwardMark, &s.readerMark, &s.readMark}) {
      std::fill(marks->begin(), marks->end(), 0);
    }
    s.search = 1;
  }
  const uint32_t search = s.search;
  for (std::vector<uint32_t>* marks :
       {&s.forwardMark, &s.backwardMark, &s.readerMark, &s.readMark}) {
    marks->resize(order_.ItemBound(), 0);
  }
  uint32_t firstReader = kNoItem;
  for (const uint32_t r : s.readers) {
    s.readerMark[r] = search;
    if (order_.Label(r) == first) firstReader = r;
  }
  for (const uint32_t t : s.reads) s.readMark[t] = search;
  s.forward.clear();
  s.backward.clear();
  bool closes = false;
  auto meetForward = [&](uint32_t y) {
    if (order_.Label(y) > last || s.forwardMark[y] == search) return;
    s.forwardMark[y] = search;
    s.forward.push_back(y);
    if (s.readMark[y] == search) closes = true;
  };
  auto meetBackward = [&](uint32_t t) {
    if (order_.Label(t) < first || s.backwardMark[t] == search) return;
    s.backwardMark[t] = search;
    s.backward.push_back(t);
    if (s.readerMark[t] == search) closes = true;
  };
  auto expandForward = [&](uint32_t x) {
    // Whatever reads the last of the range stands behind it.
    if (order_.Label(x) == last) return;
    for (const CellAddress& member : order_.Cells(x)) {
      ForEachReader(member, cell, work, [&](uint32_t y) {
        if (y != x) meetForward(y);
      });
    }
  };
  auto expandBackward = [&](uint32_t y) {
    // Whatever the first of the range reads stands before it.
    if (order_.Label(y) == first) return;
    for (const CellAddress& member : order_.Cells(y)) {
      s.spans.clear();
      if (const RefPtr<CFormulaRep> formula = FormulaOf(member)) {
        ReadSpans(*formula, member, s.spans);
      }
      ForEachFreshRead(member, s.spans, cell, work, [&](uint32_t t) {
        if (t != y) meetBackward(t);
      });
    }
  };
  // Every formula cell the cell reads is met backward here, so its rectangles count as walked.
  s.walked.Clear();
  s.fresh.clear();
  for (const CellSpan& span : targets) s.walked.Take(span, s.fresh, ReferenceCursor::kMaxCells);
  for (const uint32_t r : s.readers) meetForward(r);
  for (const uint32_t t : s.reads) meetBackward(t);
  size_t f = 0;
  size_t b = 0;
  uint64_t forwardWork = 0;
  uint64_t backwardWork = 0;
  while (!closes && f < s.forward.size() && b < s.backward.size()) {
    const uint64_t before = work;
    if (forwardWork <= backwardWork) {
      expandForward(s.forward[f++]);
      forwardWork += work - before + 1;
    } else {
      expandBackward(s.backward[b++]);
      backwardWork += work - before + 1;
    }
  }
  auto byLabel = [&](uint32_t a, uint32_t b) { return order_.Label(a) < order_.Label(b); };
  if (!closes) {
    work += f + b;
    if (f == s.forward.size()) {
      std::sort(s.forward.begin(), s.forward.end(), byLabel);
      uint32_t previous = order_.InsertAfter(lastRead, cell);
      for (const uint32_t x : s.forward) {
        order_.MoveAfter(x, previous);
        previous = x;
      }
    } else {
      std::sort(s.backward.begin(), s.backward.end(), byLabel);
      uint32_t next = order_.InsertBefore(firstReader, cell);
      for (auto it = s.backward.rbegin(); it != s.backward.rend(); ++it) {
        order_.MoveBefore(*it, next);
        next = *it;
      }
    }
    return readsItself;
  }
  // On a cycle: both sides whole. The cells in both are its cells.
  while (f < s.forward.size()) expandForward(s.forward[f++]);
  while (b < s.backward.size()) expandBackward(s.backward[b++]);
  work += s.forward.size() + s.backward.size();

  // The cell takes a new place right behind all of them; the places of the searched cells and
  // its own are then handed out again: the backward side's first, then the cycle as one item,
  // then the forward side's, each side in its order.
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
  // The cells on a cycle with it become one item, between the two sides; the places left over
  // are dropped.
  for (const uint32_t x : s.merged) {
    const uint64_t mark = order_.Mark(x);
    if (marks != nullptr && mark != CFormulaOrder::kNoMark && stands && stands(mark)) {
      marks->push_back(mark);
      continue;
    }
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

namespace {

// The formula cells linked to the formulas that read them (the back-references, so no
// rectangle is walked), `placed` counting as a reader of what `targets` hold, linked or not.
class CReaderWalker {
 public:
  struct Frame {
    size_t begin = 0;  // its readers: readers_[begin, end)
    size_t next = 0;
    size_t end = 0;
  };

  CReaderWalker(const CBackReferences& backReferences, const CellAddress& placed,
                std::span<const CellSpan> targets, uint64_t& work)
      : backReferences_(backReferences), placed_(placed), targets_(targets), work_(work) {}

  uint32_t NodeCount() const { return static_cast<uint32_t>(cells_.size()); }
  const CellAddress& Cell(uint32_t node) const { return cells_[node]; }
  // The node of a cell, a new one for a cell met first.
  uint32_t NodeFor(const CellAddress& cell) {
    const auto [it, fresh] = nodeOf_.try_emplace(cell, static_cast<uint32_t>(cells_.size()));
    if (fresh) cells_.push_back(cell);
    return it->second;
  }

  void Begin(uint32_t node, Frame& frame) {
    // Each frame's readers stand behind its parent's.
    frame.begin = frame.next = readers_.size();
    const CellAddress x = cells_[node];
    backReferences_.ForEachDependent(x, [&](const CellAddress& d) {
      ++work_;
      if (d.column >= 0 && d.row >= 0 && d != x) readers_.push_back(NodeFor(d));
    });
    if (x != placed_ && AnyContains(targets_, x)) readers_.push_back(NodeFor(placed_));
    frame.end = readers_.size();
  }
  bool Next(Frame& frame, uint32_t& to) {
    if (frame.next == frame.end) return false;
    to = readers_[frame.next++];
    return true;
  }
  void End(const Frame& frame) { readers_.resize(frame.begin); }

 private:
  const CBackReferences& backReferences_;
  const CellAddress placed_;
  std::span<const CellSpan> targets_;
  uint64_t& work_;
  std::vector<CellAddress> cells_;
  boost::unordered_flat_map<CellAddress, uint32_t, CellAddressHash> nodeOf_;
  std::vector<uint32_t> readers_;
};

}  // namespace

void COrderedCycleCheck::Rebuild(const CellAddress& cell, std::span<const CellSpan> targets,
                                 uint64_t& work) {
  order_.Clear();
  // The sets of cells that read one another, along the links from each formula cell to its
  // readers: each set comes after every set that reads it, so the order is the reverse.
  // The formulas that read something are the readers of the links (no cell block is read for
  // them); the one being placed may not be linked yet.
  CReaderWalker walker(*backReferences_, cell, targets, work);
  backReferences_->ForEachLinkedReader([&](const CellAddress& x) { walker.NodeFor(x); });
  walker.NodeFor(cell);
  std::vector<CellAddress> sets;  // the sets as they come
  std::vector<uint32_t> setEnds;
  ForEachStrongSet(walker, walker.NodeCount(),
                   [&](std::span<const uint32_t> members, bool /*readsItself*/) {
                     for (const uint32_t member : members) sets.push_back(walker.Cell(member));
                     setEnds.push_back(static_cast<uint32_t>(sets.size()));
                   });
  work += walker.NodeCount();
  for (size_t k = setEnds.size(); k-- > 0;) {
    const uint32_t begin = k == 0 ? 0 : setEnds[k - 1];
    order_.AppendCycle(std::span<const CellAddress>(sets).subspan(begin, setEnds[k] - begin));
  }
}

}  // namespace sheet::data_handler
