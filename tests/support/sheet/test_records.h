// Cell records for the storage layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "storage/cells/cell_store.h"
#include "storage/common/counting_heap.h"

namespace sheet::storage::testing {

// A stored number, as the cell store keeps a cell with a numeric value.
inline CellRecord NumberRecord(double v) {
  CellRecord r;
  r.SetNumber(v);
  r.SetFlags(kFlagHasValue);
  r.SetKind(KindNumber);
  return r;
}

// Row bands of a sheet as (first row, last row) pairs.
using Bands = std::vector<std::pair<int32_t, int32_t>>;

// An empty cell store on a counting heap, with readers of numbers and row bands.
class CellStoreFixture : public ::testing::Test {
 protected:
  CountingHeap heap_;
  RefPtr<CMemoryHandlerCellStore> store_ =
      base::MakeRef<CMemoryHandlerCellStore>(nullptr, &heap_, &heap_);

  double Read(int32_t column, int32_t row, int32_t sheet = 0) {
    CellRecord r;
    if (!store_->ReadCellRecord({sheet, column, row}, r) || r.IsEmpty()) return 0;
    return r.Number();
  }
  Bands RowBands(int32_t sheet = 0) {
    Bands out;
    for (const auto& b : store_->GetSheetData(sheet)->rowBands)
      out.emplace_back(b->firstRow, b->lastRow);
    return out;
  }
};

}  // namespace sheet::storage::testing
