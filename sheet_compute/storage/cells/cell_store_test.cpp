/*
 * Exercises the cell store through its public calls against a counting heap, so that tests can
 * check block allocation and release as well as values. Most tests write records, which creates
 * sheets, bands and blocks on demand, and then read back cells, band layout or sheet names. Pinned
 * blocks get special care: a lock must keep its bytes while later writes go to a copy. The larger
 * tests compare the store with a simple model, either a map of cells or a plain scan of the sheet
 * list, over random steps with fixed seeds.
 */
#include "storage/cells/cell_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "base/xovm.h"
#include "sheet/test_records.h"
#include "storage/common/counting_heap.h"

namespace sheet::storage {
namespace {

using testing::NumberRecord;

// The heap is declared before the store and so is destroyed after it, which lets the store's
// blocks be released into a live heap.
class CellStoreTest : public ::testing::Test {
 protected:
  CountingHeap heap_;
  RefPtr<CMemoryHandlerCellStore> store_ =
      base::MakeRef<CMemoryHandlerCellStore>(nullptr, &heap_, &heap_);

  // Drops the result of ReadCellRecord, so a missing block and an empty record look alike; tests
  // that need the difference call the store directly.
  CellRecord Read(CellAddress a) {
    CellRecord r;
    store_->ReadCellRecord(a, r);
    return r;
  }
};

TEST_F(CellStoreTest, FirstWriteCreatesSheetBandsAndOneZeroBlock) {
  store_->WriteCellRecord({0, 0, 0}, CellRecord{});
  ASSERT_EQ(store_->GetSheetCount(), 1);
  const SheetRecord* s = store_->GetSheetData(0);
  ASSERT_EQ(s->rowBands.size(), 1u);
  EXPECT_EQ(s->rowBands[0]->firstRow, 0);
  EXPECT_EQ(s->rowBands[0]->lastRow, 999);
  ASSERT_EQ(s->columnBands.size(), 1u);
  EXPECT_EQ(s->columnBands[0].firstColumn, 0);
  EXPECT_EQ(s->columnBands[0].lastColumn, 0);
  ASSERT_EQ(s->rowBands[0]->cellBlocks.size(), 1u);
  const BlockMemory& m = s->rowBands[0]->cellBlocks[0]->Memory();
  // 1000 rows of one column at 16 bytes per record.
  ASSERT_EQ(m.Size(), 16000u);
  const unsigned char* bytes = m.Query();
  EXPECT_TRUE(std::all_of(bytes, bytes + 16000, [](unsigned char b) { return b == 0; }));
  // Closes the Query above; each direct look at a block's bytes in these tests is paired this way.
  m.Notify();
  EXPECT_EQ(heap_.LiveBlocks(), 1u);
  EXPECT_EQ(store_->GetBlockSize({0, 0, 0}), 16000);
}

TEST_F(CellStoreTest, FarWritesCreateBandsButBlocksOnlyWhereWritten) {
  // Row 2500 needs row bands 0 to 2 and column 3 needs four column bands of width 1, but a single
  // block holds the cell.
  store_->WriteCellRecord({0, 3, 2500}, NumberRecord(1));
  const SheetRecord* s = store_->GetSheetData(0);
  ASSERT_EQ(s->rowBands.size(), 3u);
  EXPECT_EQ(s->rowBands[1]->firstRow, 1000);
  EXPECT_EQ(s->rowBands[2]->lastRow, 2999);
  EXPECT_EQ(s->columnBands.size(), 4u);
  // A band that was not written has no slots at all, while the written one has slots up to column
  // 3, with nulls before it.
  EXPECT_TRUE(s->rowBands[0]->cellBlocks.empty());
  ASSERT_EQ(s->rowBands[2]->cellBlocks.size(), 4u);
  for (int c = 0; c < 3; ++c) EXPECT_FALSE(s->rowBands[2]->cellBlocks[c]);
  EXPECT_TRUE(s->rowBands[2]->cellBlocks[3]);
  EXPECT_EQ(heap_.LiveBlocks(), 1u);
  EXPECT_EQ(store_->GetSheetSize(0).columns, 4);
  EXPECT_EQ(store_->GetSheetSize(0).rows, 3000);

  // Reading a cell whose slot is null reports no block and allocates nothing.
  CellRecord r;
  EXPECT_FALSE(store_->ReadCellRecord({0, 1, 2500}, r));
  // The other way to miss: band 0 has an empty slot list, so there is not even a null slot to look
  // at.
  EXPECT_FALSE(store_->ReadCellRecord({0, 3, 10}, r));
  // Allocations counts blocks ever taken, so this also rules out a block that was allocated and
  // freed again during the reads.
  EXPECT_EQ(heap_.Allocations(), 1u);
  EXPECT_EQ(store_->FindColumnBand(0, 4), -1);
  EXPECT_EQ(store_->FindColumnBand(0, 3), 3);
  EXPECT_EQ(Read({0, 3, 2500}).Number(), 1.0);
}

TEST_F(CellStoreTest, SheetSizeAfterOneFarWrite) {
  store_->WriteCellRecord({0, 0, 2500}, NumberRecord(2));
  EXPECT_EQ(store_->GetSheetSize(0).columns, 1);
  // The size reaches to the end of the band holding row 2500, not to the row itself.
  EXPECT_EQ(store_->GetSheetSize(0).rows, 3000);
  EXPECT_EQ(store_->GetSheetSize(5).rows, 0);
}

TEST_F(CellStoreTest, PinnedBlockIsCopiedOnWriteAndFreedAfterItsLastReader) {
  store_->WriteCellRecord({0, 0, 5}, NumberRecord(1));
  // Row 7 pins the same block that holds rows 5 and 6, since one block covers rows 0-999.
  RefPtr<CReadOnlyLock<CCellBlock>> pin = store_->CreateCellBlockLock({0, 0, 7});
  CCellBlock* pinned = pin->GetBlock();
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(pinned->GetReadCount(), 1);

  // The first write replaces the pinned block by a copy; the second finds that copy unpinned and
  // changes it in place. That is why two blocks are live below, not three.
  store_->WriteCellRecord({0, 0, 6}, NumberRecord(2));
  store_->WriteCellRecord({0, 0, 5}, NumberRecord(3));
  // The pinned block keeps its bytes; the store holds a new block with both values.
  const unsigned char* old = pinned->Memory().Query();
  EXPECT_EQ(LoadRecord(old + 5 * 16).Number(), 1.0);
  EXPECT_TRUE(LoadRecord(old + 6 * 16).IsEmpty());
  pinned->Memory().Notify();
  EXPECT_EQ(Read({0, 0, 5}).Number(), 3.0);
  EXPECT_EQ(Read({0, 0, 6}).Number(), 2.0);
  EXPECT_NE(store_->GetSheetData(0)->rowBands[0]->cellBlocks[0].get(), pinned);
  EXPECT_EQ(heap_.LiveBlocks(), 2u);

  // The store has already let go of the old block, so the lock was its last holder and dropping it
  // frees the memory.
  pin.reset();
  EXPECT_EQ(heap_.LiveBlocks(), 1u);

  // A lock on a cell without a block pins nothing.
  RefPtr<CReadOnlyLock<CCellBlock>> none = store_->CreateCellBlockLock({0, 9, 9});
  EXPECT_EQ(none->GetBlock(), nullptr);
}

TEST_F(CellStoreTest, RandomWritesMatchMapModelWithPinnedSnapshots) {
  using Key = std::tuple<int, int, int>;
  // Holds the expected value of each non-empty cell; a cleared cell is erased, not stored as zero.
  std::map<Key, double> model;
  // A lock together with the bytes seen when it was taken, to be compared at the end.
  struct Snapshot {
    RefPtr<CReadOnlyLock<CCellBlock>> pin;
    std::vector<unsigned char> bytes;
  };
  std::vector<Snapshot> snapshots;
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(5);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int step = 0; step < 20000; ++step) {
    // Three sheets, six columns and rows up to 3200, so the writes spread over four row bands and
    // hit the same blocks often.
    const CellAddress a{pick(0, 2), pick(0, 5), pick(0, 3200)};
    const Key key{a.sheet, a.column, a.row};
    switch (pick(0, 9)) {
      case 0: {  // clear
        // Clearing is limited to cells the model knows, so it does not create blocks of its own.
        if (model.erase(key) != 0) store_->WriteCellRecord(a, CellRecord{});
        break;
      }
      case 1: {  // pin the block and remember its bytes
        auto pin = store_->CreateCellBlockLock(a);
        if (CCellBlock* b = pin->GetBlock()) {
          const unsigned char* p = b->Memory().Query();
          // The copied lock in the snapshot keeps the block pinned after `pin` goes out of scope.
          snapshots.push_back({pin, std::vector<unsigned char>(p, p + b->Memory().Size())});
          b->Memory().Notify();
        }
        break;
      }
      case 2:
        // Releasing locks at random moments mixes writes to pinned blocks with writes to blocks
        // whose readers have gone.
        if (!snapshots.empty()) snapshots.erase(snapshots.begin() + pick(0, snapshots.size() - 1));
        break;
      default: {
        // The value differs for each step, so a read that returns an older write is noticed.
        const double v = step + 0.5;
        store_->WriteCellRecord(a, NumberRecord(v));
        model[key] = v;
      }
    }
  }
  // Sampling every seventh row looks for values where none should be; the cells that were written
  // are all checked in the loop after it.
  for (int s = 0; s <= 2; ++s)
    for (int c = 0; c <= 5; ++c)
      for (int r = 0; r <= 3200; r += 7) {
        CellRecord rec;
        const bool found = store_->ReadCellRecord({s, c, r}, rec);
        const auto it = model.find({s, c, r});
        if (it == model.end()) {
          // An unwritten cell may lie in a block created for a neighbour, in which case it is
          // found but empty.
          ASSERT_TRUE(!found || rec.IsEmpty());
        } else {
          ASSERT_TRUE(found);
          ASSERT_EQ(rec.Number(), it->second);
        }
      }
  for (const auto& [key, value] : model)
    ASSERT_EQ(Read({std::get<0>(key), std::get<1>(key), std::get<2>(key)}).Number(), value);
  for (const Snapshot& snap : snapshots) {
    const BlockMemory& m = snap.pin->GetBlock()->Memory();
    // However many writes came after the lock, its bytes must be those copied at that time.
    ASSERT_EQ(std::memcmp(m.Query(), snap.bytes.data(), snap.bytes.size()), 0);
    m.Notify();
  }
}

TEST_F(CellStoreTest, ThreadsKeepTheirOwnLookupCache) {
  // Row r goes to column r % 4, which leaves each column with values in all three row bands.
  for (int r = 0; r < 3000; ++r) store_->WriteCellRecord({0, r % 4, r}, NumberRecord(r));
  std::vector<std::jthread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      // Thread t visits rows t, t + 4 and so on, so it stays in column t and crosses the row bands
      // on each pass, while the other threads look up other columns.
      for (int pass = 0; pass < 20; ++pass)
        for (int r = t; r < 3000; r += 4) {
          CellRecord rec;
          if (!store_->ReadCellRecord({0, r % 4, r}, rec) || rec.Number() != r) ++wrong;
        }
    });
  // Destroying a jthread joins it, so the counter is final when it is read below.
  readers.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CellStoreTest, SheetNamesAndList) {
  store_->SetSheetName(0, u"Alpha");
  store_->SetSheetName(1, u"Alphabet");
  // The list has two sheets, so it is padded to five entries before the two new ones are added:
  // seven in all.
  store_->InsertSheets(5, 2);
  ASSERT_EQ(store_->GetSheetCount(), 7);
  for (int i = 2; i < 7; ++i) EXPECT_EQ(store_->GetSheetData(i), nullptr);
  EXPECT_EQ(store_->GetSheetIndex(u"aLPHA"), 0);
  // A prefix of a stored name is no match.
  EXPECT_EQ(store_->GetSheetIndex(u"Alph"), -1);
  EXPECT_EQ(store_->GetSheetIndex(u""), -1);  // null entries never match
  EXPECT_EQ(store_->GetSheetName(3), u"");
}

// Lookups by name follow every rename, insert, delete and move, and the lowest index wins when
// names repeat (a plain scan of the list is the expectation).
TEST_F(CellStoreTest, SheetIndexFollowsEveryChangeOfTheList) {
  // Variants in case collide on purpose, so that one name often belongs to several sheets.
  const std::u16string names[] = {u"Sales", u"SALES", u"q1", u"Q1", u"Ab", u"x"};
  const auto expected = [&](std::u16string_view name) {
    // Folding a to z is enough for the names used here.
    const auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? c - 32 : c; };
    for (int32_t i = 0; i < store_->GetSheetCount(); ++i) {
      if (store_->GetSheetData(i) == nullptr) continue;
      const std::u16string stored = store_->GetSheetName(i);
      if (stored.size() == name.size() &&
          std::equal(stored.begin(), stored.end(), name.begin(),
                     [&](char16_t a, char16_t b) { return upper(a) == upper(b); }))
        return i;
    }
    return -1;
  };
  std::mt19937 random(7);
  for (int step = 0; step < 400; ++step) {
    const int32_t count = store_->GetSheetCount();
    // Reaches up to count + 1, so positions at and past the end of the list are tried too.
    const int32_t at = static_cast<int32_t>(random() % (count + 2));
    switch (random() % 5) {
      case 0:
      case 1:
        store_->SetSheetName(at, names[random() % std::size(names)]);
        break;
      case 2:
        store_->InsertSheets(at, 1 + static_cast<int32_t>(random() % 2));
        break;
      case 3:
        store_->DeleteSheets(at, 1);
        break;
      case 4:
        // MoveSheets throws for a first position beyond the count, so those steps are skipped. A
        // run of 2 may still stick out past the end and is then cut.
        if (at <= count) store_->MoveSheets(at, 2, static_cast<int32_t>(random() % (count + 1)));
        break;
    }
    for (const std::u16string& name : names)
      ASSERT_EQ(store_->GetSheetIndex(name), expected(name)) << "step " << step;
    ASSERT_EQ(store_->GetSheetIndex(u"sales"), expected(u"sales"));
  }
  // The copy must answer lookups by itself, without any change having rebuilt its index first.
  RefPtr<CMemoryHandlerCellStore> copy = store_->CopySheets();
  for (const std::u16string& name : names)
    EXPECT_EQ(copy->GetSheetIndex(name), store_->GetSheetIndex(name));
}

TEST_F(CellStoreTest, MoveSheets) {
  for (int i = 0; i < 3; ++i) store_->SetSheetName(i, std::u16string(1, u'A' + i));
  // Caught by hand because the message is checked as well as the type.
  try {
    store_->MoveSheets(5, 1, 0);
    FAIL() << "no throw";
  } catch (const base::XOVM& e) {
    EXPECT_STREQ(e.what(), "Invalid sheet requested");
  }
  // Target 5 is pulled back to the last position, so A, B, C becomes B, C, A.
  store_->MoveSheets(0, 1, 5);
  EXPECT_EQ(store_->GetSheetName(0), u"B");
  EXPECT_EQ(store_->GetSheetName(2), u"A");
  // Takes A back to the front and so restores the first order.
  store_->MoveSheets(2, 1, 0);
  EXPECT_EQ(store_->GetSheetName(0), u"A");
  // The count is clipped to the two sheets after the first.
  store_->DeleteSheets(1, 100);
  EXPECT_EQ(store_->GetSheetCount(), 1);
}

TEST_F(CellStoreTest, LastUsedRowAndColumn) {
  CellRecord formula;  // a formula never calculated: needs calculation, no value
  formula.SetFlags(kFlagNeedsCalculation);
  formula.SetFormulaId(1);
  store_->WriteCellRecord({0, 2, 40}, formula);
  // The formula in row 40 has no value flag, so the sheet counts as unused and both queries give
  // 0.
  EXPECT_EQ(store_->GetLastUsedRow(0, 0, -1), 0);
  EXPECT_EQ(store_->GetLastUsedColumn(0, 0, -1), 0);
  store_->WriteCellRecord({0, 1, 1500}, NumberRecord(1));
  store_->WriteCellRecord({0, 3, 7}, NumberRecord(1));
  EXPECT_EQ(store_->GetLastUsedRow(0, 0, -1), 1500);
  // From column 2 on there are the formula in row 40, which does not count, and the number in row
  // 7.
  EXPECT_EQ(store_->GetLastUsedRow(0, 2, -1), 7);
  EXPECT_EQ(store_->GetLastUsedColumn(0, 0, -1), 3);
  // Starting at row 100 leaves out column 3, whose value is in row 7, so column 1 with row 1500 is
  // the last.
  EXPECT_EQ(store_->GetLastUsedColumn(0, 100, -1), 1);
  EXPECT_EQ(store_->GetLastUsedRow(7, 0, -1), 0);
}

TEST_F(CellStoreTest, BandArithmetic) {
  EXPECT_EQ(store_->RowBandStart(0, 3), 3000);  // no sheet: default sizes
  EXPECT_EQ(store_->RowBandIndex(0, 2500), 2);
  EXPECT_EQ(store_->RowBandStart(0, -1), -1);
  store_->WriteCellRecord({0, 2, 1200}, NumberRecord(1));  // bands 0-999, 1000-1999; columns 0..2
  EXPECT_EQ(store_->RowBandStart(0, 1), 1000);
  // Two bands exist; index 4 is computed as 2000 + 2 * 1000.
  EXPECT_EQ(store_->RowBandStart(0, 4), 4000);
  EXPECT_EQ(store_->RowBandHeight(0, 1), 1000);
  EXPECT_EQ(store_->RowBandIndex(0, 1999), 1);
  EXPECT_EQ(store_->RowBandIndex(0, 5500), 5);
  EXPECT_EQ(store_->ColumnBandIndex(0, 10), 3 + (10 - 2 - 1) / 1);
  EXPECT_EQ(store_->ColumnBandStart(0, 7), 7);
  EXPECT_EQ(store_->ColumnBandWidth(0, 0), 1);
  // Index 9 has no band: the first row falls back to 0, while the last row is clamped to that of
  // the final band.
  EXPECT_EQ(store_->RowBandFirstRow(0, 9), 0);
  EXPECT_EQ(store_->RowBandLastRow(0, 9), 1999);
  int first = 0, last = 0;
  // Rows 900 to 1099 straddle the border between the two bands.
  store_->GetRowBandSpan({0, 0, 900, 1, 200}, first, last);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 1);
  // Row 2500 lies past the last band, so there is no span.
  store_->GetRowBandSpan({0, 0, 2500, 1, 1}, first, last);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(last, -1);
  EXPECT_EQ(store_->GetBandSizes(), std::make_pair(1, 1000));
}

TEST_F(CellStoreTest, RowProperties) {
  store_->AddRowPropertySize(0, 0, 8);
  store_->AddRowPropertySize(0, 0, 4);  // already declared: ignored
  EXPECT_EQ(store_->GetRowPropertySize(0, 0), 8);
  // An undeclared kind on an existing sheet gives -1, whereas a missing sheet gives 0 on the next
  // line.
  EXPECT_EQ(store_->GetRowPropertySize(0, 1), -1);
  EXPECT_EQ(store_->GetRowPropertySize(3, 0), 0);
  EXPECT_FALSE(store_->GetRowPropertyBlock({0, 0, 5}));
  RefPtr<CRowPropertyBlock> block = store_->GetRowPropertyBlockForWrite({0, 0, 5});
  ASSERT_TRUE(block);
  // 1000 rows at the declared 8 bytes each; the later request for 4 had no effect.
  EXPECT_EQ(block->Memory().Size(), 8000u);
  unsigned char* rec = store_->GetRowPropertyRecord({0, 0, 5}, block->Memory().Query());
  // Row 5 of the band at 8 bytes per row is offset 40.
  EXPECT_EQ(rec, block->Memory().Query() + 40);
  EXPECT_FALSE(store_->GetRowPropertyBlockForWrite({0, 1, 5}));  // undeclared kind
}

// A column read in one call gives what reading each cell gives: across row bands of different
// heights, over slots without blocks, columns without bands and rows past the last band.
TEST_F(CellStoreTest, ColumnRecordsReadLikeSingleCells) {
  // Column 2 is left out so that it has a band but no block, and column 7 has no band at all.
  for (int32_t column : {0, 1, 3}) {
    for (int32_t row = column; row < 2600; row += 7)
      store_->WriteCellRecord({0, column, row}, NumberRecord(row * 10.0 + column));
  }
  store_->WriteCellRecord({1, 0, 4}, NumberRecord(5));
  // Splits the first band so that runs cross bands of different heights: the 1000 rows from row
  // 295 on touch three of them.
  store_->Restore().StartRowBandAt(0, 300);  // bands 0-299, 300-999, 1000-1999, 2000-2999
  struct Case {
    CellAddress start;
    int32_t count;
  };
  const std::vector<Case> cases{
      {{0, 0, 0}, 20}, {{0, 0, 290}, 20}, {{0, 1, 295}, 1000}, {{0, 3, 998}, 1500},
      {{0, 2, 0}, 40}, {{0, 7, 10}, 30},  {{0, 0, 2990}, 40},  {{0, 3, 5000}, 3},
      {{1, 0, 0}, 10}, {{0, 1, 1999}, 2}, {{0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    // The extra last record detects writing past the count. The -1 in the others shows up if a gap
    // without a block is skipped instead of being filled with what a single read gives.
    std::vector<CellRecord> run(static_cast<size_t>(c.count) + 1, NumberRecord(-1));
    ASSERT_TRUE(store_->Blocks().ReadColumnRecords(c.start, c.count, run.data()));
    for (int32_t i = 0; i < c.count; ++i) {
      const CellRecord single = Read({c.start.sheet, c.start.column, c.start.row + i});
      EXPECT_EQ(run[i].payload, single.payload) << c.start.column << "," << c.start.row + i;
      EXPECT_EQ(run[i].control, single.control) << c.start.column << "," << c.start.row + i;
    }
    EXPECT_EQ(run[c.count].Number(), -1);  // nothing written past the count
  }
  CellRecord one;
  // A missing sheet or a negative address is refused, while missing bands on an existing sheet, as
  // in the cases above, still succeed.
  EXPECT_FALSE(store_->Blocks().ReadColumnRecords({5, 0, 0}, 1, &one));
  EXPECT_FALSE(store_->Blocks().ReadColumnRecords({0, -1, 0}, 1, &one));
  EXPECT_FALSE(store_->Blocks().ReadColumnRecords({0, 0, -1}, 1, &one));
}

TEST_F(CellStoreTest, NegativeAddressesReachNothing) {
  EXPECT_FALSE(store_->GetBlockForWrite({0, -1, 0}));
  EXPECT_FALSE(store_->GetBlockForWrite({0, 0, -5}));
  EXPECT_FALSE(store_->GetBlockForWrite({-1, 0, 0}));
  // The refusal comes before any block is allocated.
  EXPECT_EQ(heap_.Allocations(), 0u);
}

}  // namespace
}  // namespace sheet::storage
