// The store's write stamps: a result derived from a range's cells stays valid exactly until a
// record of one of its columns is written or the store's structure changes.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "storage/cells/cell_store.h"
#include "storage/common/counting_heap.h"

namespace sheet::storage {
namespace {

// Each case gets a fresh store, reads the write clock, applies one change and asks whether the
// range still counts as unwritten. Column writes are told apart by sheet and column but not by
// row; structural changes end validity even when they happen on the other sheet.
TEST(CellStoreStampsTest, AnyWriteToTheRangesColumnsOrStructureEndsValidity) {
  struct Case {
    const char* name;
    std::function<void(CMemoryHandlerCellStore&)> change;
    bool stillValid;  // for the range B..C of sheet 0, rows 2..5
  };
  // The cases write the same zero record that is already there, so a stamp must move on the write
  // itself, not on a change of content.
  const CellRecord zero{};
  const std::vector<Case> cases = {
      {"nothing", [](CMemoryHandlerCellStore&) {}, true},
      {"write inside",
       [&](auto& s) {
         s.WriteCellRecord({0, 1, 3}, zero);
       },
       false},
      {"write in a covered column below the rows",
       [&](auto& s) {
         s.WriteCellRecord({0, 2, 900}, zero);
       },
       false},
      {"write in the next column",
       [&](auto& s) {
         s.WriteCellRecord({0, 3, 3}, zero);
       },
       true},
      {"write in the column before",
       [&](auto& s) {
         s.WriteCellRecord({0, 0, 3}, zero);
       },
       true},
      {"write on another sheet",
       [&](auto& s) {
         s.WriteCellRecord({1, 1, 3}, zero);
       },
       true},
      {"write in a new row band",
       [&](auto& s) {
         // Column 1 belongs to the range although row 5000 is far below it and needs bands that do
         // not exist yet.
         s.WriteCellRecord({0, 1, 5000}, zero);
       },
       false},
      {"rows inserted", [](auto& s) { s.InsertRows(0, 0, 1); }, false},
      {"rows deleted elsewhere", [](auto& s) { s.DeleteRows(1, 0, 1); }, false},
      {"columns inserted", [](auto& s) { s.InsertColumns(0, 5, 1); }, false},
      {"cells shifted",
       [](auto& s) {
         s.ShiftCellsDown({0, 1, 0, 1, 1});
       },
       false},
      {"sheet inserted before", [](auto& s) { s.InsertSheets(0, 1); }, false},
      {"sheet deleted", [](auto& s) { s.DeleteSheets(1, 1); }, false},
      {"sheet renamed", [](auto& s) { s.SetSheetName(0, u"Other"); }, false},
      {"sheets moved", [](auto& s) { s.MoveSheets(1, 1, 0); }, false},
      {"block replaced",
       [](auto& s) {
         s.SetBlock({0, 1, 0}, base::MakeRef<CCellBlock>());
       },
       false},
  };
  // Sheet 0, column 1, row 2, then 2 columns and 4 rows: columns 1..2, rows 2..5.
  const CellRange range{0, 1, 2, 2, 4};
  for (const Case& c : cases) {
    // Declared before the store so that it is destroyed after it.
    CountingHeap heap;
    auto store = base::MakeRef<CMemoryHandlerCellStore>(nullptr, &heap, &heap);
    // Filling both sheets before the clock is read means the nearby writes meet existing bands and
    // blocks.
    for (int32_t sheet = 0; sheet < 2; ++sheet)
      for (int32_t column = 0; column < 4; ++column)
        for (int32_t row = 0; row < 8; ++row) store->WriteCellRecord({sheet, column, row}, zero);
    const uint64_t clock = store->Stamps().WriteClock();
    EXPECT_TRUE(store->Stamps().UnwrittenSince(range, clock)) << c.name;
    c.change(*store);
    EXPECT_EQ(store->Stamps().UnwrittenSince(range, clock), c.stillValid) << c.name;
    // A clock read after the change holds again until the next one.
    EXPECT_TRUE(store->Stamps().UnwrittenSince(range, store->Stamps().WriteClock())) << c.name;
  }
}

// A column count of -1 leaves the range open to the right, so columns written for the first time
// later on are covered too.
TEST(CellStoreStampsTest, OpenRangesCoverEveryColumnToTheEnd) {
  CountingHeap heap;
  auto store = base::MakeRef<CMemoryHandlerCellStore>(nullptr, &heap, &heap);
  store->WriteCellRecord({0, 0, 0}, CellRecord{});
  const uint64_t clock = store->Stamps().WriteClock();
  const CellRange wholeRows{0, 2, 0, -1, 3};
  EXPECT_TRUE(store->Stamps().UnwrittenSince(wholeRows, clock));
  // Column 1 lies left of the range's first column, 2.
  store->WriteCellRecord({0, 1, 1}, CellRecord{});
  EXPECT_TRUE(store->Stamps().UnwrittenSince(wholeRows, clock));
  // Row 90 is outside rows 0..2, yet validity ends, because rows are not told apart within a
  // column.
  store->WriteCellRecord({0, 700, 90}, CellRecord{});
  EXPECT_FALSE(store->Stamps().UnwrittenSince(wholeRows, clock));
}

// A copy holds the same sheets but is written independently, so the serials must tell the two
// stores apart.
TEST(CellStoreStampsTest, CopiesHaveTheirOwnSerial) {
  CountingHeap heap;
  auto store = base::MakeRef<CMemoryHandlerCellStore>(nullptr, &heap, &heap);
  EXPECT_NE(store->Stamps().Serial(), store->CopySheets()->Stamps().Serial());
}

}  // namespace
}  // namespace sheet::storage
