// Set algebra of references and range lists against a brute-force model of cell sets on a small
// grid: fixed cases from the behaviour we rely on, then random cases with a fixed seed.
#include "storage/references/reference_algebra.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>

#include "storage/references/range_adjustment.h"

namespace sheet::storage {
namespace {

constexpr int32_t kAlgebraGrid = 12;  // model cells: sheets 0..1, columns and rows 0..kAlgebraGrid-1

using Cell = std::tuple<int32_t, int32_t, int32_t>;
using CellBag = std::multiset<Cell>;

CellBag CellsIn(const RangeList& ranges) {
  CellBag cells;
  for (const CellRange& r : ranges)
    for (int32_t c = 0; c < kAlgebraGrid; ++c)
      for (int32_t w = 0; w < kAlgebraGrid; ++w)
        if (r.columnCount != 0 && r.rowCount != 0 && r.Contains({r.sheet, c, w}))
          cells.insert({r.sheet, c, w});
  return cells;
}

std::set<Cell> Distinct(const CellBag& cells) { return {cells.begin(), cells.end()}; }

CellBag CellsIn(const ReferenceList& refs, const CellAddress& base) {
  RangeList ranges;
  for (const CellReference& r : refs) ranges.push_back(ReferenceRange(r, base));
  return CellsIn(ranges);
}

CellReference Ref(int32_t c0, int32_t c1, int32_t r0, int32_t r1, bool absolute = true,
                  int32_t sheet = 0) {
  return CellReference({c0, c1, absolute}, {r0, r1, absolute}, sheet, absolute);
}

class Random {
 public:
  int32_t Between(int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(engine_);
  }
  CellRange Range() {
    const int32_t c = Between(0, kAlgebraGrid - 2), r = Between(0, kAlgebraGrid - 2);
    const int32_t cc = Between(0, 5) == 0 ? -1 : Between(1, kAlgebraGrid - c);
    const int32_t rc = Between(0, 5) == 0 ? -1 : Between(1, kAlgebraGrid - r);
    return {Between(0, 1), c, r, cc, rc};
  }
  // References whose flags repeat often enough for cuts to happen.
  CellReference Reference() {
    const bool absolute = Between(0, 3) != 0;
    const int32_t shift = absolute ? 0 : -3;
    const int32_t c = Between(0, 6), r = Between(0, 6);
    return Ref(c + shift, c + shift + Between(0, 4), r + shift, r + shift + Between(0, 4), absolute,
               absolute ? Between(0, 1) : 0);
  }

 private:
  std::mt19937 engine_{20261214};
};

TEST(ReferenceAlgebraTest, FixedCases) {
  // Merging a row below a block of the same columns grows the block.
  ReferenceList list{Ref(0, 1, 0, 1)};
  ReferenceListMergeAdd(Ref(0, 1, 2, 2), list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], Ref(0, 1, 0, 2));

  // A covered reference leaves nothing; cuts only meet elements of the same kind.
  EXPECT_TRUE(ReferenceCoveredBy(Ref(1, 1, 1, 1), {Ref(0, 2, 0, 2)}));
  EXPECT_FALSE(ReferenceCoveredBy(Ref(1, 1, 1, 1, false), {Ref(0, 2, 0, 2)}));
  EXPECT_TRUE(ReferenceCoveredBy(Ref(0, 1, 0, 1), {Ref(0, 0, 0, 1), Ref(1, 1, 0, 1)}));
  EXPECT_FALSE(ReferenceCoveredBy(Ref(0, 1, 0, 1), {Ref(0, 0, 0, 1)}));

  // A span written backwards names no cell and never becomes an open extent.
  const CellRange backwards = ReferenceRange(Ref(5, 3, 0, 0), {0, 0, 0});
  EXPECT_EQ(backwards.columnCount, 0);
  EXPECT_FALSE(backwards.Intersects({0, 0, 0, -1, -1}));
}

TEST(ReferenceAlgebraTest, ReferenceCutsMatchTheModel) {
  Random rnd;
  const CellAddress bases[] = {{0, 3, 3}, {0, 5, 4}, {1, 4, 6}};
  for (int round = 0; round < 400; ++round) {
    const CellReference cut = rnd.Reference();
    ReferenceList list;
    for (int i = rnd.Between(0, 4); i > 0; --i) list.push_back(rnd.Reference());
    // Subtract: only elements of the cut's kind lose the cut's cells.
    ReferenceList cutList = list;
    ReferenceSubtract(cut, cutList);
    for (const CellAddress& base : bases) {
      std::set<Cell> expected;
      const std::set<Cell> cutCells = Distinct(CellsIn({cut}, base));
      for (const CellReference& e : list) {
        const bool sameKind = e.columns.absolute == cut.columns.absolute &&
                              e.rows.absolute == cut.rows.absolute && e.sheet == cut.sheet &&
                              e.sheetAbsolute == cut.sheetAbsolute;
        for (const Cell& c : CellsIn({e}, base))
          if (!sameKind || !cutCells.contains(c)) expected.insert(c);
      }
      ASSERT_EQ(Distinct(CellsIn(cutList, base)), expected) << "round " << round;
    }
    // Minus and coverage, against one kind of list so that every element cuts.
    ReferenceList sameKind;
    for (const CellReference& e : list) {
      CellReference x = e;
      x.columns.absolute = x.rows.absolute = x.sheetAbsolute = cut.sheetAbsolute;
      x.sheet = cut.sheet;
      if (x.columns.absolute != cut.columns.absolute || x.rows.absolute != cut.rows.absolute)
        continue;
      sameKind.push_back(x);
    }
    const ReferenceList rest = ReferenceListMinus(cut, sameKind);
    for (const CellAddress& base : bases) {
      std::set<Cell> expected = Distinct(CellsIn({cut}, base));
      for (const Cell& c : CellsIn(sameKind, base)) expected.erase(c);
      const CellBag got = CellsIn(rest, base);
      ASSERT_EQ(Distinct(got), expected) << "round " << round;
      ASSERT_EQ(got.size(), expected.size()) << "pieces overlap, round " << round;
      ASSERT_EQ(ReferenceCoveredBy(cut, sameKind), expected.empty());
    }
    // MergeAdd never loses or invents a cell.
    ReferenceList merged = list;
    ReferenceListMergeAdd(cut, merged);
    for (const CellAddress& base : bases) {
      std::set<Cell> expected = Distinct(CellsIn(list, base));
      for (const Cell& c : CellsIn({cut}, base)) expected.insert(c);
      ASSERT_EQ(Distinct(CellsIn(merged, base)), expected) << "round " << round;
    }
  }
}

TEST(ReferenceAlgebraTest, DisjointPiecesCoverEveryCellOnce) {
  Random rnd;
  // Two overlapping ranges: the shared cells come once.
  const RangeList overlapping{{0, 0, 0, 3, 3}, {0, 1, 1, 3, 3}};
  EXPECT_EQ(CellsIn(DisjointPieces(overlapping)).size(), 14u);
  for (int round = 0; round < 400; ++round) {
    RangeList ranges;
    for (int i = rnd.Between(0, 5); i > 0; --i) ranges.push_back(rnd.Range());
    const RangeList pieces = DisjointPieces(ranges);
    const CellBag cells = CellsIn(pieces);
    ASSERT_EQ(Distinct(cells), Distinct(CellsIn(ranges))) << "round " << round;
    ASSERT_EQ(cells.size(), Distinct(cells).size()) << "round " << round;
  }
}

TEST(ReferenceAlgebraTest, ClipRangeKeepsTheCellsInside) {
  CellRange out;
  ASSERT_TRUE(ClipRange({0, 2, 3, -1, -1}, 5, 10, out));
  EXPECT_EQ(out, (CellRange{0, 2, 3, 3, 7}));
  ASSERT_TRUE(ClipRange({0, -4, -2, 6, 4}, 5, 10, out));
  EXPECT_EQ(out, (CellRange{0, 0, 0, 2, 2}));
  EXPECT_FALSE(ClipRange({0, 5, 0, 2, 2}, 5, 10, out));
  EXPECT_FALSE(ClipRange({0, 0, 0, 2, 2}, 0, 0, out));
  EXPECT_FALSE(ClipRange({0, 0, 0, 0, 2}, 5, 10, out));
}

// Rows of a range after the edit, cell by cell: survivors keep their order and close ranks.
std::pair<int64_t, int64_t> ModelRows(int64_t f, int64_t l, int64_t r, int64_t n, bool remove) {
  if (!remove) return {f < r ? f : f + n, l < r ? l : l + n};
  int64_t lo = -1, hi = -1;
  for (int64_t x = f; x <= l; ++x) {
    if (x >= r && x < r + n) continue;
    const int64_t mapped = x < r ? x : x - n;
    if (lo < 0) lo = mapped;
    hi = mapped;
  }
  if (lo < 0) return {r, r};  // wholly deleted: one row stays at r
  return {lo, hi};
}

TEST(RangeAdjustmentTest, DeleteAndInsertFixedCases) {
  struct Case {
    CellRange before;
    bool remove;
    CellRange after;
    bool affected;
  };
  // Rows 3..6 deleted (r = 3, n = 4) or 2 rows inserted before row 3, columns 0..4 only.
  const Case cases[] = {
      {{0, 0, 5, 1, 5}, true, {0, 0, 3, 1, 3}, true},    // rows 5..9 -> 3..5
      {{0, 0, 2, 1, 2}, true, {0, 0, 2, 1, 1}, true},    // rows 2..3 -> 2
      {{0, 0, 1, 1, 7}, true, {0, 0, 1, 1, 3}, true},    // rows 1..7 -> 1..3
      {{0, 0, 4, 1, 2}, true, {0, 0, 3, 1, 1}, true},    // inside -> one row at 3
      {{0, 6, 5, 1, 5}, true, {0, 6, 5, 1, 5}, false},   // columns outside 0..4
      {{0, 0, 0, 1, -1}, true, {0, 0, 0, 1, -1}, true},  // whole column stays open
      {{0, 0, 5, 1, -1}, true, {0, 0, 3, 1, -1}, true},
      {{0, 0, 1, 1, 4}, false, {0, 0, 1, 1, 6}, true},   // rows 1..4 -> 1..6
      {{0, 0, 3, 1, 2}, false, {0, 0, 5, 1, 2}, true},   // rows 3..4 -> 5..6
      {{0, 0, 1, 1, 2}, false, {0, 0, 1, 1, 2}, false},  // rows 1..2 untouched
      {{0, 0, 0, 1, -1}, false, {0, 0, 0, 1, -1}, true},
      {{1, 0, 5, 1, 5}, true, {1, 0, 5, 1, 5}, false},  // other sheet
  };
  for (const Case& c : cases) {
    RangeList list{c.before};
    const bool affected =
        AdjustRangesForRows(list, 0, 3, c.remove ? 4 : 2, c.remove ? -1 : 0, 4, c.remove);
    EXPECT_EQ(list[0], c.after) << c.before.row << "+" << c.before.rowCount;
    EXPECT_EQ(affected, c.affected) << c.before.row << "+" << c.before.rowCount;
    // Columns: the same rules with the dimensions exchanged.
    RangeList swapped{
        {c.before.sheet, c.before.row, c.before.column, c.before.rowCount, c.before.columnCount}};
    AdjustRangesForColumns(swapped, 0, 3, c.remove ? 4 : 2, c.remove ? -1 : 0, 4, c.remove);
    EXPECT_EQ(swapped[0], (CellRange{c.after.sheet, c.after.row, c.after.column, c.after.rowCount,
                                     c.after.columnCount}));
  }
}

TEST(RangeAdjustmentTest, RandomEditsMatchTheCellModel) {
  Random rnd;
  for (int round = 0; round < 2000; ++round) {
    const int32_t f = rnd.Between(0, 20), count = rnd.Between(1, 12);
    const int32_t r = rnd.Between(0, 25), n = rnd.Between(1, 8);
    const bool remove = rnd.Between(0, 1) == 1;
    RangeList list{{0, 0, f, 1, count}};
    const bool affected = AdjustRangesForRows(list, 0, r, n, -1, -1, remove);
    const int64_t l = int64_t{f} + count - 1;
    ASSERT_EQ(affected, l >= r);
    if (!affected) continue;
    const auto [lo, hi] = ModelRows(f, l, r, n, remove);
    ASSERT_EQ(list[0].row, lo) << f << ".." << l << " r=" << r << " n=" << n << " " << remove;
    ASSERT_EQ(list[0].LastRow(), hi) << f << ".." << l << " r=" << r << " n=" << n;
  }
}

TEST(RangeAdjustmentTest, GrowAndShiftForInsertedRows) {
  RangeList list{{0, 0, 0, 2, 2}, {0, 0, 5, 1, -1}, {1, 0, 5, 1, 1}, {0, 4, 9, 1, 1}};
  GrowIntersecting(list, {0, 0, 1, 1, 1}, 3, 0);
  EXPECT_EQ(list[0], (CellRange{0, 0, 0, 2, 5}));
  ShiftAfter(list, {0, 2, 1}, 3, 0);
  EXPECT_EQ(list[1], (CellRange{0, 0, 8, 1, -1}));
  EXPECT_EQ(list[2], (CellRange{1, 0, 5, 1, 1}));  // other sheet stays
  EXPECT_EQ(list[3], (CellRange{0, 4, 12, 1, 1}));
}

}  // namespace
}  // namespace sheet::storage
