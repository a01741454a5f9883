// The one-cell view, range resolution and the iterators over sparse and dense sheets.
#include "storage/cells/cell_iterators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "storage/cell_data.h"
#include "storage/cells/range_resolution.h"
#include "storage/common/counting_heap.h"
#include "storage/memory_handler.h"
#include "storage/references/cell_reference.h"
#include "storage/sets/set_tables.h"

namespace sheet::storage {
namespace {

class CellIteratorsTest : public ::testing::Test {
 protected:
  CellIteratorsTest() { mh_->Init(&heap_, &heap_); }

  void Fill(int32_t sheet, int32_t column, int32_t row) {
    mh_->SetNumber({sheet, column, row}, 1.0, KindNumber, false);
  }
  RefPtr<ICellData> CellAt(const CellAddress& a) { return base::MakeRef<CCellData>(sets_, a); }

  template <class It>
  static std::vector<CellAddress> Walk(It& it) {
    std::vector<CellAddress> out;
    while (!it.IsDone()) {
      out.push_back(it.GetAddress());
      it.Next();
    }
    return out;
  }
  std::vector<CellAddress> Blocks(ICellBlockIterator& it) {
    std::vector<CellAddress> out;
    for (; !it.IsDone(); it.Next()) out.push_back(it.GetOrigin());
    return out;
  }

  CountingHeap heap_;
  RefPtr<CMemoryHandler> mh_ = base::MakeRef<CMemoryHandler>();
  CRangeSetTable& sets_ = mh_->Sets().RangeSets();
};

// ----------------------------------------------------------------------------- one cell

TEST_F(CellIteratorsTest, TruthAndKindsOfACell) {
  struct Case {
    const char* what;
    std::function<void(ICellData&)> write;
    bool isFalse;
    bool numeric;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"no value", [](ICellData&) {}, true, false},
      {"empty text", [](ICellData& c) { c.SetText(u"", false); }, true, false},
      {"FALSE", [](ICellData& c) { c.SetText(u"FALSE", false); }, true, false},
      {"false", [](ICellData& c) { c.SetText(u"false", false); }, false, false},
      {" FALSE", [](ICellData& c) { c.SetText(u" FALSE", false); }, false, false},
      {"integer 0", [](ICellData& c) { c.SetInteger(0, false); }, true, true},
      {"integer 1", [](ICellData& c) { c.SetInteger(1, false); }, false, true},
      {"number 0", [](ICellData& c) { c.SetNumber(0.0, KindNumber, false); }, true, true},
      {"NaN", [&](ICellData& c) { c.SetNumber(nan, KindNumber, false); }, false, true},
      {"date", [](ICellData& c) { c.SetNumber(45000.0, KindDate4, false); }, false, false},
      {"date 0", [](ICellData& c) { c.SetNumber(0.0, KindDate7, false); }, true, false},
  };
  int32_t row = 0;
  for (const Case& c : cases) {
    RefPtr<ICellData> cell = CellAt({0, 0, row++});
    c.write(*cell);
    EXPECT_EQ(cell->IsFalse(), c.isFalse) << c.what;
    EXPECT_EQ(cell->IsNumeric(), c.numeric) << c.what;
  }
}

TEST_F(CellIteratorsTest, CellDataForwardsToTheStore) {
  const CellAddress b2{0, 1, 1};
  RefPtr<ICellData> cell = CellAt(b2);
  cell->SetText(u"abc", false);
  EXPECT_EQ(mh_->GetText(b2), u"abc");
  EXPECT_TRUE(cell->IsText());
  EXPECT_TRUE(cell->HasValue());
  cell->AddAttribute(CellReference({1, 1, false}, {0, 0, false}, 0, false));
  EXPECT_TRUE(cell->HasAttributes());
  EXPECT_EQ(cell->GetAttributes()->GetCount(), 1);
  cell->RemoveAttribute(CellReference({1, 1, false}, {0, 0, false}, 0, false));
  EXPECT_FALSE(cell->HasAttributes());
  cell->SetFormula(u"=1+1");
  EXPECT_TRUE(cell->HasFormula());
  ASSERT_TRUE(cell->GetFormula());
}

// ----------------------------------------------------------------------------- resolution

TEST_F(CellIteratorsTest, ResolveAgainstTheUsedArea) {
  Fill(0, 9, 9);  // last used row and column 9
  EXPECT_EQ(
      ResolveRanges(mh_->CellStore(), {{0, 0, 2, 1, -1}, {0, 0, 20, -1, -1}, {0, 0, 5, 1, 100}}),
      (RangeList{{0, 0, 2, 1, 8}, {0, 0, 20, -1, 0}, {0, 0, 5, 1, 5}}));
  EXPECT_EQ(ResolveRange(mh_->CellStore(), {0, 5, 0, -1, 1}, true, false),
            (CellRange{0, 5, 0, 10, 1}));
  EXPECT_EQ(ResolveRange(mh_->CellStore(), {0, 5, 0, 2, -1}, false, false),
            (CellRange{0, 5, 0, 2, 1000}));
  EXPECT_EQ(ResolveRange(mh_->CellStore(), {0, 5, 0, 2, -1}, false, true),
            (CellRange{0, 5, 0, 2, 10}));
}

// -------------------------------------------------------------------------- cell walkers

TEST_F(CellIteratorsTest, CellDataIteratorFollowsEachColumnsLastUsedRow) {
  for (int32_t r = 0; r < 5; ++r) Fill(0, 0, r);
  Fill(0, 2, 1);
  CCellDataIterator it(sets_, {0, 0, 0, 3, -1});
  const std::vector<CellAddress> expected{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3},
                                          {0, 0, 4}, {0, 1, 0}, {0, 2, 0}, {0, 2, 1}};
  std::vector<CellAddress> got;
  while (!it.IsDone()) {
    got.push_back(it.GetAddress());
    ASSERT_TRUE(it.GetCellData());
    EXPECT_TRUE(it.Next());  // true also on the step that reaches the end
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(it.Next());
  EXPECT_FALSE(it.GetCellData());
  EXPECT_EQ(it.GetRange(), (CellRange{0, 0, 0, 3, -1}));

  // A column without a used cell still yields the range's first row once.
  CCellDataIterator below(sets_, {0, 1, 3, 1, -1});
  EXPECT_EQ(Walk(below), (std::vector<CellAddress>{{0, 1, 3}}));
  // Open columns run to the last used column.
  CCellDataIterator row(sets_, {0, 0, 1, -1, 1});
  EXPECT_EQ(Walk(row), (std::vector<CellAddress>{{0, 0, 1}, {0, 1, 1}, {0, 2, 1}}));
}

TEST_F(CellIteratorsTest, HugeRangesWalkOnlyTheSheet) {
  Fill(0, 2, 9);  // C10: 3 columns, one band of 1000 rows
  CCellDataIterator cells(sets_, {0, 0, 0, 18278, 2000000000});
  EXPECT_EQ(Walk(cells).size(), 3u * 1000u);
  CAreaSetIterator area(&mh_->Values(), {{0, 0, 0, 18278, 2000000000}, {0, 1, 998, -1, -1}});
  EXPECT_EQ(Walk(area).size(), 3u * 1000u + 2u * 2u);
  // An empty sheet: each range still yields its first cell.
  CCellDataIterator empty(sets_, {4, 7, 7, 100000, 100000});
  EXPECT_EQ(Walk(empty), (std::vector<CellAddress>{{4, 7, 7}}));
}

TEST_F(CellIteratorsTest, AreaSetIteratorWalksRangesColumnByColumn) {
  Fill(0, 6, 6);
  CAreaSetIterator it(&mh_->Values(), {{0, 0, 0, 2, 2}, {1, 2, 3, -1, -1}, {0, 5, 5, 1, 1}});
  std::vector<CellAddress> got;
  bool more = true;
  while (!it.IsDone()) {
    ASSERT_TRUE(more);
    got.push_back(it.GetAddress());
    more = it.Next();
  }
  EXPECT_FALSE(more);  // false on the step that reaches the end
  // Sheet 1 has no cells: its open range resolves to nothing and yields its first cell once.
  EXPECT_EQ(got, (std::vector<CellAddress>{
                     {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 2, 3}, {0, 5, 5}}));
  EXPECT_EQ(it.GetAddress(), (CellAddress{-1, -1, -1}));
  EXPECT_FALSE(it.Next());

  CAreaSetData overlapping(nullptr, 0, {{0, 0, 0, 2, 2}, {0, 1, 1, 2, 2}});
  RefPtr<IAreaSetIterator> once = CreateAreaSetIterator(mh_->Values(), overlapping);
  int cells = 0;
  for (; !once->IsDone(); once->Next()) ++cells;
  EXPECT_EQ(cells, 7);
}

TEST_F(CellIteratorsTest, RangeSetIteratorCountsAndSkipsEmptyPieces) {
  CRangeSetIterator it({{0, 0, 0, 0, 5}, {0, 1, 1, 2, 1}, {0, 4, 4, 3, 0}}, 99);
  EXPECT_EQ(it.GetCount(), 99);
  EXPECT_EQ(Walk(it), (std::vector<CellAddress>{{0, 1, 1}, {0, 2, 1}}));
  // Column by column within a piece, each piece from its own top left.
  CRangeSetIterator blocks({{1, 2, 3, 2, 2}, {1, 0, 0, 1, 2}}, 6);
  EXPECT_EQ(Walk(blocks), (std::vector<CellAddress>{
                              {1, 2, 3}, {1, 2, 4}, {1, 3, 3}, {1, 3, 4}, {1, 0, 0}, {1, 0, 1}}));
  CRangeSetIterator none({}, 0);
  EXPECT_TRUE(none.IsDone());
  EXPECT_FALSE(none.Next());
}

// Moving by column runs lands where as many single steps land, inside a column, onto the next
// column, onto the next piece and past the end.
TEST_F(CellIteratorsTest, RangeSetIteratorAdvancesLikeSingleSteps) {
  const RangeList pieces{{0, 2, 3, 2, 4}, {0, 0, 0, 0, 5}, {1, 0, 7, 1, 3}};
  struct Case {
    int64_t before;  // single steps first
    int64_t cells;   // then one Advance
  };
  for (const Case& c : {Case{0, 1}, Case{0, 3}, Case{0, 4}, Case{1, 3}, Case{2, 2}, Case{4, 4},
                        Case{6, 2}, Case{8, 1}, Case{8, 3}, Case{10, 1}, Case{3, 0}}) {
    CRangeSetIterator runs(pieces, 11);
    CRangeSetIterator steps(pieces, 11);
    for (int64_t i = 0; i < c.before; ++i) {
      runs.Next();
      steps.Next();
    }
    const int64_t left = runs.RowsLeftInColumn();
    EXPECT_GE(left, c.cells) << c.before;
    bool stepped = !steps.IsDone();
    for (int64_t i = 0; i < c.cells; ++i) stepped = steps.Next();
    EXPECT_EQ(runs.Advance(c.cells), stepped) << c.before << " + " << c.cells;
    EXPECT_EQ(Walk(runs), Walk(steps)) << c.before << " + " << c.cells;
  }
  CRangeSetIterator done({}, 0);
  EXPECT_EQ(done.RowsLeftInColumn(), 0);
  EXPECT_FALSE(done.Advance(1));
}

// Moves past the end of a column land where as many single steps land: on a later column of
// the piece, on the next piece's first cell, or past the end.
TEST_F(CellIteratorsTest, RangeSetIteratorAdvancesAcrossColumnsLikeSingleSteps) {
  const RangeList pieces{{0, 2, 3, 3, 4}, {0, 0, 0, 1, 2}};  // 12 cells, then 2
  struct Case {
    int64_t before;
    int64_t cells;
  };
  for (const Case& c : {Case{0, 5}, Case{0, 9}, Case{1, 7}, Case{3, 9}, Case{2, 10}, Case{12, 2}}) {
    CRangeSetIterator runs(pieces, 14);
    CRangeSetIterator steps(pieces, 14);
    for (int64_t i = 0; i < c.before; ++i) {
      runs.Next();
      steps.Next();
    }
    bool stepped = !steps.IsDone();
    for (int64_t i = 0; i < c.cells; ++i) stepped = steps.Next();
    EXPECT_EQ(runs.Advance(c.cells), stepped) << c.before << " + " << c.cells;
    EXPECT_EQ(Walk(runs), Walk(steps)) << c.before << " + " << c.cells;
  }
}

// The reference walk yields the cells past the sheet's bands too, and counts those ahead as the
// bands stand when asked: a write that widens the bands makes them ordinary cells.
TEST_F(CellIteratorsTest, ReferenceWalkCountsTheCellsPastTheSheetsBands) {
  Fill(0, 0, 0);  // A1: one column, one band of 1000 rows
  auto absolute = [](int32_t sheet, int32_t c0, int32_t c1, int32_t r0, int32_t r1) {
    return CellReference({c0, c1, true}, {r0, r1, true}, sheet, true);
  };
  RefPtr<CRangeSetIterator> past =
      CreateReferenceWalk(&mh_->Values(), {absolute(0, 2, 3, 0, 2)}, {});
  EXPECT_EQ(past->GetCount(), 6);
  ASSERT_FALSE(past->IsDone());
  EXPECT_EQ(past->GetAddress(), (CellAddress{0, 2, 0}));
  EXPECT_EQ(past->BlankCellsAhead(), 6);
  past->Advance(2);
  EXPECT_EQ(past->BlankCellsAhead(), 4);
  Fill(0, 3, 1);  // D2: columns A to D now
  EXPECT_EQ(past->BlankCellsAhead(), 0);
  EXPECT_EQ(Walk(*past), (std::vector<CellAddress>{{0, 2, 2}, {0, 3, 0}, {0, 3, 1}, {0, 3, 2}}));

  // Down a column across the end of the band: the cells below it are one run.
  RefPtr<CRangeSetIterator> down =
      CreateReferenceWalk(&mh_->Values(), {absolute(0, 0, 1, 998, 1001)}, {});
  std::vector<int64_t> ahead;
  for (; !down->IsDone(); down->Next()) ahead.push_back(down->BlankCellsAhead());
  EXPECT_EQ(ahead, (std::vector<int64_t>{0, 0, 2, 1, 0, 0, 2, 1}));

  // Addresses that are no cells are left out of the walk, not counted as blank.
  RefPtr<CRangeSetIterator> nowhere =
      CreateReferenceWalk(&mh_->Values(), {absolute(9, 0, 1, 0, 1)}, {});
  EXPECT_TRUE(nowhere->IsDone());
  EXPECT_EQ(nowhere->GetCount(), 4);
  // Without a memory handler nothing is known to be blank.
  RefPtr<CRangeSetIterator> bare = CreateReferenceWalk(nullptr, {absolute(0, 5, 5, 0, 1)}, {});
  EXPECT_EQ(bare->BlankCellsAhead(), 0);
  EXPECT_EQ(Walk(*bare).size(), 2u);
}

// --------------------------------------------------------------------------- block walkers

TEST_F(CellIteratorsTest, CellBlocksOfDenseAndSparseSheets) {
  for (int32_t c = 0; c < 3; ++c)
    for (int32_t r = 0; r < 2500; r += 7) Fill(0, c, r);
  RefPtr<ICellBlockIterator> none = base::MakeRef<CCellBlockIterator>(mh_->Values(), RangeList{});
  EXPECT_TRUE(none->IsDone());
  EXPECT_FALSE(none->Next());

  CCellBlockIterator dense(mh_->Values(), {{0, 0, 0, -1, -1}});
  EXPECT_EQ(Blocks(dense), (std::vector<CellAddress>{{0, 0, 0},
                                                     {0, 1, 0},
                                                     {0, 2, 0},
                                                     {0, 0, 1000},
                                                     {0, 1, 1000},
                                                     {0, 2, 1000},
                                                     {0, 0, 2000},
                                                     {0, 1, 2000},
                                                     {0, 2, 2000}}));

  // Sparse ranges on sheets 0 and 2: only the blocks they meet, nothing of sheet 1.
  Fill(1, 0, 0);
  CCellBlockIterator sparse(mh_->Values(), {{0, 1, 1500, 1, 1}, {2, 0, 0, 1, 1}});
  EXPECT_EQ(sparse.GetSize(), (ICellBlockIterator::Size{1, 1000}));
  EXPECT_EQ(Blocks(sparse), (std::vector<CellAddress>{{0, 1, 1000}, {2, 0, 0}}));

  // A huge range costs no more than the sheet.
  CCellBlockIterator huge(mh_->Values(), {{0, 0, 0, 2000000000, 2000000000}});
  EXPECT_EQ(Blocks(huge).size(), 9u);
}

TEST_F(CellIteratorsTest, RowBandsThatMeetTheRanges) {
  Fill(0, 0, 4500);
  CRowPropBlockIterator it(mh_->Values(),
                           {{0, 3, 500, 1, 1600}, {0, 0, 3999, 1, 1}, {1, 0, 0, 1, 1}});
  std::vector<CellAddress> origins;
  for (; !it.IsDone(); it.Next()) {
    origins.push_back(it.GetOrigin());
    EXPECT_EQ(it.GetSize(), (ICellBlockIterator::Size{1, 1000}));
  }
  EXPECT_EQ(origins, (std::vector<CellAddress>{
                         {0, 0, 0}, {0, 0, 1000}, {0, 0, 2000}, {0, 0, 3000}, {1, 0, 0}}));
  EXPECT_FALSE(it.Next());
}

// --------------------------------------------------------------------------- table walkers

TEST_F(CellIteratorsTest, FormulaIteratorSkipsReleasedEntries) {
  mh_->SetFormula({0, 0, 0}, u"=1");
  mh_->SetFormula({0, 0, 1}, u"=2");
  mh_->SetFormula({0, 0, 2}, u"=3");
  mh_->ClearValue({0, 0, 1}, true, nullptr);
  CFormulaIterator it(mh_->Formulas());
  std::vector<std::u16string> texts;
  while (!it.IsDone()) {
    texts.push_back(it.GetFormula()->GetText());
    EXPECT_TRUE(it.Next());
  }
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"=1", u"=3"}));
  EXPECT_FALSE(it.GetFormula());
  EXPECT_FALSE(it.Next());
}

}  // namespace
}  // namespace sheet::storage
