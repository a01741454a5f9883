// Pasting and restoring cells on the worker, and the formulas of the cells that land.
#include <cstdint>
#include <utility>
#include <vector>

#include "base/xovm.h"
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

RangeList CLongChanges::ApplyRestoreData(CRestoreDataRequestNode& node) {
  RangeList restored;
  if (!node.backup) return restored;
  if (!FollowDeletedSheets(node))
    throw base::XOVM(u"The sheet of the cells to put back no longer exists");
  recalculator_.AbandonPartialEvaluations();
  const std::vector<uint64_t> atUndo = LineEditsAtUndo(node.formulas.lineEdited);
  // What was written since a deletion in the rows its backup rebuilds, read before they go.
  const std::vector<WrittenSinceCell> written = CellsWrittenSince(node);
  std::vector<LoggedFormulaUndo> plan = UnlinkRewrittenFormulas(node, written);
  node.backup->Restore(restored);
  PutBackWrittenSince(written, restored);
  PlanRestoredSheetNumbers(node, restored, plan);
  ReinsertLinesNothingKept(node, restored);
  graph_.ForgetCircularIn(restored);
  // The formulas the deletion rewrote are stored without links until they are applied again:
  // the cycle checks of the restored cells wait for them too.
  cells_.PostponeCycleChecks();
  // A cell the plan gives a formula is linked by that formula alone: linked for the record
  // restored there first, it would keep links of a text it no longer holds.
  CellSet planned;
  for (const LoggedFormulaUndo& p : plan)
    if (!p.text.empty()) planned.insert(p.cell);
  RangeList ignored;
  try {
    cells_.RefreshFormulasInRanges(restored, &planned);
    ReapplyRewrittenFormulas(plan, restored);
  } catch (...) {
    cells_.CheckPostponedCycles(ignored);
    throw;
  }
  cells_.CheckPostponedCycles(ignored);
  cells_.MarkRangesAndDependentsDirty(restored);
  ReturnLineEdits(node.formulas.lineEdited, atUndo);
  return restored;
}

void CLongChanges::ReinsertLinesNothingKept(const CRestoreDataRequestNode& node,
                                            RangeList& restored) {
  if (node.backup->IsDetached()) return;
  const storage::CSheetList& sheets = memory_->CellStore().Sheets();
  const std::vector<DeletedLines>& deleted = node.formulas.lines;
  std::vector<ChangeNotice> notices;  // the selections come back by their own restore
  for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
    // Its sheet was followed to where it stands now (FollowDeletedSheets).
    const RowColumnShift& shift = it->shift;
    if (shift.count <= 0 || node.backup->RowsPutBack(shift.sheet) != -1) continue;
    if (shift.sheet < 0 || shift.sheet >= sheets.GetSheetCount()) continue;
    const auto span = [&](int32_t from, int32_t to) {
      return from == -1 ? -1 : static_cast<int32_t>(int64_t{to} - from + 1);
    };
    CellRange lines;
    int32_t mode = kShiftDown;
    if (it->rows) {
      lines = {shift.sheet, std::max(shift.from, 0), shift.first,
               shift.from == -1 ? -1 : span(shift.from, shift.to), shift.count};
    } else {
      mode = kShiftRight;
      lines = {shift.sheet, shift.first, std::max(shift.from, 0), shift.count,
               span(shift.from, shift.to)};
    }
    RowColumnShift insertion = shift;
    insertion.remove = false;
    FollowLineShift(it->rows, insertion, 0, restored, notices);
    memory_->Edits().InsertRowsOrColumns(mode, lines);
    restored.push_back(lines);
    ApplyDeferredFormulaUpdates(restored);
  }
}

}  // namespace sheet::data_handler
