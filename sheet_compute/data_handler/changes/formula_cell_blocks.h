// The stored blocks of the formula cells that a structural change may rewrite, read before the
// change begins: a rewritten formula is written back into its cell, and a cell whose block
// cannot be read (damaged, or a read that failed) must neither fail the change half done nor
// be written afresh, which would bring a lost cell back with a value.
#pragma once

#include "data_handler/changes/change_request.h"
#include "storage/memory_handler.h"

namespace sheet::data_handler {

// Makes present the block of every cell that a formula entry lists, for the structural requests
// (cells or sheets inserted, deleted or moved; the cells of sheets a deletion removes are left
// alone). XOVM "Failed to load cell block into memory", before anything changes, when one cannot
// be read. Other requests: nothing. The thread that applies requests only.
void ReadFormulaCellBlocks(storage::CMemoryHandler& memory, const CChangeRequestNode& node);

}  // namespace sheet::data_handler
