/*
 * Finds the cell's stored formula entry, passes its id to the engine for the compiled form and
 * renders that for the cell; a lookup that finds nothing gives an empty string.
 */
#include "data_handler/recalculation/formula_display_text.h"

#include "formula/formula_rep.h"
#include "storage/common/stored_objects.h"

namespace sheet::data_handler {

std::u16string FormulaDisplayText(storage::IMemoryHandler& memory,
                                  formula::CCalculationEngine& engine,
                                  const base::CellAddress& cell) {
  if (!memory.HasFormula(cell)) return {};
  storage::RefPtr<storage::IFormula> entry = memory.GetFormula(cell);
  if (!entry) return {};
  formula::Ptr<formula::CFormulaRep> rep = engine.GetFormulaRep(entry->GetId());
  if (!rep) return {};
  return rep->GetFormulaText(cell);
}

}  // namespace sheet::data_handler
