// CPasteFormulaCallback: how copied formulas find their way into an engine.
//
// Made for a selected-data view (CreateSelectedDataObject) with the stored texts of the source's
// formula entries (the view's data backup keeps them), and bound to a change manager: the source
// engine's own, or the target's before a paste into another engine. PasteFormula sets the source
// formula's stored text (bracket references relative to the cell, functions by id) as the target
// cell's formula through that change manager, so it is compiled and linked there; it runs on the
// target's worker while the paste is applied, and needs nothing of the source engine, which may
// be gone by then. Not reference-counted: the view's data backup owns it; a paste works on a copy
// bound to its target, so the view's own stays bound to the source.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/cell_address.h"
#include "data_handler/changes/change_manager_formula_host.h"
#include "storage/edits/structural_edits.h"

namespace sheet::data_handler {

class CPasteFormulaCallback final : public storage::IPasteFormulaCallback {
 public:
  // The stored text of the source's formula entry with that id, empty when there is none.
  using StoredFormulaTexts = std::function<std::u16string(int32_t formulaId)>;

  explicit CPasteFormulaCallback(StoredFormulaTexts formulas) : formulas_(std::move(formulas)) {}

  // The change manager (its formula host); not counted; null until set.
  void SetChangeManager(IFormulaHost* manager) { manager_ = manager; }
  IFormulaHost* GetChangeManager() const { return manager_; }

  // Without a change manager, or when the source has no formula with that id, nothing happens.
  void PasteFormula(const base::CellAddress& cell, int32_t formulaId) override;
  // The change manager's display text of the formula for the cell; empty without a manager.
  void GetFormulaText(std::u16string& text, const base::CellAddress& cell, int32_t formulaId);

 private:
  IFormulaHost* manager_ = nullptr;
  StoredFormulaTexts formulas_;
};

}  // namespace sheet::data_handler
