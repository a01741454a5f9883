// IFormulaContext: what the formula engine needs of the cell store.
//
// Parsing asks it to turn reference texts into range sets; evaluation asks it for the cells
// that references point at. The data handler implements it over the memory handler; tests use
// an in-memory fake. The engine borrows the context (no reference is taken): it must outlive
// every compiled formula and every value that points at it. Calls come from the thread that
// compiles or evaluates (the change manager's worker); the context does its own locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "formula/formula_cell.h"
#include "formula/formula_range_set.h"

namespace sheet::formula {

class FormulaValue;

// One cell's value as IFormulaCell::ReadValue (started from 0 and 0) and HasValue read it.
struct CellValueRead {
  int32_t kind = 0;  // ReadValue's answer: 0 without a value
  bool hasValue = false;
  double number = 0;    // kinds 3 to 7
  int64_t integer = 0;  // kind 2
};

// Receives the cells of a walk one at a time (IFormulaContext::ForEachCell).
class IFormulaCellVisitor {
 public:
  // The cell at the walk's position, or null when its address has no cell. The object is valid
  // only during the call: the context may point it at the next cell afterwards. False stops the
  // walk at this position.
  virtual bool Visit(IFormulaCell* cell) = 0;
  // True when Visit reads nothing of a cell but ReadValue and HasValue: a context may then hand
  // runs of cells that have cell objects to VisitValues instead, read once each.
  virtual bool TakesValues() const { return false; }
  // The cells from the walk's position on, as Visit would read them. Answers how many it took:
  // all of them to go on, fewer when the cell at that index stopped the walk (as Visit answering
  // false for it would). Called only when TakesValues().
  virtual size_t VisitValues(std::span<const CellValueRead> values) {
    (void)values;
    return 0;
  }
  // `count` cells in a row from the walk's position on that the store holds nothing for (past
  // their sheet's written area), each reading as `blank` reads. Answers how many it took, as
  // VisitValues does. Default: Visit for each, one by one.
  virtual int64_t VisitBlanks(IFormulaCell& blank, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      if (!Visit(&blank)) return i;
    }
    return count;
  }

 protected:
  ~IFormulaCellVisitor() = default;
};

// A fold of one range's values into a result (an aggregate function over a single reference).
class IRangeFold {
 public:
  // Folds the range's cells from the start and writes the result as the function's Evaluate
  // would; answers its status (result untouched unless NoError).
  virtual EErrorValue Run(FormulaValue& result) = 0;

 protected:
  ~IRangeFold() = default;
};

class IFormulaContext {
 public:
  // Parses a reference text into a range set with one reference taken for the caller, or
  // null when the text is no reference. storedForm false: one A1 reference ("B2", "$A$1:B3",
  // "Sheet 2!A1", "1!A1", "$0!A1"); storedForm true: also a run of stored bracket references.
  // Relative parts become offsets from base.
  virtual Ptr<IFormulaRangeSet> ParseRangeSet(std::u16string_view text, const CellAddress& base,
                                              bool storedForm) = 0;
  // The cell at an address with one reference taken, or null when the address has no cell
  // (outside the sheets).
  virtual Ptr<IFormulaCell> GetCellData(const CellAddress& address) = 0;
  // A walk over the cells of the range set, resolved against base.
  virtual Ptr<IFormulaRangeIterator> CreateRangeIterator(IFormulaRangeSet& rangeSet,
                                                         const CellAddress& base) = 0;

  // Evaluation reads cells through the two calls below, which a store can answer without making
  // a cell object per read. Each must give what the default gives.

  // The cell's value as FormulaValue::SetFromCell(cell, false) writes it (the value's type and
  // that type's field; the other fields are left alone). False, value unchanged, when the
  // address has no cell. Default: through GetCellData.
  virtual bool ReadCellValue(const CellAddress& address, FormulaValue& value);
  // The cell's value as its cell object's HasValue and ReadValue (started from 0 and 0) read it.
  // False, out unchanged, when the address has no cell. Default: through GetCellData.
  virtual bool ReadValueOf(const CellAddress& address, CellValueRead& out);
  // Hands the visitor each cell of the walk from its current position on, moving the walk one
  // cell on after every visit that answers true; a false answer leaves the walk on its cell.
  // Default: GetCellData per address.
  virtual void ForEachCell(IFormulaRangeIterator& walk, IFormulaCellVisitor& visitor) {
    for (; !walk.IsDone(); walk.Next()) {
      Ptr<IFormulaCell> cell = GetCellData(walk.GetAddress());
      if (!visitor.Visit(cell.get())) return;
    }
  }
  // The status and result of fold.Run() for function `function` (a function table id) over the
  // range set resolved at base. The fold must read nothing but the values of the range's cells
  // (ReadValue and HasValue), so that equal ranges of equal cells give equal results. A context
  // may answer a result it kept from an earlier run of the same function over the same cells,
  // when no cell of them can have changed since. Default: runs the fold.
  virtual EErrorValue FoldRange(int32_t function, IFormulaRangeSet& rangeSet,
                                const CellAddress& base, FormulaValue& result, IRangeFold& fold) {
    (void)function;
    (void)rangeSet;
    (void)base;
    return fold.Run(result);
  }

 protected:
  ~IFormulaContext() = default;
};

}  // namespace sheet::formula
