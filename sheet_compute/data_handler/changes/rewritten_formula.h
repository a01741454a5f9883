// What a deletion of cells did to one formula cell outside the cells it removed: the cell's
// place before and after, and the stored text of its formula before. The undo of the deletion
// puts these formulas back where the restored rows do not.
#pragma once

#include <string>
#include <vector>

#include "base/cell_address.h"

namespace sheet::data_handler {

struct RewrittenFormula {
  base::CellAddress before;
  base::CellAddress after;
  bool kept = true;  // false: the deletion removed the cell (after means nothing)
  std::u16string storedText;
};

using RewrittenFormulas = std::vector<RewrittenFormula>;

}  // namespace sheet::data_handler
