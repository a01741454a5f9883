/*
 * Checks the shifts against positions worked out by hand. A table drives the two cell functions
 * through insertions, deletions, bounded blocks and the index limit; a second test lets real
 * selections in an engine's memory handler follow a row shift and then a column shift, the second
 * starting from what the first left behind.
 */
#include "data_handler/changes/pending_shift.h"

#include <gtest/gtest.h>

#include <optional>

#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::TestEngine;

TEST(PendingShiftTest, CellsFollowInsertedAndDeletedRowsAndColumns) {
  struct Case {
    const char* name;
    bool rows;
    RowColumnShift shift;
    CellAddress cell;
    std::optional<CellAddress> expected;
  };
  const RowColumnShift insertTwoRowsAt5{0, 5, 2, -1, -1, false};
  const RowColumnShift deleteColumns2And3{0, 2, 2, -1, -1, true};
  // Both bounds are inclusive: columns 1 and 2 move, while 0 and 3, the nearest ones outside, must
  // stay.
  const RowColumnShift insertRowsInColumnsBToC{0, 5, 2, 1, 2, false};
  // Addresses read sheet, column, row. The last case starts at 2147483646, where adding 2 no
  // longer fits an int32_t.
  const Case cases[] = {
      {"row 7 moves to 9", true, insertTwoRowsAt5, {0, 0, 7}, CellAddress{0, 0, 9}},
      {"row 5 moves too", true, insertTwoRowsAt5, {0, 4, 5}, CellAddress{0, 4, 7}},
      {"row 3 stays", true, insertTwoRowsAt5, {0, 0, 3}, CellAddress{0, 0, 3}},
      {"other sheet stays", true, insertTwoRowsAt5, {1, 0, 7}, CellAddress{1, 0, 7}},
      {"column 2 deleted", false, deleteColumns2And3, {0, 2, 4}, std::nullopt},
      {"column 3 deleted", false, deleteColumns2And3, {0, 3, 0}, std::nullopt},
      {"column 5 to 3", false, deleteColumns2And3, {0, 5, 9}, CellAddress{0, 3, 9}},
      {"column 1 stays", false, deleteColumns2And3, {0, 1, 9}, CellAddress{0, 1, 9}},
      {"inside the block", true, insertRowsInColumnsBToC, {0, 2, 6}, CellAddress{0, 2, 8}},
      {"left of the block", true, insertRowsInColumnsBToC, {0, 0, 6}, CellAddress{0, 0, 6}},
      {"right of the block", true, insertRowsInColumnsBToC, {0, 3, 6}, CellAddress{0, 3, 6}},
      {"pushed off the sheet", true, insertTwoRowsAt5, {0, 0, 2147483646}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<CellAddress> got =
        c.rows ? ShiftCellForRows(c.cell, c.shift) : ShiftCellForColumns(c.cell, c.shift);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(PendingShiftTest, SelectionsFollowAndReportTheirNewRangesExceptTheSkippedOne) {
  TestEngine e(false);
  auto memory = e.handler->GetMemoryHandler();
  const int32_t below = memory->CreateSelection();
  memory->GetSelection(below)->AddRanges({{0, 0, 7, 1, 1}});
  const int32_t above = memory->CreateSelection();
  memory->GetSelection(above)->AddRanges({{0, 0, 1, 1, 1}});
  const int32_t skipped = memory->CreateSelection();
  // Row 8 lies below the insertion, so only the skipped id can keep this selection in place.
  memory->GetSelection(skipped)->AddRanges({{0, 0, 8, 1, 1}});

  // Two rows inserted at 5 take row 7 to 9; row 1 lies before them and must not be listed.
  const auto moved = ShiftSelectionsForRows(*memory, {0, 5, 2, -1, -1, false}, skipped);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].index, below - 1);
  EXPECT_EQ(moved[0].ranges, (RangeList{{0, 0, 9, 1, 1}}));
  EXPECT_EQ(memory->GetSelectionRanges(skipped), (RangeList{{0, 0, 8, 1, 1}}));
  EXPECT_EQ(memory->GetSelectionRanges(above), (RangeList{{0, 0, 1, 1, 1}}));

  // Id 0 matches no selection, so a column inserted at 0 moves all three, including the one
  // skipped before.
  const auto left = ShiftSelectionsForColumns(*memory, {0, 0, 1, -1, -1, false}, 0);
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(memory->GetSelectionRanges(above), (RangeList{{0, 1, 1, 1, 1}}));
}

}  // namespace
}  // namespace sheet::data_handler
