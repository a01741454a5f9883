#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/xovm.h"
#include "sheet/test_records.h"
#include "storage/cells/cell_store.h"
#include "storage/common/counting_heap.h"

namespace sheet::storage {
namespace {

CellRecord Number(double v) {
  CellRecord r;
  r.SetNumber(v);
  r.SetFlags(kFlagHasValue);
  r.SetKind(KindNumber);
  return r;
}

using testing::Bands;

class CellStoreRestoreTest : public testing::CellStoreFixture {
 protected:
  RefPtr<CCellBlock> BlockAt(int32_t column, int32_t row) {
    return store_->CreateCellBlockLock({0, column, row})->GetBlock();
  }
};

// Bands taken out and put back with their pinned blocks: the rows between come back and the
// bands below move down again, and the blocks written since the pins keep their own copies.
TEST_F(CellStoreRestoreTest, PinnedBandsGoBackInPlace) {
  for (int32_t row = 0; row < 2500; row += 7) {
    store_->WriteCellRecord({0, 0, row}, Number(row));
    store_->WriteCellRecord({0, 2, row}, Number(-row));
  }
  const Bands before = RowBands();
  auto pinned = store_->Restore().PinRowBands(0, 1, 1);
  ASSERT_EQ(pinned.size(), 1u);
  store_->WriteCellRecord({0, 0, 1001}, Number(5));  // copy-on-write: the pin keeps its rows
  store_->DeleteRowBands(0, 1, 1);
  EXPECT_EQ(RowBands(), (Bands{{0, 999}, {1000, 1999}}));
  EXPECT_EQ(Read(0, 1002), 2002);  // row 2002 moved up by 1000
  const auto& band = pinned.front();
  store_->InsertRowBandWithBlock(1, {0, 0, band.firstRow}, {1, 1000}, band.cells[0]->GetBlock());
  store_->ShiftRowBands(0, 2, 1000);
  store_->RestoreBlock({0, 2, band.firstRow}, {1, 1000}, band.cells[2]->GetBlock());
  EXPECT_EQ(RowBands(), before);
  for (int32_t row = 0; row < 2500; row += 7) {
    ASSERT_EQ(Read(0, row), row) << row;
    ASSERT_EQ(Read(2, row), -row) << row;
  }
  EXPECT_EQ(BlockAt(0, 1001).get(), band.cells[0]->GetBlock());
}

// A block that does not fit the band it lands in has its records copied; bands are appended
// for rows beyond the last; a kind past the slots and a shift past the last row change nothing.
TEST_F(CellStoreRestoreTest, MisfitsAreCopiedOrRefused) {
  store_->WriteCellRecord({0, 1, 3}, Number(3));
  auto pinned = store_->Restore().PinRowBands(0, 0, 0);
  RefPtr<CCellBlock> block = pinned.front().cells[1]->GetBlock();
  // Into a band of another height: the records are copied, the band keeps its shape.
  store_->RestoreBlock({0, 1, 1500}, {1, 1000}, block);
  EXPECT_EQ(Read(1, 1503), 3);
  EXPECT_NE(BlockAt(1, 1503).get(), block.get());
  store_->RestoreBlock({0, 1, 10}, {1, 1000}, block);
  EXPECT_EQ(Read(1, 13), 3);
  EXPECT_EQ(RowBands(), (Bands{{0, 999}, {1000, 1999}, {2000, 2999}}));
  // A row-property kind beyond the band's slots is ignored.
  store_->RestoreRowPropertyBlock({0, 4, 0}, nullptr);
  EXPECT_TRUE(store_->GetSheetData(0)->rowBands[0]->propertyBlocks.empty());
  // Shifts and bands past the last row are refused before anything changes.
  EXPECT_THROW(store_->ShiftRowBands(0, 1, kMaxIndex - 1500), base::XOVM);
  EXPECT_THROW(store_->InsertRowBandWithBlock(0, {0, 0, kMaxIndex - 5}, {1, 10}, nullptr),
               base::XOVM);
  EXPECT_EQ(RowBands(), (Bands{{0, 999}, {1000, 1999}, {2000, 2999}}));
  EXPECT_EQ(Read(1, 3), 3);
}

}  // namespace
}  // namespace sheet::storage
