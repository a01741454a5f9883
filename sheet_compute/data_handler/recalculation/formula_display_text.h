// The display text of a stored cell's formula, as the store's formula context, its range walk
// and the undo of a formula write show it. Readers call it on the worker or under a consistency
// guard.
#pragma once

#include <string>

#include "base/cell_address.h"
#include "formula/calculation_engine.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

// The compiled formula of the cell's entry rendered for the cell; empty when the cell has no
// formula or the engine holds no compiled form of it.
std::u16string FormulaDisplayText(storage::IMemoryHandler& memory,
                                  formula::CCalculationEngine& engine,
                                  const base::CellAddress& cell);

}  // namespace sheet::data_handler
