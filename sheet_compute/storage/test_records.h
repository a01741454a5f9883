// Cell records for the storage layer's tests.
#pragma once

#include "storage/cell_store.h"

namespace sheet::storage::testing {

// A stored number, as the cell store keeps a cell with a numeric value.
inline CellRecord NumberRecord(double v) {
  CellRecord r;
  r.SetNumber(v);
  r.SetFlags(kFlagHasValue);
  r.SetKind(KindNumber);
  return r;
}

}  // namespace sheet::storage::testing
