/*
 * Works out where cells land after an insertion or deletion and carries selections through the
 * same shift. Row and column variants differ only in which coordinate they treat as the shifted
 * one: the cell functions share ShiftIndex and return a new address, while the selection functions
 * share ShiftSelections, which changes the stored selections in place and leaves the range
 * arithmetic to them.
 */
#include "data_handler/changes/pending_shift.h"

#include "storage/memory_handler.h"

namespace sheet::data_handler {

namespace {

// The new index along the shifted axis; `across` is the index on the other axis.
std::optional<int32_t> ShiftIndex(int32_t along, int32_t across, const RowColumnShift& shift) {
  // -1 leaves a bound open, as the selections read it.
  if (shift.from != -1 && across < shift.from) return along;
  if (shift.to != -1 && across > shift.to) return along;
  if (along < shift.first) return along;
  if (!shift.remove) {
    // Summed in 64 bits: 2147483646 + 2 would overflow int32_t before the limit could be tested.
    const int64_t moved = int64_t{along} + shift.count;
    if (moved > storage::kMaxIndex) return std::nullopt;
    return static_cast<int32_t>(moved);
  }
  // The deleted block is first..first + count - 1. With first 2 and count 2, indexes 2 and 3
  // vanish and 5 becomes 3; what survives never drops below first.
  if (int64_t{along} < int64_t{shift.first} + shift.count) return std::nullopt;
  return along - shift.count;
}

template <class Adjust>
std::vector<MovedSelection> ShiftSelections(storage::IMemoryHandler& memory,
                                            int32_t skippedSelectionId, Adjust&& adjust) {
  std::vector<MovedSelection> moved;
  const int32_t count = memory.GetSelectionCount();
  // Ids start at 1, so a skipped id of 0 skips nothing.
  for (int32_t id = 1; id <= count; ++id) {
    if (id == skippedSelectionId) continue;
    storage::RefPtr<storage::ISelectionData> selection = memory.GetSelection(id);
    // The adjustment must run before GetRanges, so that the list carries the new ranges; ids
    // without a selection are passed over.
    if (selection && adjust(*selection)) moved.push_back({selection->GetRanges(), id - 1});
  }
  return moved;
}

}  // namespace

std::optional<base::CellAddress> ShiftCellForRows(const base::CellAddress& cell,
                                                  const RowColumnShift& shift) {
  // Tested first, because the indexes of another sheet say nothing about this shift.
  if (cell.sheet != shift.sheet) return cell;
  const std::optional<int32_t> row = ShiftIndex(cell.row, cell.column, shift);
  if (!row) return std::nullopt;
  return base::CellAddress{cell.sheet, cell.column, *row};
}

std::optional<base::CellAddress> ShiftCellForColumns(const base::CellAddress& cell,
                                                     const RowColumnShift& shift) {
  if (cell.sheet != shift.sheet) return cell;
  const std::optional<int32_t> column = ShiftIndex(cell.column, cell.row, shift);
  if (!column) return std::nullopt;
  return base::CellAddress{cell.sheet, *column, cell.row};
}

std::vector<MovedSelection> ShiftSelectionsForRows(storage::IMemoryHandler& memory,
                                                   const RowColumnShift& shift,
                                                   int32_t skippedSelectionId) {
  return ShiftSelections(memory, skippedSelectionId, [&](storage::ISelectionData& s) {
    return s.AdjustForRows(shift.sheet, shift.first, shift.count, shift.from, shift.to,
                           shift.remove);
  });
}

std::vector<MovedSelection> ShiftSelectionsForColumns(storage::IMemoryHandler& memory,
                                                      const RowColumnShift& shift,
                                                      int32_t skippedSelectionId) {
  return ShiftSelections(memory, skippedSelectionId, [&](storage::ISelectionData& s) {
    return s.AdjustForColumns(shift.sheet, shift.first, shift.count, shift.from, shift.to,
                              shift.remove);
  });
}

}  // namespace sheet::data_handler
