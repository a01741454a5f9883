// Keeping pending cells and selections in step with inserted or deleted rows and columns.
//
// A shift names `count` rows (or columns) inserted before, or deleted from, index `first` of one
// sheet, limited to the columns (or rows) `from`..`to` of that sheet; -1 leaves a bound open. The
// cell functions give a pending cell's new place, or none when the deletion removed it (or an
// insertion pushed it past the last index). The selection functions ask every selection but the
// skipped one to follow the shift and list those that changed with their new ranges and 0-based
// index, for SelectionChanged. Worker only, inside the structure lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/cell_address.h"
#include "storage/references/cell_range.h"

namespace sheet::storage {
class IMemoryHandler;
}

namespace sheet::data_handler {

struct RowColumnShift {
  int32_t sheet = 0;
  int32_t first = 0;    // first inserted or deleted row (column)
  int32_t count = 0;    // rows (columns) inserted or deleted
  int32_t from = -1;    // first column (row) affected; -1: from the first
  int32_t to = -1;      // last column (row) affected; -1: to the last
  bool remove = false;  // a deletion
};

std::optional<base::CellAddress> ShiftCellForRows(const base::CellAddress& cell,
                                                  const RowColumnShift& shift);
std::optional<base::CellAddress> ShiftCellForColumns(const base::CellAddress& cell,
                                                     const RowColumnShift& shift);

struct MovedSelection {
  storage::RangeList ranges;
  int32_t index = 0;  // selection id - 1
};

std::vector<MovedSelection> ShiftSelectionsForRows(storage::IMemoryHandler& memory,
                                                   const RowColumnShift& shift,
                                                   int32_t skippedSelectionId);
std::vector<MovedSelection> ShiftSelectionsForColumns(storage::IMemoryHandler& memory,
                                                      const RowColumnShift& shift,
                                                      int32_t skippedSelectionId);

}  // namespace sheet::data_handler
