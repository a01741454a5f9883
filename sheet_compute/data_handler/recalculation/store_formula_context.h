// CStoreFormulaContext: the formula engine's view of the memory handler.
//
// Parses reference texts with the store's sheet names, hands out short-lived cell objects that
// read a stored cell, and walks ranges. The change manager owns it; the calculation engine
// borrows it. Called on the worker thread (compilation and evaluation) and, for display texts,
// by readers holding a consistency guard. Evaluation (and so FoldRange and its kept results)
// runs only on the thread that writes the store.
#pragma once

#include "data_handler/recalculation/range_result_cache.h"
#include "formula/calculation_engine.h"
#include "formula/formula_context.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

using base::CellAddress;
using base::EErrorValue;

class CStoreFormulaContext final : public formula::IFormulaContext {
 public:
  // Both are borrowed and must outlive the context's use.
  CStoreFormulaContext(storage::CMemoryHandler* memory, formula::CCalculationEngine* engine)
      : memory_(memory), engine_(engine) {}

  formula::Ptr<formula::IFormulaRangeSet> ParseRangeSet(std::u16string_view text,
                                                        const CellAddress& base,
                                                        bool storedForm) override;
  formula::Ptr<formula::IFormulaCell> GetCellData(const CellAddress& address) override;
  formula::Ptr<formula::IFormulaRangeIterator> CreateRangeIterator(
      formula::IFormulaRangeSet& rangeSet, const CellAddress& base) override;
  // One record read per cell, no cell object.
  bool ReadCellValue(const CellAddress& address, formula::FormulaValue& value) override;
  bool ReadValueOf(const CellAddress& address, formula::CellValueRead& out) override;
  // One cell object for the whole walk, pointed at each cell in turn.
  void ForEachCell(formula::IFormulaRangeIterator& walk,
                   formula::IFormulaCellVisitor& visitor) override;
  // Keeps the results of folds over one range of at least kSharedRangeCells cells on an existing
  // sheet (CRangeResultCache) unless sharing is off.
  EErrorValue FoldRange(int32_t function, formula::IFormulaRangeSet& rangeSet,
                        const CellAddress& base, formula::FormulaValue& result,
                        formula::IRangeFold& fold) override;

  // Sharing of fold results between formulas: on unless turned off (tests compare both ways).
  void SetSharesRangeResults(bool shares);
  uint64_t SharedRangeResults() const { return rangeResults_.Hits(); }

  // Smaller ranges are folded again: their walk costs less than keeping a result.
  static constexpr int64_t kSharedRangeCells = 32;

 private:
  // The address lies on a sheet, at non-negative coordinates (GetCellData gives a cell).
  template <class Walk>
  void VisitCells(Walk& walk, formula::IFormulaCellVisitor& visitor);
  bool HasCell(const CellAddress& a) const {
    return a.sheet >= 0 && a.column >= 0 && a.row >= 0 && a.sheet < memory_->GetSheetCount();
  }

  storage::CMemoryHandler* memory_;
  formula::CCalculationEngine* engine_;
  bool sharesRangeResults_ = true;
  CRangeResultCache rangeResults_;
};

}  // namespace sheet::data_handler
