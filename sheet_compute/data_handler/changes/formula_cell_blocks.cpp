#include "data_handler/changes/formula_cell_blocks.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "data_handler/recalculation/formula_entries.h"
#include "formula/formula_range_set.h"
#include "formula/formula_tokens.h"
#include "storage/references/cell_range.h"
#include "storage/references/cell_reference.h"

namespace sheet::data_handler {
namespace {

// Where a sheet's cells move when cells are inserted or deleted there: rows from `row` on,
// columns from `column` on (a block moves less; this covers it).
struct EditedSheet {
  int32_t sheet = 0;
  int64_t row = INT64_MAX;
  int64_t column = INT64_MAX;
};

// What a structural request changes: the cells of edited sheets from some line on, and the
// numbers of the sheets in [renumberedFrom, renumberedEnd); [dropFirst, dropEnd) are the sheets
// whose cells it drops rather than rewrites.
struct ChangedSheets {
  std::vector<EditedSheet> edited;
  bool everySheet = false;  // a selection's ranges: not known before they are read
  int32_t renumberedFrom = -1;
  int32_t renumberedEnd = -1;
  int32_t dropFirst = 0;
  int32_t dropEnd = 0;

  // Whether cells of `area` may move or change their number.
  bool Changes(const storage::CellRange& area) const {
    if (everySheet) return true;
    if (area.sheet >= renumberedFrom && area.sheet < renumberedEnd) return true;
    for (const EditedSheet& e : edited) {
      if (e.sheet == area.sheet && (area.LastRow() >= e.row || area.LastColumn() >= e.column))
        return true;
    }
    return false;
  }
};

// The lines of each range as the change applies them: whole rows and blocks shifting down move
// rows, the rest columns.
void NoteEditedSheets(ChangedSheets& changed, const RangeList& ranges, int32_t selectionId,
                      int32_t shiftMode) {
  if (selectionId != 0) {
    changed.everySheet = true;
    return;
  }
  for (const storage::CellRange& r : ranges) {
    auto it = std::find_if(changed.edited.begin(), changed.edited.end(),
                           [&](const EditedSheet& e) { return e.sheet == r.sheet; });
    if (it == changed.edited.end()) it = changed.edited.insert(changed.edited.end(), {r.sheet});
    if (r.columnCount == -1 || shiftMode == 1) {
      it->row = std::min<int64_t>(it->row, r.row);
    } else {
      it->column = std::min<int64_t>(it->column, r.column);
    }
  }
}

// Whether the request may move or rewrite the formula cell: the cell moves or changes its
// sheet number, or a reference of its formula names cells that do.
bool Touched(const ChangedSheets& changed, const CellAddress& cell, formula::CFormulaRep* rep) {
  if (changed.Changes(storage::CellRange::OfCell(cell))) return true;
  if (rep == nullptr) return true;
  size_t position = 0;
  while (const formula::CRangeToken* token = rep->NextRangeToken(position)) {
    if (!token->RangeSet()) continue;
    const int32_t count = token->RangeSet()->GetCount();
    for (int32_t i = 0; i < count; ++i) {
      const storage::CellReference* r = token->RangeSet()->GetReference(i);
      if (r == nullptr) continue;
      const storage::CellRange named = r->ToRange(cell);
      if (named.rowCount < 1 || named.columnCount < 1 || changed.Changes(named)) return true;
    }
  }
  return false;
}

}  // namespace

void ReadFormulaCellBlocks(storage::CMemoryHandler& memory, const CChangeRequestNode& node,
                           const FormulaRepOf& formulaOf, const storage::RangeList& lost) {
  ChangedSheets changed;
  switch (node.GetType()) {
    case ERequestType::InsertCells: {
      const auto& insertion = static_cast<const CInsertCellsRequestNode&>(node);
      NoteEditedSheets(changed, insertion.ranges, insertion.selectionId, insertion.shiftMode);
      break;
    }
    case ERequestType::DeleteCells: {
      const auto& deletion = static_cast<const CDeleteCellsRequestNode&>(node);
      NoteEditedSheets(changed, deletion.ranges, deletion.selectionId, deletion.shiftMode);
      break;
    }
    case ERequestType::InsertSheets: {
      const auto& insertion = static_cast<const CInsertSheetsRequestNode&>(node);
      changed.renumberedFrom = insertion.first;
      changed.renumberedEnd = INT32_MAX;
      break;
    }
    case ERequestType::DeleteSheets: {
      const auto& deletion = static_cast<const CDeleteSheetsRequestNode&>(node);
      changed.renumberedFrom = deletion.first;
      changed.renumberedEnd = INT32_MAX;
      changed.dropFirst = deletion.first;
      changed.dropEnd = deletion.count > 0 ? deletion.first + deletion.count : deletion.first;
      break;
    }
    case ERequestType::MoveSheets: {
      // Every sheet from the lower of the two places on may get another number (the store
      // clips the run and its target; this covers every clipped form).
      const auto& move = static_cast<const CMoveSheetsRequestNode&>(node);
      changed.renumberedFrom = std::max(std::min(move.first, move.target), 0);
      changed.renumberedEnd = INT32_MAX;
      break;
    }
    default:
      return;
  }
  ForEachFormulaEntry(memory.Formulas(), [&](int32_t id, storage::CFormulaData&,
                                             storage::IAreaSet& cells) {
    base::RefPtr<formula::CFormulaRep> rep;
    bool looked = false;
    for (const storage::CellRange& r : cells.GetRanges()) {
      if (r.sheet >= changed.dropFirst && r.sheet < changed.dropEnd) continue;
      for (int64_t row = r.row; r.rowCount > 0 && row <= r.LastRow(); ++row)
        for (int64_t column = r.column; r.columnCount > 0 && column <= r.LastColumn(); ++column) {
          const CellAddress cell{r.sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)};
          if (!looked) {
            rep = formulaOf ? formulaOf(id) : nullptr;
            looked = true;
          }
          if (!Touched(changed, cell, rep.get())) continue;
          if (std::any_of(lost.begin(), lost.end(),
                          [&](const storage::CellRange& area) { return area.Contains(cell); }))
            continue;
          memory.CellStore().GetBlockForCell(cell);
        }
    }
  });
}

}  // namespace sheet::data_handler
