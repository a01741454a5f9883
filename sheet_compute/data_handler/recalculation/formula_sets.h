// The strongly connected sets of the stored formulas: cells that read one another, directly or
// through other formula cells, form one set; a cell on no cycle is a set of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/cell_address.h"
#include "formula/calculation_engine.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

// Which reads link two formula cells: those on the reader's own sheet, or all.
enum class ReadsCounted { kOwnSheet, kAllSheets };

// Calls f(cell) for every cell that a formula entry names and that holds a formula.
void ForEachStoredFormulaCell(storage::CMemoryHandler& memory,
                              const std::function<void(const base::CellAddress& cell)>& f);

// Calls f(cells, readsItself) for every set of the formulas stored in `memory` (compiled in
// `engine`), each set after every set it reads (Tarjan's search along what each formula reads;
// iterative). readsItself: a one-cell set whose formula reads its own cell. `work` counts the
// cells the search passed in the rectangles it walked.
void ForEachFormulaSet(
    storage::CMemoryHandler& memory, formula::CCalculationEngine& engine, ReadsCounted reads,
    uint64_t& work,
    const std::function<void(std::span<const base::CellAddress> cells, bool readsItself)>& f);

// The same sets found from the formula entries alone, without reading a cell record: the formula
// cells are the cells the entries hold, each reading what its entry's formula reads there (the
// links a load makes). So a store whose blocks are read on first use keeps them unread. `work`
// counts the formula cells looked at.
void ForEachEntrySet(
    storage::CMemoryHandler& memory, formula::CCalculationEngine& engine, ReadsCounted reads,
    uint64_t& work,
    const std::function<void(std::span<const base::CellAddress> cells, bool readsItself)>& f);

}  // namespace sheet::data_handler
