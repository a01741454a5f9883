/*
 * Checks inserts, deletes and shifts of the cell store by reading cells back and by comparing the
 * list of row bands. The first tests use small fixed cases for band edges, pinned blocks and edits
 * that run past the last row. The final test applies random edits both to the store and to a plain
 * map of cells and compares the two after each step. Tests with several cases or rounds build a
 * new store for each, so that no cells carry over.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

#include "base/xovm.h"
#include "sheet/test_records.h"
#include "storage/cells/cell_store.h"
#include "storage/common/counting_heap.h"

namespace sheet::storage {
namespace {

using testing::NumberRecord;

using testing::Bands;

// Counts non-empty records wherever they lie. Compared with the expected number of cells, this
// reveals leftovers and duplicates that reading the expected addresses alone would miss. The step
// of 16 is the size of one record.
size_t CountStored(const SheetRecord& s) {
  size_t n = 0;
  for (const auto& band : s.rowBands) {
    for (const auto& block : band->cellBlocks) {
      if (!block || !block->Memory().IsPresent()) continue;
      const unsigned char* data = block->Memory().Query();
      for (size_t i = 0; i < block->Memory().Size(); i += 16) n += !LoadRecord(data + i).IsEmpty();
      block->Memory().Notify();
    }
  }
  return n;
}

class CellStoreBandsTest : public testing::CellStoreFixture {
 protected:
};

// The band edge cases: insertion splits, fills and merges bands as described.
TEST_F(CellStoreBandsTest, InsertRowsSplitsInsertsAndMergesBands) {
  struct Case {
    int32_t row;
    int32_t count;
    Bands expected;
  };
  // Each store starts with one band, 0 to 999. Inserting 3 rows at 10 splits it into 10 and 990
  // rows; the upper part joins the new rows to make 13, and 13 + 990 exceeds the band height, so
  // two bands remain.
  const Case cases[] = {
      {0, 2500, {{0, 999}, {1000, 1999}, {2000, 2499}, {2500, 3499}}},
      {10, 3, {{0, 12}, {13, 1002}}},
      {5000, 3, {{0, 999}}},  // beyond the last band: nothing
  };
  for (const Case& c : cases) {
    store_ = base::MakeRef<CMemoryHandlerCellStore>(nullptr, &heap_, &heap_);
    store_->WriteCellRecord({0, 0, 9}, NumberRecord(9));
    store_->WriteCellRecord({0, 0, 10}, NumberRecord(10));
    store_->InsertRows(0, c.row, c.count);
    EXPECT_EQ(RowBands(), c.expected) << c.row << "+" << c.count;
    const int32_t shift = c.row <= 10 && c.row < 1000 ? c.count : 0;
    // Rows 9 and 10 sit on either side of the insert at row 10: the first must stay while the
    // second moves to 13.
    EXPECT_EQ(Read(0, 9 + (c.row <= 9 ? shift : 0)), 9);
    EXPECT_EQ(Read(0, 10 + shift), 10);
  }
}

TEST_F(CellStoreBandsTest, InsertColumnsAddsEmptyBandsAndMovesLaterColumns) {
  for (int32_t c = 0; c <= 5; ++c) store_->WriteCellRecord({0, c, 1}, NumberRecord(c + 1));
  store_->InsertColumns(0, 2, 1);
  const SheetRecord* s = store_->GetSheetData(0);
  ASSERT_EQ(s->columnBands.size(), 7u);
  EXPECT_EQ(s->columnBands[2].firstColumn, 2);
  EXPECT_EQ(s->columnBands[6].lastColumn, 6);
  // The inserted column has a null slot, which shows that making room stores no block.
  EXPECT_FALSE(s->rowBands[0]->cellBlocks[2]);
  const double expected[] = {1, 2, 0, 3, 4, 5, 6};
  for (int32_t c = 0; c < 7; ++c) EXPECT_EQ(Read(c, 1), expected[c]) << c;
}

TEST_F(CellStoreBandsTest, DeleteRowsStopsAtTheLastUsedRow) {
  struct Case {
    int32_t row, count;
    std::vector<int32_t> usedRows;
    std::vector<std::pair<int32_t, double>> after;  // row -> value
  };
  // With 20 as the last used row, the first case deletes only rows 15 to 20. A record at 1500
  // lifts that limit, so all 11 rows go and 1500 moves to 1489. The last case starts below the
  // used rows and changes nothing.
  const Case cases[] = {
      {15, 11, {3, 15, 20}, {{3, 3}, {14, 0}, {15, 0}, {20, 0}}},
      {15, 11, {3, 15, 20, 1500}, {{3, 3}, {15, 0}, {1489, 1500}}},
      {10, 11, {3, 15}, {{3, 3}, {10, 0}, {15, 0}}},
      {30, 5, {3, 20}, {{3, 3}, {20, 20}}},
  };
  for (const Case& c : cases) {
    store_ = base::MakeRef<CMemoryHandlerCellStore>(nullptr, &heap_, &heap_);
    for (int32_t r : c.usedRows) store_->WriteCellRecord({0, 1, r}, NumberRecord(r));
    store_->DeleteRows(0, c.row, c.count);
    for (auto [row, value] : c.after) EXPECT_EQ(Read(1, row), value) << c.row << " row " << row;
    // Bands stay contiguous from 0.
    int32_t next = 0;
    for (auto [first, last] : RowBands()) {
      EXPECT_EQ(first, next);
      next = last + 1;
    }
  }
}

TEST_F(CellStoreBandsTest, ShiftRightMovesOnlyTheRangeRows) {
  for (int32_t r = 4; r <= 8; ++r) store_->WriteCellRecord({0, 1, r}, NumberRecord(r));
  // The range starts at column 1, row 5 and is 2 columns by 3 rows, so rows 5 to 7 move to column
  // 3 while rows 4 and 8 on either side must stay.
  store_->ShiftCellsRight({0, 1, 5, 2, 3});
  for (int32_t r = 4; r <= 8; ++r) {
    const bool moved = r >= 5 && r <= 7;
    EXPECT_EQ(Read(1, r), moved ? 0 : r) << r;
    EXPECT_EQ(Read(3, r), moved ? r : 0) << r;
  }
}

TEST_F(CellStoreBandsTest, PinnedBlockKeepsItsRowsThroughAnInsert) {
  store_->WriteCellRecord({0, 0, 5}, NumberRecord(5));
  RefPtr<CReadOnlyLock<CCellBlock>> pin = store_->CreateCellBlockLock({0, 0, 5});
  // The lock makes the store write to a copy of the block, so the moved record appears at row 7 in
  // the store while the pinned block still has it at row 5.
  store_->ShiftCellsDown({0, 0, 0, 1, 2});
  EXPECT_EQ(Read(0, 7), 5);
  const unsigned char* data = pin->GetBlock()->Memory().Query();
  // The block is one column wide, so row 5 starts at byte 5 * 16 = 80.
  EXPECT_EQ(LoadRecord(data + 5 * 16).Number(), 5);
  pin->GetBlock()->Memory().Notify();
}

TEST_F(CellStoreBandsTest, PushingCellsPastTheLastRowFailsWithoutAChange) {
  store_->WriteCellRecord({0, 0, kMaxIndex - 1}, NumberRecord(1));
  const Bands before = RowBands();
  // The last band reaches at least kMaxIndex - 1, so 5 more rows cannot fit. Both calls have to
  // throw before they touch a band or a record, which the two checks after them confirm.
  EXPECT_THROW(store_->InsertRows(0, 0, 5), base::XOVM);
  EXPECT_THROW(store_->ShiftCellsDown({0, 0, 0, 1, 5}), base::XOVM);
  EXPECT_EQ(RowBands(), before);
  EXPECT_EQ(Read(0, kMaxIndex - 1), 1);
}

// Random edits against a map of cells: every value lands where the edit says.
TEST_F(CellStoreBandsTest, RandomEditsMatchAMapOfCells) {
  // The fixed seed repeats the same edits on every run of a build, so a reported round and step
  // can be reproduced.
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 60; ++round) {
    store_ = base::MakeRef<CMemoryHandlerCellStore>(nullptr, &heap_, &heap_);
    std::map<std::pair<int32_t, int32_t>, double> model;  // (column, row) -> value
    // Every write gets a new value, so a cell that lands in the wrong place cannot pass for
    // another.
    double next = 1;
    for (int step = 0; step < 40; ++step) {
      const int op = pick(0, 6);
      // Rows up to 2600 spread the edits over several bands of 1000 rows.
      const int32_t a = pick(0, 2600);
      const int32_t c = pick(0, 6);
      // Even operations, which delete or close up, may span up to 1200 rows or columns and so more
      // than a whole band. The odd ones, which push cells outward, stay at 3 or fewer.
      const int32_t n = pick(1, op % 2 == 0 ? 1200 : 3);
      std::map<std::pair<int32_t, int32_t>, double> after;
      int32_t lastUsed = 0;
      for (auto& [k, v] : model) lastUsed = std::max(lastUsed, k.second);
      // Taken before the edit, because the insert itself changes where the bands end.
      const bool storeHasBand =
          !store_->GetSheetData(0) ? false : store_->GetSheetData(0)->rowBands.back()->lastRow >= a;
      for (auto& [k, v] : model) {
        auto [col, row] = k;
        switch (op) {
          case 0:  // write
            after[k] = v;
            break;
          case 1:  // insert rows
            after[{col, row >= a && storeHasBand ? row + n : row}] = v;
            break;
          case 2: {  // delete rows
            // Repeats the store's own limit: the delete ends at the last used row, or covers
            // nothing when it starts below that row.
            const int64_t end = a + std::min<int64_t>(n, std::max(lastUsed - a + 1, 0));
            if (row < a)
              after[k] = v;
            else if (row >= end)
              after[{col, static_cast<int32_t>(row - (end - a))}] = v;
            break;
          }
          case 3:  // shift down in columns c..c+1
            after[{col, col >= c && col <= c + 1 && row >= a ? row + n : row}] = v;
            break;
          case 4:  // shift up in columns c..c+1
            if (col < c || col > c + 1 || row < a)
              after[k] = v;
            else if (row >= a + n)
              after[{col, row - n}] = v;
            break;
          case 5:  // shift right in rows a..a+99
            after[{row >= a && row < a + 100 && col >= c ? col + n : col, row}] = v;
            break;
          case 6:  // shift left in rows a..a+99
            if (row < a || row >= a + 100 || col < c)
              after[k] = v;
            else if (col >= c + n)
              after[{col - n, row}] = v;
            break;
        }
      }
      // Set when the shift's first row or column has no band. The call is then left out and the
      // model keeps its old state.
      bool skip = false;
      switch (op) {
        case 0:
          after[{c, a}] = next;
          store_->WriteCellRecord({0, c, a}, NumberRecord(next++));
          break;
        case 1:
          if (store_->GetSheetData(0)) store_->InsertRows(0, a, n);
          break;
        case 2:
          store_->DeleteRows(0, a, n);
          break;
        case 3:
          skip = !store_->GetSheetData(0) || store_->FindRowBand(0, a) < 0 ||
                 store_->FindColumnBand(0, c) < 0;
          if (!skip) store_->ShiftCellsDown({0, c, a, 2, n});
          break;
        case 4:
          store_->ShiftCellsUp({0, c, a, 2, n});
          break;
        case 5:
          skip = !store_->GetSheetData(0) || store_->FindRowBand(0, a) < 0 ||
                 store_->FindColumnBand(0, c) < 0;
          if (!skip) store_->ShiftCellsRight({0, c, a, n, 100});
          break;
        case 6:
          store_->ShiftCellsLeft({0, c, a, n, 100});
          break;
      }
      if (!skip) model.swap(after);
      for (auto& [k, v] : model)
        ASSERT_EQ(Read(k.first, k.second), v) << "round " << round << " step " << step << " op "
                                              << op << " at " << k.first << "," << k.second;
      if (const SheetRecord* s = store_->GetSheetData(0)) {
        // Matching values alone would not show a source cell that was copied but not cleared; the
        // equal count does.
        ASSERT_EQ(CountStored(*s), model.size()) << "round " << round << " step " << step;
        // After every step the bands must start at row 0, follow each other without a gap and hold
        // at most 1000 rows, since the row lookup and the merging rely on that shape.
        int32_t nextRow = 0;
        for (const auto& b : s->rowBands) {
          ASSERT_EQ(b->firstRow, nextRow);
          ASSERT_LE(b->lastRow - b->firstRow + 1, 1000);
          nextRow = b->lastRow + 1;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sheet::storage
