// The formula engine's walk over the cells of stored ranges, read column run by column run.
//
// CStoredRangeWalk is the range iterator that the store's formula context hands out: the store's
// walk over a reference list (CRangeSetIterator: disjoint pieces, each column by column, every
// cell of the sheets). VisitStoredRange hands a visitor every cell of such a walk as the
// cell-by-cell walk does (a cell object reading the cell; null where the address has no cell),
// but reads the records of a column run with one store call, locating each block once, answers
// the cell's value reads from that copy, and hands the cells past a sheet's allocated bands over
// as runs of blank cells (VisitBlanks), however many they are. That is exact only while nothing
// writes the store during the walk: callers are the writer itself (the worker evaluating) or
// readers holding the consistency guard.
#pragma once

#include "formula/calculation_engine.h"
#include "formula/formula_context.h"
#include "storage/cells/cell_iterators.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

class CStoredRangeWalk final : public base::CReferenceCountImpl<formula::IFormulaRangeIterator> {
 public:
  explicit CStoredRangeWalk(storage::RefPtr<storage::CRangeSetIterator> walk)
      : walk_(std::move(walk)) {}

  bool IsDone() override { return walk_->IsDone(); }
  base::CellAddress GetAddress() override { return walk_->GetAddress(); }
  bool Next() override { return walk_->Next(); }
  int64_t SkipBlanks() override {
    const int64_t blanks = walk_->BlankCellsAhead();
    walk_->Advance(blanks);
    return blanks;
  }
  storage::CRangeSetIterator& Walk() { return *walk_; }

 private:
  storage::RefPtr<storage::CRangeSetIterator> walk_;
};

// The walk over the cells of the range set resolved against base (its blank runs known unless
// memory is null).
formula::Ptr<CStoredRangeWalk> CreateStoredRangeWalk(storage::CMemoryHandler* memory,
                                                     formula::IFormulaRangeSet& rangeSet,
                                                     const base::CellAddress& base);

// Hands the visitor each cell of the walk from its current position on and moves the walk one
// cell on after every visit that answers true; a false answer leaves the walk on its cell. The
// cell objects answer as the context's one-cell objects (GetCellData) would for the same address;
// a visitor that takes values gets each run's reads at once (VisitValues) instead;
// `engine` (borrowed) renders a cell's formula text when a visitor asks for it.
void VisitStoredRange(storage::CMemoryHandler& memory, formula::CCalculationEngine* engine,
                      storage::CRangeSetIterator& walk, formula::IFormulaCellVisitor& visitor);

}  // namespace sheet::data_handler
