// Pasting and restoring cells on the worker, and the formulas of the cells that land.
#include <utility>

#include "data_handler/changes/change_manager_cells.h"
#include "data_handler/changes/long_changes.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "data_handler/recalculation/recalculator.h"
#include "storage/backups/data_backup.h"
#include "storage/common/formula_data.h"

namespace sheet::data_handler {

using formula::CFormulaRep;

RangeList CLongChanges::ApplyPaste(const CPasteDataRequestNode& node) {
  if (!node.source) return {};
  // Overwritten formula cells must not resume an evaluation, nor stay known as circular.
  recalculator_.AbandonPartialEvaluations();
  // The targets as they are, so that a paste that fails part way leaves them unchanged.
  RangeList targets = node.source->TargetRanges(node.target);
  RefPtr<storage::CDataBackup> before;
  if (!targets.empty()) before = storage::CDataBackup::Create(*memory_, targets, false);
  RangeList pasted;
  try {
    node.source->Paste(pasted, node.target, *memory_, host_);
  } catch (...) {
    if (before) {
      RangeList restored;
      before->Restore(restored, &host_);
      graph_.ForgetCircularIn(restored);
      cells_.RefreshFormulasInRanges(restored);
    }
    throw;
  }
  before.reset();
  graph_.ForgetCircularIn(pasted);
  // Pasted formulas are compiled for their new places; the cells that read the targets (their
  // attribute sets stayed) see the new values.
  cells_.RefreshFormulasInRanges(pasted);
  cells_.MarkRangesAndDependentsDirty(pasted);
  return pasted;
}

RangeList CLongChanges::ApplyRestoreData(const CRestoreDataRequestNode& node) {
  RangeList restored;
  if (!node.backup) return restored;
  recalculator_.AbandonPartialEvaluations();
  UnlinkRewrittenFormulas(node);
  node.backup->Restore(restored);
  graph_.ForgetCircularIn(restored);
  cells_.RefreshFormulasInRanges(restored);
  ReapplyRewrittenFormulas(node, restored);
  cells_.MarkRangesAndDependentsDirty(restored);
  return restored;
}

void CLongChanges::UnlinkRewrittenFormulas(const CRestoreDataRequestNode& node) {
  for (const RewrittenFormula& f : node.formulas) {
    if (!f.kept || node.backup->RebuildsCell(f.before)) continue;
    // Its entry and back-references name the place the deletion gave it, which the restore
    // takes away (rows below the rebuilt ones move back with their records).
    graph_.ForgetCircular(f.after);
    const int32_t id = memory_->Values().FormulaIdOf(f.after);
    if (id == 0) continue;
    cells_.UnlinkFormula(id, f.after);
    if (storage::RefPtr<storage::CFormulaData> entry = memory_->Formulas().GetFormulaEntry(id))
      memory_->UnlinkFormulaCell(entry.get(), f.after);
  }
}

void CLongChanges::ReapplyRewrittenFormulas(const CRestoreDataRequestNode& node,
                                            RangeList& restored) {
  for (const RewrittenFormula& f : node.formulas) {
    if (node.backup->RebuildsCell(f.before)) continue;
    // The stored text, not the display text: it compiles again whatever it shows.
    RangeList ignored;
    cells_.SetStoredFormulaText(ignored, f.before, f.storedText);
    // A record that came back with the same entry keeps it without being listed there again.
    if (storage::RefPtr<storage::IFormula> entry = memory_->GetFormula(f.before))
      memory_->LinkFormulaCell(entry.get(), f.before);
    restored.push_back(CellRange::OfCell(f.before));
  }
}

}  // namespace sheet::data_handler
