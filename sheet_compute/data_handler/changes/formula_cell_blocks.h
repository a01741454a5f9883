// The stored blocks of the formula cells that a structural change may rewrite, read before the
// change begins: a rewritten formula is written back into its cell, and a cell whose block
// cannot be read (damaged, or a read that failed) must neither fail the change half done nor
// be written afresh, which would bring a lost cell back with a value. A formula cell the change
// neither moves nor rewrites is not read: a damaged block elsewhere does not stop the change.
#pragma once

#include <cstdint>
#include <functional>

#include "base/reference_count.h"
#include "data_handler/changes/change_request.h"
#include "formula/formula_rep.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

// The compiled formula of a formula entry's id; null when it has none.
using FormulaRepOf = std::function<base::RefPtr<formula::CFormulaRep>(int32_t id)>;

// Makes present the block of every formula cell that the structural request (cells or sheets
// inserted, deleted or moved) may move or rewrite: a cell on a sheet whose cells or number the
// request changes, or whose formula names such a sheet (a formula the request cannot read is
// taken as naming every sheet). The cells of sheets a deletion removes are left alone. XOVM
// "Failed to load cell block into memory", before anything changes, when one cannot be read.
// The cells of the `lost` places (damaged blocks about to be taken out) are not read. Other
// requests: nothing. The thread that applies requests only.
void ReadFormulaCellBlocks(storage::CMemoryHandler& memory, const CChangeRequestNode& node,
                           const FormulaRepOf& formulaOf, const storage::RangeList& lost = {});

}  // namespace sheet::data_handler
