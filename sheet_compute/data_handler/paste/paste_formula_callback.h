// CPasteFormulaCallback: how copied formulas find their way back into an engine.
//
// Bound to the formula store of the engine the cells come from; a change manager is set later
// (the source engine's own, or the target's before a paste into another engine). PasteFormula
// sets the source formula's display text, as seen from the target cell, as that cell's formula
// through the change manager, so it is compiled and linked there; it runs on the target's
// worker while the paste is applied. Not reference-counted: the data backup (or view) that
// receives it owns it.
#pragma once

#include <cstdint>
#include <string>

#include "base/cell_address.h"
#include "formula/calculation_engine.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

class CChangeManager;

class CPasteFormulaCallback final : public storage::IPasteFormulaCallback {
 public:
  explicit CPasteFormulaCallback(formula::IFormulaRepStore& formulas) : formulas_(formulas) {}

  // Not counted; null until set.
  void SetChangeManager(CChangeManager* manager) { manager_ = manager; }
  CChangeManager* GetChangeManager() const { return manager_; }

  // Without a change manager, or when the source has no formula with that id, nothing happens.
  void PasteFormula(const base::CellAddress& cell, int32_t formulaId) override;
  // The change manager's display text of the formula for the cell; empty without a manager.
  void GetFormulaText(std::u16string& text, const base::CellAddress& cell, int32_t formulaId);

 private:
  CChangeManager* manager_ = nullptr;
  formula::IFormulaRepStore& formulas_;
};

}  // namespace sheet::data_handler
