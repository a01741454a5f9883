// COrderedCycleCheck: the cycle check of a new formula through an order of the formula cells.
//
// It keeps every formula cell of the workbook after the cells it reads, whatever their sheet
// (CFormulaOrder), the cells of a cycle together in one item: the items are the strongly
// connected sets of the links. A formula that comes in finds its place from the cells it reads
// and the formulas that read it: where all it reads stands before all its readers it goes in
// between, and that is all its check costs. Otherwise only the formulas placed between the two
// are searched: those reached from its readers and those that reach what it reads, the two sides
// taking turns, and the first side that runs dry is moved past the cell. The backward side walks
// each rectangle once per search: formulas whose rectangles nest cost only the rows not walked. A
// cell reached both ways closes a cycle with it, and they become one item.
//
// It is true to the links as long as every formula that is linked was placed first. A cell of a
// cycle whose formula changes leaves its item, and the rest of the item is split into the sets
// its own links still make, in its place; the cell is placed again with its new formula. (The
// split waits for that: a cell entered again reading what it read goes back into its item.)
// Anything else (a formula linked without a check, cells moved, cleared wholesale or reloaded)
// drops the order; the next check of a formula that something reads builds it again from the
// links, once. A formula that reads nothing has no place (nothing it reads comes first). (Until
// then a formula that nothing reads needs no order: it closes no cycle.) Used by the applying
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/cell_address.h"
#include "base/reference_count.h"
#include "data_handler/recalculation/back_references.h"
#include "data_handler/recalculation/formula_order.h"
#include "data_handler/recalculation/walked_spans.h"
#include "formula/calculation_engine.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

class COrderedCycleCheck {
 public:
  // All borrowed; once, before any other call.
  void Attach(storage::CMemoryHandler* memory, formula::CCalculationEngine* engine,
              const CBackReferences* backReferences);

  // ---- what keeps the order true
  // Cells move or change wholesale, or the store was reloaded.
  void Drop();
  // A formula was linked at the cells it reads (LinkReadSpans).
  void NoteLinked(const base::CellAddress& cell) {
    if (valid_ && cell != placed_) Drop();
    placed_.reset();
  }
  // A formula's links were taken away, or its cell is about to change: a cycle it was on may
  // break. The cell leaves its cycle's item, whose other cells are split into the sets their
  // links among themselves make, in the item's place (`work` counts what that looked at); the
  // cell has no item until it is placed again.
  // Given `reads` (the ReadSpans of the formula whose links go; a cell of a cycle reads
  // something), the split waits: when the cell is placed next with a formula that reads the
  // same (a cell of a cycle entered again, the usual edit), the links are what they were, and
  // the cell simply goes back into its item. Anything else that asks or changes the order makes
  // the split first.
  void NoteChanging(const base::CellAddress& cell, uint64_t& work,
                    std::span<const CellSpan> reads = {});
  // Makes a split that NoteChanging left waiting (`work` counts it).
  void SettleSplit(uint64_t& work);

  // Places the formula just stored in `cell` (reading `targets`, its ReadSpans; its links may
  // be in already) among the formulas. Answers whether it lies on a cycle (reaches itself),
  // with the other cells of that cycle in `cycle`; none when the order cannot say (a block
  // could not be read while building it: the caller searches itself until the next Drop).
  // `work` counts the cells and readers looked at.
  // A cycle's item that the caller marked (MarkCycleOf) and whose mark `stands` still accepts is
  // not listed cell by cell: its mark goes to `marks` instead, so that a cell joining a large
  // cycle costs what it links, not the cycle's size.
  using MarkStands = std::function<bool(uint64_t mark)>;
  std::optional<bool> Place(const base::CellAddress& cell, std::span<const CellSpan> targets,
                            std::vector<base::CellAddress>& cycle, uint64_t& work,
                            const MarkStands& stands = {}, std::vector<uint64_t>* marks = nullptr);
  // Marks the item of the cell's cycle; the mark goes with any change of the item's cells.
  void MarkCycleOf(const base::CellAddress& cell, uint64_t mark);
  // Whether the formula cell, placed with the formula it holds (reading `targets`), lies on a
  // cycle as the links stand now, with the other cells of its cycle in `cycle`; none when no
  // order is built or the cell has no place in it.
  // (A split waiting is made first; `work` counts it.)
  std::optional<bool> OnCycle(const base::CellAddress& cell, std::span<const CellSpan> targets,
                              std::vector<base::CellAddress>& cycle, uint64_t& work);

  // For tests.
  const CFormulaOrder& Order() const { return order_; }
  bool Valid() const { return valid_; }

 private:
  struct Inconsistent {};  // the order met a formula it does not hold: it is dropped
  bool PlaceInOrder(const base::CellAddress& cell, std::span<const CellSpan> targets,
                    std::vector<base::CellAddress>& cycle, uint64_t& work, const MarkStands& stands,
                    std::vector<uint64_t>* marks);
  // Builds the order anew from every formula that reads something linked (Tarjan's search
  // along the links, which reads no cell block), with the links of the formula in `cell`
  // (reading `targets`) counted whether they are in or not.
  void Rebuild(const base::CellAddress& cell, std::span<const CellSpan> targets, uint64_t& work);
  // The item of a formula cell met on the way; kNone for one that reads nothing linked (it has
  // no place); throws Inconsistent for one the order should hold and does not.
  uint32_t ItemMet(const base::CellAddress& cell);
  // Calls f(item) for the items of the formula cells that `cell` reads (`spans` are its
  // ReadSpans), itself and `skip` left out.
  template <class F>
  void ForEachRead(const base::CellAddress& cell, std::span<const CellSpan> spans,
                   const base::CellAddress& skip, uint64_t& work, F&& f);
  // ForEachRead over the parts of `spans` that this search has not walked yet (scratch_.walked),
  // which then count as walked: what a walk meets again it met before.
  template <class F>
  void ForEachFreshRead(const base::CellAddress& cell, std::span<const CellSpan> spans,
                        const base::CellAddress& skip, uint64_t& work, F&& f);
  // Calls f(item) for the items of the formula cells that read `cell`.
  template <class F>
  void ForEachReader(const base::CellAddress& cell, const base::CellAddress& skip, uint64_t& work,
                     F&& f);
  base::RefPtr<formula::CFormulaRep> FormulaOf(const base::CellAddress& cell);

  storage::CMemoryHandler* memory_ = nullptr;
  formula::CCalculationEngine* engine_ = nullptr;
  const CBackReferences* backReferences_ = nullptr;
  CFormulaOrder order_;
  bool valid_ = false;
  bool unreadable_ = false;  // building failed; not tried again before the next Drop
  std::optional<base::CellAddress> placed_;  // the last cell placed, until it is linked
  // NoteChanging's split, while it waits: the cell taken out of its cycle's item, where it stood
  // there, and what its formula read. At most one; made (or dropped with the order) before any
  // other change of the order or answer from it.
  struct WaitingSplit {
    bool waits = false;
    base::CellAddress cell;
    uint32_t item = CFormulaOrder::kNone;
    uint32_t index = 0;
    std::vector<CellSpan> reads;
  };
  WaitingSplit waiting_;

  // Kept from call to call so that the searches do not allocate anew.
  struct Scratch {
    std::vector<uint32_t> readers;
    std::vector<uint32_t> reads;
    std::vector<uint32_t> forward;       // reached from the readers (to come after the cell)
    std::vector<uint32_t> backward;      // reaching what it reads (to come before)
    std::vector<uint32_t> forwardMark;   // per item: the search that met it forward
    std::vector<uint32_t> backwardMark;  // and backward
    std::vector<uint32_t> readerMark;    // the cell's readers
    std::vector<uint32_t> readMark;      // and the cells it reads
    uint32_t search = 0;
    std::vector<CellSpan> spans;
    CWalkedSpans walked;  // the rectangles the backward side has walked in this search
    std::vector<CellSpan> fresh;
    std::vector<uint32_t> merged;
    std::vector<uint32_t> places;
    std::vector<uint32_t> sequence;
    std::vector<base::CellAddress> splitting;  // NoteChanging's: the item's other cells
    std::vector<base::CellAddress> sets;       // and the sets they make
    std::vector<uint32_t> setEnds;
  };
  Scratch scratch_;
};

}  // namespace sheet::data_handler
