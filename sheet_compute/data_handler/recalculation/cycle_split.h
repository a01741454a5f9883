// The strongly connected sets of the links among a few formula cells (the cells of one cycle,
// say, once one of them no longer counts): cells that read one another through cells of the
// set form one set, the others a set each. Only links between the given cells count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/cell_address.h"
#include "formula/calculation_engine.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

// Puts the cells in `sets` grouped set by set, each set after every set it reads; ends[k] is
// where set k ends in `sets`. Reads each cell's formula and walks each distinct rectangle they
// read once; `work` counts the cells passed in them and the links followed. Throws what the
// store throws for a block it cannot read.
void SplitIntoSets(storage::CMemoryHandler& memory, formula::CCalculationEngine& engine,
                   std::span<const base::CellAddress> cells, std::vector<base::CellAddress>& sets,
                   std::vector<uint32_t>& ends, uint64_t& work);

}  // namespace sheet::data_handler
