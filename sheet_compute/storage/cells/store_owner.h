// The cell store's owner, as the store's deletions see it.
#pragma once

#include "storage/references/cell_range.h"

namespace sheet::storage {

// Gives back the references of a cell's record (string, formula entry, attribute set) before a
// deletion drops the record.
class ICellStoreOwner {
 public:
  virtual void PrepareCellForDelete(const CellAddress& address) = 0;

 protected:
  ~ICellStoreOwner() = default;
};

}  // namespace sheet::storage
