#include "data_handler/changes/formula_cell_blocks.h"

#include <cstdint>

#include "data_handler/recalculation/formula_entries.h"
#include "storage/references/cell_range.h"

namespace sheet::data_handler {

void ReadFormulaCellBlocks(storage::CMemoryHandler& memory, const CChangeRequestNode& node) {
  // Sheets whose cells the change drops rather than rewrites: [first, end).
  int32_t first = 0;
  int32_t end = 0;
  switch (node.GetType()) {
    case ERequestType::InsertCells:
    case ERequestType::DeleteCells:
    case ERequestType::InsertSheets:
    case ERequestType::MoveSheets:
      break;
    case ERequestType::DeleteSheets: {
      const auto& deletion = static_cast<const CDeleteSheetsRequestNode&>(node);
      first = deletion.first;
      end = deletion.count > 0 ? deletion.first + deletion.count : deletion.first;
      break;
    }
    default:
      return;
  }
  ForEachFormulaEntry(
      memory.Formulas(), [&](int32_t, storage::CFormulaData&, storage::IAreaSet& cells) {
        for (const storage::CellRange& r : cells.GetRanges()) {
          if (r.sheet >= first && r.sheet < end) continue;
          for (int64_t row = r.row; r.rowCount > 0 && row <= r.LastRow(); ++row)
            for (int64_t column = r.column; r.columnCount > 0 && column <= r.LastColumn(); ++column)
              memory.CellStore().GetBlockForCell(
                  {r.sheet, static_cast<int32_t>(column), static_cast<int32_t>(row)});
        }
      });
}

}  // namespace sheet::data_handler
