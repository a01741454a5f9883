// Pasting and restoring cells on the worker, and the formulas of the cells that land.
#include <cstdint>
#include <utility>
#include <vector>

#include "data_handler/changes/change_manager_cells.h"
#include "data_handler/changes/long_changes.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "data_handler/recalculation/recalculator.h"
#include "storage/backups/data_backup.h"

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
  const std::vector<uint64_t> atUndo = LineEditsAtUndo(node.formulas.lineEdited);
  // What was written since a deletion in the rows its backup rebuilds, read before they go.
  const std::vector<WrittenSinceCell> written = CellsWrittenSince(node);
  const std::vector<LoggedFormulaUndo> plan = UnlinkRewrittenFormulas(node, written);
  node.backup->Restore(restored);
  PutBackWrittenSince(written, restored);
  graph_.ForgetCircularIn(restored);
  cells_.RefreshFormulasInRanges(restored);
  ReapplyRewrittenFormulas(plan, restored);
  cells_.MarkRangesAndDependentsDirty(restored);
  ReturnLineEdits(node.formulas.lineEdited, atUndo);
  return restored;
}

}  // namespace sheet::data_handler
