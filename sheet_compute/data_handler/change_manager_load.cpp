// The change manager's side of a load: the engine's formula table and the dependency index are
// rebuilt from the formula entries that the store now holds.
#include "data_handler/change_manager.h"

namespace sheet::data_handler {

void CChangeManager::ReloadFormulas() {
  graph_.ForgetAll();
  RefPtr<storage::IFormulaIterator> entries = memory_->CreateFormulaIterator();
  for (; entries && !entries->IsDone(); entries->Next()) {
    RefPtr<storage::IFormula> entry = entries->GetFormula();
    if (!entry) continue;
    std::u16string text = entry->GetText();
    if (text.empty()) continue;
    if (text.front() != u'=') text.insert(text.begin(), u'=');
    RefPtr<formula::CFormulaRep> compiled;
    engine_->CompileFormula(text, CellAddress{0, 0, 0}, compiled, true);
    if (!compiled) continue;
    engine_->SetFormulaRep(entry->GetId(), compiled);
    RefPtr<storage::IAreaSet> cells = entry->GetCells();
    if (!cells) continue;
    for (const storage::CellRange& range : cells->GetRanges()) {
      if (range.columnCount < 1 || range.rowCount < 1) continue;  // cells, never open ranges
      for (int32_t row = range.row; row < range.row + range.rowCount; ++row)
        for (int32_t column = range.column; column < range.column + range.columnCount; ++column)
          graph_.LinkFormulaReferences(*compiled, {range.sheet, column, row}, 0);
    }
  }
  sheetGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace sheet::data_handler
