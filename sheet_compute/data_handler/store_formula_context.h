// CStoreFormulaContext: the formula engine's view of the memory handler.
//
// Parses reference texts with the store's sheet names, hands out short-lived cell objects that
// read a stored cell, and walks ranges. The change manager owns it; the calculation engine
// borrows it. Called on the worker thread (compilation and evaluation) and, for display texts,
// by readers holding a consistency guard.
#pragma once

#include "formula/calculation_engine.h"
#include "formula/formula_context.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

using frame::CellAddress;
using frame::EErrorValue;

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

 private:
  storage::CMemoryHandler* memory_;
  formula::CCalculationEngine* engine_;
};

// The display text of a cell's formula: the compiled formula of its entry rendered for the
// cell; empty when the cell has no formula or the engine holds no compiled form of it.
std::u16string FormulaDisplayText(storage::IMemoryHandler& memory,
                                  formula::CCalculationEngine& engine, const CellAddress& cell);

}  // namespace sheet::data_handler
