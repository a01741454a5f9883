#include "storage/references/formula_cells.h"

#include <gtest/gtest.h>

#include <random>

namespace sheet::storage {
namespace {

// The entry's list must match the list operations exactly (contents and order), before and
// after it grows large enough to be indexed, whatever order the cells come and go in.
TEST(FormulaCellsTest, MatchesTheListOperations) {
  struct Shape {
    unsigned sheets, columns, rows;
  };
  // Crowded sheets (indexed), and many sheets of few cells each (a list per sheet).
  for (const Shape shape : {Shape{3, 6, 60}, Shape{40, 2, 4}, Shape{200, 1, 3}})
    for (const unsigned seed : {1u, 2u, 3u}) {
      std::mt19937 random(seed);
      CFormulaCells cells;
      RangeList model;
      for (int step = 0; step < 4000; ++step) {
        const CellAddress cell{static_cast<int32_t>(random() % shape.sheets),
                               static_cast<int32_t>(random() % shape.columns),
                               static_cast<int32_t>(random() % shape.rows)};
        const CellRange range = CellRange::OfCell(cell);
        if (random() % 4 != 0) {
          const bool covered = RangeListCovers(model, {range});
          if (!covered) MergeRangeIntoList(range, model);
          ASSERT_EQ(cells.Add(cell), !covered);
        } else {
          const bool hadCells = !model.empty();
          SubtractRangeFromList(range, model);
          ASSERT_EQ(cells.Remove(cell), hadCells);
        }
        if (step % 50 == 0) {
          ASSERT_EQ(cells.Snapshot(), model) << seed << " " << step;
          ASSERT_EQ(cells.IsEmpty(), model.empty());
        }
      }
      EXPECT_EQ(cells.Snapshot(), model);
    }
}

// Cells written row by row down a column and across sheets, the way a sheet is loaded: one
// range per sheet, grown in place.
TEST(FormulaCellsTest, ColumnsGrowInPlace) {
  CFormulaCells cells;
  RangeList expected;
  for (int32_t sheet = 0; sheet < 50; ++sheet) {
    for (int32_t row = 0; row < 10; ++row) cells.Add({sheet, 3, row});
    expected.push_back({sheet, 3, 0, 1, 10});
  }
  EXPECT_EQ(cells.Snapshot(), expected);
  EXPECT_FALSE(cells.Add({7, 3, 4}));
  EXPECT_TRUE(cells.Remove({7, 3, 4}));
  EXPECT_FALSE(cells.IsEmpty());
}

}  // namespace
}  // namespace sheet::storage
