// CDependencyGraph: which formula cells read which cells, and the searches along those links.
//
// It keeps the back-references (for each cell, the formula cells that read it), checks a formula
// being applied for circular references, remembers the cells found on a cycle, and collects the
// dependents of changed cells in calculation order. The formulas themselves stay in the store and
// the engine's formula table, which it reads (both borrowed, set by Attach).
//
// Threads: the thread that applies requests (the worker, or the inline caller) alone; no lock.
// It reads the store and the formula table as their one writer.
#pragma once

#include <array>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "data_handler/recalculation/back_references.h"
#include "data_handler/recalculation/cell_marks.h"
#include "data_handler/recalculation/cycle_groups.h"
#include "data_handler/recalculation/ordered_cycle_check.h"
#include "data_handler/recalculation/read_graph.h"
#include "data_handler/recalculation/reset_scratch.h"
#include "formula/calculation_engine.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

using base::RefPtr;
using storage::RangeList;
using CellSet = boost::unordered_flat_set<CellAddress, CellAddressHash>;

class CDependencyGraph {
 public:
  // Both borrowed, not counted; once, before any other call.
  void Attach(storage::CMemoryHandler* memory, formula::CCalculationEngine* engine);

  // The compiled formula of the cell's formula entry, or null.
  RefPtr<formula::CFormulaRep> FormulaOf(const CellAddress& cell);

  // ---- back-references
  // mode 0 adds the formula's back-references at the cells it reads, mode 1 removes them.
  void LinkFormulaReferences(formula::CFormulaRep& formula, const CellAddress& cell, int mode);
  // The same with the formula's spans and flags (ReadSpansAndFlags) at hand.
  void LinkReadSpans(const CellAddress& cell, std::span<const CellSpan> spans,
                     std::span<const uint8_t> flags, int mode);
  const CBackReferences& BackReferences() const { return backReferences_; }
  // Drops every back-reference and remembered cycle: the store was replaced by a load.
  void ForgetAll() {
    backReferences_.Clear();
    circular_.clear();
    cycleGroups_.Clear();
    cycleSeen_ = false;
    ForgetNewlyCircular();
    ResetScratch(checksOwed_);
    NoteWideChange();
  }

  // ---- cycles
  // The cycle check of a formula just stored in `cell`: false when the cell lies on a cycle
  // (reaches itself; a cell that only reads a cycle does not). `targets`: the formula's
  // ReadSpans. On false, `onCycle` holds every other cell of the cell's cycles (the cells it
  // reaches that reach it back) that was not found on a standing cycle before, found breadth
  // first: the cells that show #CIRC! from now on (the others already do).
  // A new formula makes no cycle that does not run through its cell, so these are all the
  // cells it puts on a cycle.
  bool CheckNewFormula(std::vector<CellAddress>& onCycle, formula::CFormulaRep& formula,
                       const CellAddress& cell, std::span<const CellSpan> targets);
  // The plain depth-first search along formula references from origin: false when it meets
  // origin, or a cell on its own path (a cycle), so also when it only reaches a cycle. Iterative;
  // visited receives every formula cell reached. (The checks above do not use it; tests compare
  // with it.)
  // On false, `path` (when given) receives the cells besides `current` on the search's path.
  bool HasNoCircularReference(std::vector<CellAddress>& visited, formula::CFormulaRep& formula,
                              const CellAddress& current, const CellAddress& origin,
                              std::vector<CellAddress>* path = nullptr);
  bool IsCircular(const CellAddress& cell, formula::CFormulaRep& formula);
  // Whether a formula was ever found circular (since the last ForgetAll).
  bool CycleSeen() const { return cycleSeen_; }
  // The cells found on a cycle, which show #CIRC! for as long as their cycle stands. A cell
  // remembered here shows it from now on: the next expansion walks its readers.
  // A cell remembered again before the expansion is listed once, so that rewrites of a cycle
  // that stands keep the list at the cycle's size, however many come between two expansions.
  void RememberCircular(const CellAddress& cell) {
    circular_.insert(cell);
    if (newlyListed_.Insert(cell)) newlyCircular_.push_back(cell);
  }
  // After a load: remembers every cell on a cycle of the formulas stored, as the checks of the
  // formulas would have found it when they were written. (A cell in a block that cannot be read
  // ends the search: the cells not reached by then are found when next written.)
  void RememberStoredCycles();
  void ForgetCircular(const CellAddress& cell) {
    circular_.erase(cell);
    NoteOrderChanging(cell);
    // Its formula changes: the cycles it was on may break.
    if (cycleGroups_.GroupOf(cell) != CCycleGroups::kNone) cycleGroups_.Clear();
    ForgetCycleVerdicts();
  }
  void ForgetCircularIn(const RangeList& ranges);
  // Renumbers the sheets of the remembered cells: map gives the new sheet, or none to drop it.
  void RemapCircular(const std::function<std::optional<int32_t>(int32_t)>& map);
  // Moves the remembered cells to map's answer, or forgets them for none.
  void RemapCircularCells(const std::function<std::optional<CellAddress>(const CellAddress&)>& map);
  // True when the cell was found on a cycle and still lies on one; a cell whose cycles were all
  // broken is forgotten. The order of the formula cells answers where it holds the cell; else a
  // search does. A cycle found standing is remembered with all its cells for the rest of the
  // pass, so that they share one answer.
  bool StillCircular(const CellAddress& cell, formula::CFormulaRep& formula);

  // ---- checks owed
  // The cycle check of the formula in `cell` could not finish, or its value could not be
  // computed or stored (a block it needed could not be read): the formula is linked and queued
  // all the same, and its check and value are owed until a later check of the cell finishes and
  // queues it again (the change manager's CheckOwedCycles). The groups of cycles found so far
  // are dropped, since the check may have left one half made. Each cell is owed once; owed
  // cells move and go with the cells (RemapCircular, RemapCircularCells, ForgetAll). The checks
  // are due at once.
  void NoteCheckOwed(const CellAddress& cell) {
    cycleGroups_.Clear();
    ForgetCycleVerdicts();
    checksOwed_.insert(cell);
    anyOwed_.store(true, std::memory_order_release);
    checksDue_.store(true, std::memory_order_release);
  }
  // A check of the cell finished: nothing is owed for it.
  void NoteChecked(const CellAddress& cell) {
    if (!checksOwed_.empty()) checksOwed_.erase(cell);
  }
  bool HasChecksOwed() const { return !checksOwed_.empty(); }
  // The cells whose check is owed, by sheet, column and row; none is owed any more.
  std::vector<CellAddress> TakeChecksOwed();
  // Something happened that may let a failed read succeed now (a request was applied, a reader
  // asks for a consistent state): the checks owed are due. Any thread.
  void MakeChecksDue() {
    if (anyOwed_.load(std::memory_order_acquire)) {
      checksDue_.store(true, std::memory_order_release);
    }
  }
  // Any thread: whether checks are owed and due (the change manager tries them before it lets a
  // reader in).
  bool ChecksDue() const { return checksDue_.load(std::memory_order_acquire); }
  // The checks due were tried: those that failed again wait for the next MakeChecksDue.
  void NoteChecksTried() {
    anyOwed_.store(!checksOwed_.empty(), std::memory_order_release);
    checksDue_.store(false, std::memory_order_release);
  }

  // ---- cycle verdicts
  // "Lies on a cycle" verdicts (StillCircular's, for every cell of a cycle found standing) last
  // for one recalculation pass: any change of a formula or of what one reads drops them all.
  void ForgetCycleVerdicts() {
    if (!onCycle_.empty()) onCycle_.clear();
  }
  // A request is about to be applied: drops the last pass's verdicts.
  void NoteRequestComing() { ForgetCycleVerdicts(); }
  // Cells are about to change wholesale (moved, cleared, pasted over, restored, reloaded).
  void NoteWideChange() {
    ForgetCycleVerdicts();
    cycleGroups_.Clear();
    ordered_.Drop();
  }

  // ---- dependents
  // The formula cells that read the roots, transitively, in post-order (every cell after the
  // cells that read it); roots included, appended to `output`. Iterative. Cells in `skip` (none
  // of them a root) are neither walked through nor put out.
  void CollectDependentsInto(const std::vector<CellAddress>& roots,
                             std::vector<CellAddress>& output, CCellMarks* skip = nullptr);
  std::vector<CellAddress> CollectDependents(const std::vector<CellAddress>& roots);
  // The same for the cells changed since the last NoteDependentsQueued: the cells whose values
  // the changes may change. A cell of a cycle group that was remembered circular before that
  // call (not since, and no root) shows #CIRC! and keeps showing it while its group stands: it
  // is neither put out nor walked through, and its readers are met only by other ways. The
  // cells remembered circular since, which show #CIRC! anew, are walked from as roots after
  // `roots` (put out like any reader), so their readers are met however the walk reaches them.
  void CollectChangedDependentsInto(const std::vector<CellAddress>& roots,
                                    std::vector<CellAddress>& output, CCellMarks* skip = nullptr);
  // The dependents of every change so far are queued (by CollectChangedDependentsInto's output).
  void NoteDependentsQueued() { ForgetNewlyCircular(); }
  // The cells remembered circular since the last NoteDependentsQueued (for tests: each once).
  size_t NewlyCircularCount() const { return newlyCircular_.size(); }
  // For tests: whether CollectChangedDependentsInto passes over the cells that keep their #CIRC!
  // (on unless switched off: off, it walks as CollectDependentsInto does). Before any walk.
  void SetPassSettledCycles(bool on) { passSettledCycles_ = on; }
  // Gives back the memory that the last walk's search state took; each walk starts with it.
  void ReleaseDependentsScratch();

  // The cells and readers that the cycle checks have looked at so far (for tests and
  // benchmarks: the work of the checks, whatever the time).
  uint64_t CycleCheckWork() const { return cycleCheckWork_.load(std::memory_order_relaxed); }
  // For tests: the cycle check's backward side tests every back-reference of each cell it
  // expands one by one, the reference that its pass over met readers is compared with.
  void SetPlainBackwardSide(bool plain) { plainBackwardSide_ = plain; }
  // For tests: the most units the backward side may spend alone before the two sides take turns
  // (kBackwardHeadStart unless set; 0 gives the plain alternation).
  void SetBackwardHeadStart(uint64_t units) { backwardHeadStart_ = units; }
  static constexpr uint64_t kBackwardHeadStart = 512;
  // For tests: the order of the formula cells that the checks of new formulas keep (with a
  // split it left waiting made first).
  const COrderedCycleCheck& OrderedCheck() {
    NoteOrderSettling();
    return ordered_;
  }
  // For tests: whether debug builds compare each of the order's answers with the search (on
  // unless switched off; the search may cost the cube of a sheet that the order does not).
  void SetSearchComparison(bool on) { compareWithSearch_ = on; }

 private:
  // Whether the cell lies on a cycle (every cycle a new formula closes runs through its own
  // cell): a search from both ends (its references forward, its readers backward) that stops
  // when either side runs dry answers that. After a head start of the backward side (twice the
  // cells the formula reads, at most kBackwardHeadStart units), the sides take turns by the work
  // they have done, so the search costs about twice the cheaper side plus the head start. While
  // the sheets read one another without a cycle (CSheetLinks), neither side leaves the cell's
  // sheet. `targets`: ReadSpans of the cell's formula (the cells it reads are drawn from them).
  bool ReachesItself(const CellAddress& cell, std::span<const CellSpan> targets);
  // Appends the cells besides `cell` of its strongly connected set (it reaches them and they
  // reach it), breadth first from the cell, but for those already in a cycle group; then makes
  // one group of the whole set. `targets`: ReadSpans of the cell's formula.
  void CollectCycleMembers(const CellAddress& cell, std::span<const CellSpan> targets,
                           std::vector<CellAddress>& members);
  // Makes one group of the cell, the groups `joined` and members[first, end) (cells on its
  // cycles that were in no group), and returns it. `targets`: ReadSpans of the cell's formula.
  uint32_t GroupCycle(const CellAddress& cell, std::span<const CellSpan> targets,
                      std::span<const uint32_t> joined, std::vector<CellAddress>& members,
                      size_t first);
  // The cell's formula changes or loses its links (`reads`: those of the formula going, when
  // known): the order follows (its work counted).
  void NoteOrderChanging(const CellAddress& cell, std::span<const CellSpan> reads = {});
  // Makes a split the order left waiting (its work counted).
  void NoteOrderSettling();
  // Debug builds: the order's verdict must be the search's.
  void ExpectSearchAgrees(const CellAddress& cell, std::span<const CellSpan> targets, bool onCycle);
  void CountWork(uint64_t units) { cycleCheckWork_.fetch_add(units, std::memory_order_relaxed); }
  // One step of the backward side: meets x's readers in ForEachDependent's order, counting one
  // unit each; true when one is the cell or a cell its formula reads (a cycle).
  bool ExpandBackward(const CellAddress& x, const CellAddress& cell,
                      std::span<const CellSpan> targets, uint64_t& work);

  // Containers that the cycle check and the dependents walk keep from call to call, so that the
  // searches run for every applied formula and every recalculation step do not allocate anew.
  struct CycleScratch {
    CCellMarks firstSeen;  // its formula cells drawn so far
    CCellMarks laterSeen;  // formula cells reached through other formulas
    CCellMarks backwardSeen;
    // Per block of back-references that the backward side expanded a cell of: the records
    // before liveFrom lead to readers it has seen (the cell itself aside), and holding[i] counts
    // those that hold row firstRow + i of the block's column, so that a later cell of the block
    // counts them at once and starts its scan behind them.
    struct BackwardBlock {
      static constexpr int32_t kRows = 16;
      int32_t sheet = 0;
      int32_t column = 0;
      int32_t firstRow = 0;
      uint32_t liveFrom = 0;
      std::array<uint32_t, kRows> holding{};
      bool Holds(const CellAddress& x) const {
        return x.sheet == sheet && x.column == column && x.row >= firstRow &&
               int64_t{x.row} - firstRow < kRows;
      }
    };
    boost::unordered_flat_map<const CBackReferences::BlockList*, uint32_t> blockIndex;
    std::vector<BackwardBlock> blocks;
    std::vector<CellAddress> later;
    std::vector<CellAddress> backward;
    std::vector<CellSpan> pathSpans;  // the rectangles of the formulas on the search path
    // ReachesItself's: whether the search stays on the cell's sheet, the sheets the formula
    // reads besides its own and the rectangles it reads on its own.
    bool oneSheet = false;
    std::vector<int32_t> readSheets;
    std::vector<CellSpan> sheetSpans;
    // StillCircular's: the formula's rectangles and the cells of its cycle.
    std::vector<CellSpan> stillSpans;
    std::vector<CellAddress> members;
    // CollectCycleMembers': the rectangles of the cell being expanded and the links walked.
    std::vector<CellSpan> memberSpans;
    CReadGraph readGraph;
    std::vector<uint32_t> joinedGroups;
    std::vector<CellAddress> orderedCycle;  // the ordered check's cells on the cell's cycle
    std::vector<uint64_t> orderedMarks;     // and the marks of the grouped cycles it joins
    std::vector<CellAddress> walkCells;
  };
  struct DependentsScratch {
    struct Frame {
      CellAddress cell;
      const CBackReferences::BlockList* records;  // listed at the cell's block; null when none
      uint32_t block;                             // the block's place in liveFrom
      uint32_t next;                              // the next of *records to look at
      size_t wideBegin;  // the cell's wide readers: readers[wideBegin, wideEnd)
      size_t wideNext;
      size_t wideEnd;
    };
    CCellMarks visited;
    CCellMarks exempt;  // roots and cells newly circular, when settled cycles are passed over
    // Per block met in this walk: records before liveFrom lead to visited (or unusable) readers,
    // so later cells of the block start their scan behind them.
    boost::unordered_flat_map<const CBackReferences::BlockList*, uint32_t> blockIndex;
    std::vector<uint32_t> liveFrom;
    std::vector<CellAddress> readers;
    std::vector<Frame> stack;
  };
  // The frame's next reader not visited yet, in ForEachDependent's order; false when none is left.
  bool NextUnvisitedReader(DependentsScratch::Frame& frame, CellAddress& reader);
  // The walk behind both collections; `passSettled`: CollectChangedDependentsInto's.
  void WalkDependents(const std::vector<CellAddress>& roots, std::vector<CellAddress>& output,
                      CCellMarks* skip, bool passSettled);
  // Whether the walk leaves the reader out: a waiting cell, or (passing settled cycles) a cell
  // that keeps its #CIRC!, which is marked visited so that it is looked up once.
  bool IsSkipped(const CellAddress& reader) {
    if (dependentsSkip_ != nullptr && dependentsSkip_->Contains(reader)) return true;
    if (!passSettled_ || cycleGroups_.GroupOf(reader) == CCycleGroups::kNone) return false;
    if (dependentsScratch_.exempt.Contains(reader) || !circular_.contains(reader)) return false;
    dependentsScratch_.visited.Insert(reader);
    ExpectKeepsCirc(reader);
    return true;
  }
  // Debug builds: a cell passed over shows #CIRC! and (comparing with the search) lies on a cycle.
  void ExpectKeepsCirc(const CellAddress& cell);
  void ForgetNewlyCircular() {
    ResetScratch(newlyCircular_);
    newlyListed_.Clear();
  }

  storage::CMemoryHandler* memory_ = nullptr;
  formula::CCalculationEngine* engine_ = nullptr;
  CCellMarks* dependentsSkip_ = nullptr;  // CollectDependentsInto's, for the walk's length
  bool passSettled_ = false;              // the same, for CollectChangedDependentsInto
  bool passSettledCycles_ = true;         // SetPassSettledCycles
  // Remembered circular since the last NoteDependentsQueued, each once, in the order first
  // remembered; newlyListed_ marks them.
  std::vector<CellAddress> newlyCircular_;
  CCellMarks newlyListed_;
  CBackReferences backReferences_;
  CellSet circular_;
  // The cells found on cycles that still stand, grouped by cycle: valid while links are only
  // added, dropped at any removal of a link or wide change.
  CCycleGroups cycleGroups_;
  // Places new formulas among all formulas, whatever their sheet, and answers their checks.
  COrderedCycleCheck ordered_;
  // Whether a mark the order holds still names a cycle group.
  const COrderedCycleCheck::MarkStands groupStands_ = [this](uint64_t mark) {
    return cycleGroups_.GroupOfMark(mark) != CCycleGroups::kNone;
  };
  bool cycleSeen_ = false;
  CellSet onCycle_;     // see ForgetCycleVerdicts
  CellSet checksOwed_;  // see NoteCheckOwed
  // Read by any thread: checks may be owed (set with checksOwed_, cleared when they are tried),
  // and they are due.
  std::atomic<bool> anyOwed_{false};
  std::atomic<bool> checksDue_{false};
  bool plainBackwardSide_ = false;
  bool compareWithSearch_ = true;
  uint64_t backwardHeadStart_ = kBackwardHeadStart;
  CycleScratch cycleScratch_;
  DependentsScratch dependentsScratch_;
  std::atomic<uint64_t> cycleCheckWork_{0};  // written here, read by any thread
};

}  // namespace sheet::data_handler
