#include "data_handler/paste/paste_formula_callback.h"

#include "data_handler/changes/change_manager.h"

namespace sheet::data_handler {

void CPasteFormulaCallback::PasteFormula(const base::CellAddress& cell, int32_t formulaId) {
  if (manager_ == nullptr) return;
  const std::u16string text = formulas_.GetFormulaText(cell, formulaId);
  // An unknown id renders as an empty text, which names no formula: the cell keeps what the
  // paste wrote.
  if (text.empty()) return;
  RangeList changed;
  manager_->SetFormulaText(changed, cell, text);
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
