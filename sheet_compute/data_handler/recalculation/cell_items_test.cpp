// The formula order's map from cells to items: the same answers for cells near one another,
// on the edges of runs and far apart (negative, or far down and right), with a number
// given again counted once.
#include "data_handler/recalculation/cell_items.h"

#include <gtest/gtest.h>

#include <vector>

// A namespace of its own: the unity build puts other tests' helpers of the same names beside it.
namespace sheet::data_handler::cell_items_test {

using base::CellAddress;

TEST(CellItemsTest, CellsNearAndFarKeepTheirItems) {
  const std::vector<CellAddress> cells = {
      {0, 0, 0},     {0, 0, 15}, {0, 0, 16}, {2, 25, 99},   {0, 1023, 65535}, {0, 1024, 0},
      {0, 0, 65536}, {-1, 0, 0}, {0, -1, 3}, {70000, 3, 3}, {1, 2, 1 << 20},  {0, 1 << 14, 1 << 20},
  };
  CCellItems items;
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(items.Get(cells[i]), CCellItems::kNone) << i;
    items.Set(cells[i], static_cast<uint32_t>(i));
  }
  ASSERT_EQ(items.Size(), cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(items.Get(cells[i]), i) << i;
    // The neighbours below and to the right hold nothing.
    EXPECT_EQ(items.Get({cells[i].sheet, cells[i].column + 1, cells[i].row}), CCellItems::kNone)
        << i;
    items.Set(cells[i], static_cast<uint32_t>(100 + i));  // again: counted once
  }
  EXPECT_EQ(items.Size(), cells.size());
  for (size_t i = 0; i < cells.size(); i += 2) items.Erase(cells[i]);
  items.Erase(cells[0]);   // erased twice, counted once
  items.Erase({5, 5, 5});  // never set
  EXPECT_EQ(items.Size(), cells.size() / 2);
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(items.Get(cells[i]), i % 2 == 0 ? CCellItems::kNone : 100 + i) << i;
  }
  items.Clear();
  EXPECT_EQ(items.Size(), 0u);
  for (const CellAddress& cell : cells) EXPECT_EQ(items.Get(cell), CCellItems::kNone);
}

}  // namespace sheet::data_handler::cell_items_test
