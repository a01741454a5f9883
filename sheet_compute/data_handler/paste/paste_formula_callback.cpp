#include "data_handler/paste/paste_formula_callback.h"

namespace sheet::data_handler {

void CPasteFormulaCallback::PasteFormula(const base::CellAddress& cell, int32_t formulaId) {
  if (manager_ == nullptr || !formulas_) return;
  const std::u16string text = formulas_(formulaId);
  // An unknown id has no text, which names no formula: the cell keeps what the paste wrote.
  if (text.empty()) return;
  storage::RangeList changed;
  manager_->SetStoredFormulaText(changed, cell, text);
}

void CPasteFormulaCallback::GetFormulaText(std::u16string& text, const base::CellAddress& cell,
                                           int32_t formulaId) {
  if (manager_ == nullptr) {
    text.clear();
    return;
  }
  manager_->GetFormulaText(text, cell, formulaId);
}

}  // namespace sheet::data_handler
