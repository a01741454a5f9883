// Long changes of the sheet list: insertion, deletion and moving of sheets, with the rewriting
// of the formulas whose references or cells move.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/xovm.h"
#include "data_handler/changes/change_manager_cells.h"
#include "data_handler/changes/long_changes.h"
#include "data_handler/recalculation/dependency_graph.h"
#include "data_handler/recalculation/formula_entries.h"
#include "data_handler/recalculation/recalculator.h"
#include "formula/adjusted_references.h"
#include "storage/cells/sheet_list.h"
#include "storage/common/formula_data.h"

namespace sheet::data_handler {

using formula::CFormulaRep;

namespace {

// The new index of sheet s after inserting (mode 0), deleting (mode 1) or moving (mode 2) count
// sheets at first; a move puts the first moved sheet at target. None: s was deleted.
std::optional<int32_t> MapSheet(int32_t s, int32_t first, int32_t count, int32_t target, int mode) {
  if (mode == 0) return s >= first ? s + count : s;
  if (mode == 2) {
    if (s >= first && s < first + count) return s + target - first;
    if (first < target) {
      if (s >= first + count && s < count + target) return s - count;
    } else if (s >= target && s < first) {
      return s + count;
    }
    return s;
  }
  if (s >= first && s < first + count) return std::nullopt;
  return s >= first + count ? s - count : s;
}

}  // namespace

RangeList CLongChanges::ApplySheetInsertion(int32_t first, int32_t count, IDataBackup* backup,
                                            const RewrittenFormulas& formulas) {
  if (first < 0 || count <= 0 || first > memory_->GetSheetCount()) return {};
  RangeList changed = AdjustReferencesForSheets(first, count, 0, 0);
  ShiftPendingSheets(first, count, 0, 0);
  memory_->InsertSheets(first, count);
  for (int32_t s = first; s < memory_->GetSheetCount(); ++s) changed.push_back({s, 0, 0, -1, -1});
  if (backup != nullptr) {
    // As for any restore: the formulas that come back are compiled and linked at their places
    // again and computed, with the cells that read theirs (a formula the deletion took before it
    // was computed comes back computed).
    RangeList restored;
    backup->Restore(restored);
    graph_.ForgetCircularIn(restored);
    cells_.RefreshFormulasInRanges(restored);
    cells_.MarkRangesAndDependentsDirty(restored);
    changed.insert(changed.end(), restored.begin(), restored.end());
  }
  ApplyDeferredFormulaUpdates(changed);
  // The sheets an undone deletion took are those sheets again: logs of earlier changes find them.
  if (formulas.deletedSheets.size() == static_cast<size_t>(count)) {
    for (int32_t i = 0; i < count; ++i)
      memory_->CellStore().Sheets().RestoreMark(first + i, formulas.deletedSheets[i]);
  }
  GiveBackSheetDeletionFormulas(first, count, formulas, changed);
  return changed;
}

RangeList CLongChanges::ApplySheetDeletion(int32_t first, int32_t count,
                                           IInternalSpreadsheetAction* action) {
  const int32_t sheets = memory_->GetSheetCount();
  if (first < 0 || count <= 0 || first >= sheets) return {};
  if (count > sheets - first) count = sheets - first;
  RewrittenFormulas rewritten;
  RangeList changed =
      AdjustReferencesForSheets(first, count, 0, 1, action != nullptr ? &rewritten : nullptr);
  ShiftPendingSheets(first, count, 0, 1);
  for (int32_t s = first; s < sheets; ++s) changed.push_back({s, 0, 0, -1, -1});
  if (action != nullptr) {
    for (int32_t s = first; s < first + count; ++s)
      rewritten.deletedSheets.push_back(memory_->CellStore().Sheets().MarkOf(s));
  }
  memory_->DeleteSheets(first, count);
  ApplyDeferredFormulaUpdates(changed);
  if (action != nullptr) {
    NoteWhatDeletionLeft(rewritten);
    action->FormulasRewritten(std::move(rewritten));
  }
  return changed;
}

RangeList CLongChanges::ApplySheetMove(int32_t first, int32_t count, int32_t target) {
  const int32_t sheets = memory_->GetSheetCount();
  if (first < 0 || count <= 0 || first >= sheets) return {};
  // The store clips a run that would pass the last sheet; the renumbering follows the same
  // places, so formulas, pending cells and cells stay together.
  count = std::min(count, sheets - first);
  target = std::clamp(target, 0, sheets - count);
  if (target == first) return {};
  RangeList changed = AdjustReferencesForSheets(first, count, target, 2);
  ShiftPendingSheets(first, count, target, 2);
  memory_->MoveSheets(first, count, target);
  for (int32_t s = std::min(first, target); s < sheets; ++s) changed.push_back({s, 0, 0, -1, -1});
  ApplyDeferredFormulaUpdates(changed);
  return changed;
}

void CLongChanges::ReplaceWithStoredFormula(const CellAddress& cell,
                                            const std::u16string& storedText, RangeList& changed) {
  if (RefPtr<CFormulaRep> old = graph_.FormulaOf(cell)) {
    graph_.LinkFormulaReferences(*old, cell, 1);
    recalculator_.EndEvaluationOf(cell, *old);
  }
  graph_.ForgetCircular(cell);
  cells_.SetStoredFormulaText(changed, cell, storedText);
}

void CLongChanges::ShiftPendingSheets(int32_t first, int32_t count, int32_t target, int mode) {
  recalculator_.AbandonPartialEvaluations();
  recalculator_.RemapSheets([&](int32_t s) { return MapSheet(s, first, count, target, mode); });
}

RangeList CLongChanges::AdjustReferencesForSheets(int32_t first, int32_t count, int32_t target,
                                                  int mode, RewrittenFormulas* rewritten) {
  RangeList changed;
  // Renumber the cells kept as circular along with their sheets.
  graph_.RemapCircular([&](int32_t s) { return MapSheet(s, first, count, target, mode); });

  ForEachFormulaEntry(memory_->Formulas(), [&](int32_t id, storage::CFormulaData& entry,
                                               storage::IAreaSet& cells) {
    RefPtr<CFormulaRep> formula = engine_->GetFormulaRep(id);
    const std::vector<CellAddress> members = ExpandCells(cells);
    for (const CellAddress& x : members) {
      const std::optional<int32_t> newSheet = MapSheet(x.sheet, first, count, target, mode);
      if (!newSheet) {
        if (formula) graph_.LinkFormulaReferences(*formula, x, 1);
        memory_->UnlinkFormulaCell(&entry, x);
        continue;
      }
      const CellAddress moved{*newSheet, x.column, x.row};
      const formula::AdjustedReferences adjusted =
          formula::AdjustRangeReferences(formula.get(), [&](storage::CellReference& r) {
            const int32_t referenced = r.sheetAbsolute ? r.sheet : x.sheet + r.sheet;
            const std::optional<int32_t> mapped = MapSheet(referenced, first, count, target, mode);
            if (!mapped) return formula::SpanShift::Deleted;
            const int32_t value = r.sheetAbsolute ? *mapped : *mapped - *newSheet;
            const bool renumbered = value != r.sheet;
            r.sheet = value;
            return renumbered ? formula::SpanShift::Changed : formula::SpanShift::Unchanged;
          });
      if (!adjusted.deleted && !adjusted.changed) {
        // Same text at a new place: the moved cell is re-registered and re-linked there.
        if (!(moved == x)) MoveFormulaCell(entry, formula.get(), x, moved);
        continue;
      }
      // Only a formula that lost a reference (#REF!) is logged: one whose sheet numbers were
      // renumbered gets them back from the insertion that undoes the deletion.
      if (rewritten != nullptr && adjusted.deleted)
        rewritten->cells.push_back({x, moved, true, entry.GetText()});
      const std::u16string text = formula::AdjustedText(*formula, adjusted);
      ReparseFormula(entry, *formula, text, x, moved);
      changed.push_back(CellRange::OfCell(moved));
    }
  });
  return changed;
}

}  // namespace sheet::data_handler
