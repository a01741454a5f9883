// A walk over the formula entries of the store that have cells.
#pragma once

#include <cstdint>

#include "storage/cells/formula_table.h"
#include "storage/common/formula_data.h"
#include "storage/common/stored_objects.h"

namespace sheet::data_handler {

// Calls f(id, entry, cells) for each entry of the table that has a cell list, by id, up to the
// table's size when the walk starts. The walk holds the entry and its cell list for the call, so
// f may change the store (an entry it empties lives on until f returns). Writer thread, or a
// reader while the writer is held off (as the table itself).
template <class F>
void ForEachFormulaEntry(storage::CFormulaTable& table, F&& f) {
  const int32_t tableSize = table.GetFormulaTableSize();
  for (int32_t id = 1; id <= tableSize; ++id) {
    storage::RefPtr<storage::CFormulaData> entry = table.GetFormulaEntry(id);
    if (!entry) continue;
    storage::RefPtr<storage::IAreaSet> cells = entry->GetCells();
    if (!cells) continue;
    f(id, *entry, *cells);
  }
}

}  // namespace sheet::data_handler
