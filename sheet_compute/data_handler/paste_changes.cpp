// Pasting and restoring cells on the worker, and the formulas of the cells that land.
#include <stdexcept>
#include <utility>

#include "data_handler/change_manager.h"
#include "storage/data_backup.h"

namespace sheet::data_handler {

using formula::CFormulaRep;

RangeList CChangeManager::ApplyPaste(const CPasteDataRequestNode& node) {
  if (!node.source) return {};
  // Overwritten formula cells must not resume an evaluation, nor stay known as circular.
  recalculator_.AbandonPartialEvaluations();
  // The targets as they are, so that a paste that fails part way leaves them unchanged.
  RangeList targets = node.source->TargetRanges(node.target);
  RefPtr<storage::CDataBackup> before;
  if (!targets.empty()) before = storage::CDataBackup::Create(*memory_, targets, false);
  RangeList pasted;
  try {
    node.source->Paste(pasted, node.target, *memory_, *this);
  } catch (...) {
    if (before) {
      RangeList restored;
      before->Restore(restored, this);
      graph_.ForgetCircularIn(restored);
      RefreshFormulasInRanges(restored);
    }
    throw;
  }
  before.reset();
  graph_.ForgetCircularIn(pasted);
  // Pasted formulas are compiled for their new places; the cells that read the targets (their
  // attribute sets stayed) see the new values.
  RefreshFormulasInRanges(pasted);
  MarkRangesAndDependentsDirty(pasted);
  return pasted;
}

RangeList CChangeManager::ApplyRestoreData(const CRestoreDataRequestNode& node) {
  RangeList restored;
  if (!node.backup) return restored;
  recalculator_.AbandonPartialEvaluations();
  UnlinkRewrittenFormulas(node);
  node.backup->Restore(restored);
  graph_.ForgetCircularIn(restored);
  RefreshFormulasInRanges(restored);
  ReapplyRewrittenFormulas(node, restored);
  MarkRangesAndDependentsDirty(restored);
  return restored;
}

void CChangeManager::UnlinkRewrittenFormulas(const CRestoreDataRequestNode& node) {
  for (const RewrittenFormula& f : node.formulas) {
    if (!f.kept || node.backup->RebuildsCell(f.before)) continue;
    // Its entry and back-references name the place the deletion gave it, which the restore
    // takes away (rows below the rebuilt ones move back with their records).
    graph_.ForgetCircular(f.after);
    const int32_t id = memory_->FormulaIdOf(f.after);
    if (id == 0) continue;
    UnlinkFormula(id, f.after);
    if (storage::RefPtr<storage::CFormulaData> entry = memory_->GetFormulaEntry(id))
      memory_->UnlinkFormulaCell(entry.get(), f.after);
  }
}

void CChangeManager::ReapplyRewrittenFormulas(const CRestoreDataRequestNode& node,
                                              RangeList& restored) {
  for (const RewrittenFormula& f : node.formulas) {
    if (node.backup->RebuildsCell(f.before)) continue;
    // The stored text, not the display text: it compiles again whatever it shows.
    RangeList ignored;
    SetStoredFormulaText(ignored, f.before, f.storedText);
    // A record that came back with the same entry keeps it without being listed there again.
    if (storage::RefPtr<storage::IFormula> entry = memory_->GetFormula(f.before))
      memory_->LinkFormulaCell(entry.get(), f.before);
    restored.push_back(CellRange::OfCell(f.before));
  }
}

void CChangeManager::RefreshFormulasInRanges(const RangeList& ranges) {
  if (ranges.empty()) return;
  std::vector<CellAddress> cells;
  for (RefPtr<storage::IAreaSetIterator> it = memory_->CreateAreaSetIterator(ranges);
       it && !it->IsDone(); it->Next()) {
    const CellAddress cell = it->GetAddress();
    if (memory_->FormulaIdOf(cell) != 0) cells.push_back(cell);
  }
  // Applying a formula changes the store the walk reads, so the cells are gathered first.
  for (const CellAddress& cell : cells) {
    recalculator_.AddPendingCellIfAbsent(cell);
    RefPtr<CFormulaRep> formula = engine_->GetFormulaRepOnWriter(memory_->FormulaIdOf(cell));
    if (!formula) continue;
    const std::u16string text = formula->GetFormulaText(cell);
    if (text.empty()) continue;
    RangeList ignored;
    SetFormulaText(ignored, cell, text);
  }
}

void CChangeManager::SetStoredFormulaText(RangeList& changed, const CellAddress& cell,
                                          const std::u16string& text) {
  if (text.empty()) throw std::out_of_range("invalid string position");
  const std::u16string full = text.front() == u'=' ? text : u"=" + text;
  RefPtr<CFormulaRep> compiled;
  const EErrorValue status = engine_->CompileFormula(full, cell, compiled, true);
  if (compiled) {
    ApplyFormula(changed, cell, compiled->TakeStoredText(cell), compiled, base::NoError);
  } else {
    ApplyFormula(changed, cell, text, nullptr, status);
  }
}

}  // namespace sheet::data_handler
