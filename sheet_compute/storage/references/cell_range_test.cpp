/*
 * Checks the range and list operations with worked examples, then with random input against a
 * model that lists cells one by one. CellsOf turns ranges into sets of cells, Minus and Meet do
 * the expected set arithmetic, and RandomRanges supplies repeatable input from a fixed seed. The
 * random tests compare cells, not list order, so order is pinned down by the examples alone.
 */
#include "storage/references/cell_range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

namespace sheet::storage {
namespace {

// Brute-force model: a range is the set of its cells on a small grid. Open extents (-1) and
// extents reaching past the grid are cut at the grid's edge; generated ranges start well inside.
constexpr int kGrid = 14;
using Cell = std::tuple<int, int, int>;
using Cells = std::set<Cell>;

// An open range is listed only up to index 13. Empty extents give no cells, by the same rule that
// Intersects uses.
Cells CellsOf(const CellRange& r) {
  Cells out;
  if ((r.columnCount == 0 || r.columnCount < -1) || (r.rowCount == 0 || r.rowCount < -1))
    return out;
  for (int64_t c = r.column; c <= std::min<int64_t>(r.LastColumn(), kGrid - 1); ++c)
    for (int64_t w = r.row; w <= std::min<int64_t>(r.LastRow(), kGrid - 1); ++w)
      out.emplace(r.sheet, static_cast<int>(c), static_cast<int>(w));
  return out;
}

// A cell that lies in several ranges appears once in the set.
Cells CellsOf(const RangeList& list) {
  Cells out;
  for (const CellRange& r : list) {
    Cells c = CellsOf(r);
    out.insert(c.begin(), c.end());
  }
  return out;
}

// Counts a cell once for each range that holds it, so the sum exceeds the size of CellsOf(list)
// exactly when ranges overlap on the grid.
size_t CellCount(const RangeList& list) {
  size_t n = 0;
  for (const CellRange& r : list) n += CellsOf(r).size();
  return n;
}

Cells Minus(const Cells& a, const Cells& b) {
  Cells out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

Cells Meet(const Cells& a, const Cells& b) {
  Cells out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// Finite ranges start at 7 or less and span at most 4, so they end by index 10. Open ones are cut
// at 13, which keeps them distinct from finite ones in the model.
class RandomRanges {
 public:
  explicit RandomRanges(unsigned seed) : rng_(seed) {}
  CellRange Next(bool allowOpen = true) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); };
    CellRange r{pick(0, 1), pick(0, 7), pick(0, 7), pick(1, 4), pick(1, 4)};
    // Each direction is opened on its own, about one time in six, so ranges open both ways occur
    // too.
    if (allowOpen && pick(0, 5) == 0) r.columnCount = -1;
    if (allowOpen && pick(0, 5) == 0) r.rowCount = -1;
    return r;
  }
  // The list may be empty, and its ranges may overlap each other.
  RangeList List(int maxSize, bool allowOpen = true) {
    RangeList list;
    const int n = std::uniform_int_distribution<int>(0, maxSize)(rng_);
    for (int i = 0; i < n; ++i) list.push_back(Next(allowOpen));
    return list;
  }

 private:
  std::mt19937 rng_;
};

TEST(CellRange, LastIndexesAndOverflow) {
  EXPECT_EQ((CellRange{0, 3, 4, 2, 5}.LastColumn()), 4);
  EXPECT_EQ((CellRange{0, 3, 4, 2, 5}.LastRow()), 8);
  EXPECT_EQ((CellRange{0, 3, 4, -1, -1}.LastColumn()), kMaxIndex);
  EXPECT_EQ((CellRange{0, 3, 4, -1, -1}.RowAfter()), kNoFollower);
  // An end beyond the largest int32 behaves as an open extent instead of wrapping.
  const CellRange huge{0, kMaxIndex - 5, kMaxIndex - 5, kMaxIndex, kMaxIndex};
  EXPECT_EQ(huge.LastColumn(), kMaxIndex);
  EXPECT_EQ(huge.ColumnAfter(), kNoFollower);
  CellRange overlap;
  RangeList pieces;
  EXPECT_TRUE((CellRange{0, kMaxIndex - 2, 0, 1, 1}.Subtract(huge, overlap, pieces)) ==
              false);  // rows do not meet
  EXPECT_TRUE((CellRange{0, kMaxIndex - 2, kMaxIndex - 2, 1, 1}.Subtract(huge, overlap, pieces)));
  EXPECT_EQ(overlap, (CellRange{0, kMaxIndex - 2, kMaxIndex - 2, 1, 1}));
  // Growing a range that reaches the last row to row 0 would need a count of 2^31: it becomes
  // an open range instead.
  CellRange grow{0, 0, 5, 1, kMaxIndex - 4};
  // The last row is 5 + (kMaxIndex - 4) - 1, which is exactly kMaxIndex.
  ASSERT_EQ(grow.LastRow(), kMaxIndex);
  EXPECT_TRUE(grow.MergeAdjacent(CellRange{0, 0, 0, 1, 5}));
  EXPECT_EQ(grow, (CellRange{0, 0, 0, 1, -1}));
}

TEST(CellRange, SubtractExamples) {
  // Filler values show whether a call has written to `overlap`.
  CellRange overlap{9, 9, 9, 9, 9};
  RangeList pieces;
  // A cut inside the source: four pieces in the order left, right, top, bottom.
  ASSERT_TRUE((CellRange{0, 2, 2, 2, 2}.Subtract({0, 0, 0, 6, 6}, overlap, pieces)));
  EXPECT_EQ(overlap, (CellRange{0, 2, 2, 2, 2}));
  EXPECT_EQ(pieces,
            (RangeList{{0, 0, 0, 2, 6}, {0, 4, 0, 2, 6}, {0, 2, 0, 2, 2}, {0, 2, 4, 2, 2}}));
  // A cut covering the source: no piece.
  pieces.clear();
  ASSERT_TRUE((CellRange{0, 0, 0, 9, 9}.Subtract({0, 1, 1, 2, 2}, overlap, pieces)));
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(overlap, (CellRange{0, 1, 1, 2, 2}));
  // Disjoint: false, the source is the only piece, overlap untouched.
  pieces.clear();
  overlap = {7, 7, 7, 7, 7};
  EXPECT_FALSE((CellRange{0, 5, 5, 1, 1}.Subtract({0, 0, 0, 2, 2}, overlap, pieces)));
  EXPECT_EQ(pieces, (RangeList{{0, 0, 0, 2, 2}}));
  EXPECT_EQ(overlap, (CellRange{7, 7, 7, 7, 7}));
  // Columns 3..5 of rows 0..9 cut from a source that runs to the last column.
  pieces.clear();
  ASSERT_TRUE((CellRange{0, 3, 0, 3, 10}.Subtract({0, 0, 0, -1, 10}, overlap, pieces)));
  // The left piece is columns 0 to 2; the right one starts at column 6 and stays open as its
  // source was.
  EXPECT_EQ(pieces, (RangeList{{0, 0, 0, 3, 10}, {0, 6, 0, -1, 10}}));
  EXPECT_EQ(overlap, (CellRange{0, 3, 0, 3, 10}));
}

TEST(CellRange, MergeAdjacentExamples) {
  CellRange open{0, 0, 0, 2, -1};
  EXPECT_FALSE(open.MergeAdjacent({0, 0, 5, 2, 3}));  // nothing follows an open range
  CellRange upper{0, 1, 0, 2, 5};
  EXPECT_TRUE(upper.MergeAdjacent({0, 1, 5, 2, 4}));
  EXPECT_EQ(upper, (CellRange{0, 1, 0, 2, 9}));
  // The same two ranges the other way round: here the absorbing range must move its first row from
  // 5 up to 0.
  CellRange lower{0, 1, 5, 2, 4};
  EXPECT_TRUE(lower.MergeAdjacent({0, 1, 0, 2, 5}));
  EXPECT_EQ(lower, (CellRange{0, 1, 0, 2, 9}));
  CellRange left{0, 0, 3, 2, 2};
  // Absorbing an open neighbour makes the result open.
  EXPECT_TRUE(left.MergeAdjacent({0, 2, 3, -1, 2}));
  EXPECT_EQ(left, (CellRange{0, 0, 3, -1, 2}));
  CellRange other{1, 0, 3, 2, 2};
  EXPECT_FALSE(other.MergeAdjacent({0, 2, 3, 1, 2}));
  // Rows match, but the other range starts at column 1 while the first index after this one is 2.
  CellRange overlapping{0, 0, 0, 2, 2};
  EXPECT_FALSE(overlapping.MergeAdjacent({0, 1, 0, 2, 2}));
}

TEST(CellRange, ListExamples) {
  RangeList list{{0, 0, 0, 2, 2}, {0, 5, 5, 1, 1}};
  // Adding a range that is already there removes the old entry and puts the range at the end.
  MergeRangeIntoList({0, 0, 0, 2, 2}, list);
  EXPECT_EQ(list, (RangeList{{0, 5, 5, 1, 1}, {0, 0, 0, 2, 2}}));

  RangeList column;
  // Each row absorbs the one before it, so three cells become one entry.
  for (int row = 0; row < 3; ++row) MergeRangeIntoList({0, 4, row, 1, 1}, column);
  EXPECT_EQ(column, (RangeList{{0, 4, 0, 1, 3}}));

  EXPECT_EQ(RangeListMinCorner({}), (CellAddress{-1, -1, -1}));
  EXPECT_EQ(RangeListMinCorner({{2, 5, 1, 1, 1}, {1, 7, 0, 1, 1}, {3, 2, 9, 1, 1}}),
            (CellAddress{1, 2, 0}));

  RangeList out;
  IntersectRangeLists({{0, 0, 0, -1, 4}}, {{0, 3, 2, -1, 4}}, out);
  EXPECT_TRUE(out.empty());  // the overlap runs to the last column
  IntersectRangeLists({{0, 0, 0, -1, 4}}, {{0, 3, 1, 2, 2}}, out);
  EXPECT_EQ(out, (RangeList{{0, 3, 1, 2, 2}}));

  // Columns 1 to 3 are covered only by both ranges together, columns 0 to 1 from the first and 2
  // to 3 from the second.
  EXPECT_TRUE(RangeListCovers({{0, 0, 0, 2, 4}, {0, 2, 0, 2, 4}}, {{0, 1, 1, 3, 2}}));
  EXPECT_FALSE(RangeListCovers({{0, 0, 0, 2, 4}}, {{0, 1, 1, 3, 2}}));
}

TEST(CellRange, RandomSubtractSplitsExactly) {
  RandomRanges gen(7);
  for (int i = 0; i < 3000; ++i) {
    const CellRange cut = gen.Next(), source = gen.Next();
    CellRange overlap{-9, -9, -9, -9, -9};
    RangeList pieces;
    const bool met = cut.Subtract(source, overlap, pieces);
    const Cells src = CellsOf(source), inside = Meet(src, CellsOf(cut));
    // The grid is enough to decide this: two ranges that meet share the cell at the larger of
    // their first columns and rows, and neither exceeds 7.
    ASSERT_EQ(met, !inside.empty());
    if (!met) {
      ASSERT_EQ(pieces, RangeList{source});
      continue;
    }
    ASSERT_EQ(CellsOf(overlap), inside);
    ASSERT_EQ(CellsOf(pieces), Minus(src, inside));
    // Equal cells alone would not reveal a cell that sits in two pieces; the count does.
    ASSERT_EQ(CellCount(pieces), Minus(src, inside).size()) << "pieces overlap";
    // Open extents survive where the source was open.
    for (const CellRange& p : pieces) ASSERT_TRUE(p.columnCount > 0 || p.columnCount == -1);
  }
}

// A merge must join ranges with no cell in common and give exactly their combined cells.
TEST(CellRange, RandomMergeAdjacentKeepsCells) {
  RandomRanges gen(11);
  int merged = 0;
  for (int i = 0; i < 20000; ++i) {
    CellRange r = gen.Next();
    const CellRange q = gen.Next();
    const Cells before = CellsOf(r), other = CellsOf(q);
    if (!r.MergeAdjacent(q)) continue;
    ++merged;
    ASSERT_TRUE(Meet(before, other).empty());
    Cells both = before;
    both.insert(other.begin(), other.end());
    ASSERT_EQ(CellsOf(r), both);
  }
  // Few random pairs fit together, so this makes sure the checks above ran on a fair number of
  // merges.
  EXPECT_GT(merged, 20);
}

// Builds a list range by range beside its model set of cells, then tries the other list operations
// on it or on fresh lists.
TEST(CellRange, RandomListOperationsMatchModel) {
  RandomRanges gen(23);
  for (int i = 0; i < 1500; ++i) {
    RangeList list;
    Cells model;
    for (const CellRange& r : gen.List(6)) {
      MergeRangeIntoList(r, list);
      const Cells c = CellsOf(r);
      model.insert(c.begin(), c.end());
      ASSERT_EQ(CellsOf(list), model);
      ASSERT_EQ(CellCount(list), model.size()) << "ranges of a merged list overlap";
    }

    const CellRange cut = gen.Next();
    // Cuts a copy, so `list` still matches `model`.
    RangeList cutList = list;
    SubtractRangeFromList(cut, cutList);
    ASSERT_EQ(CellsOf(cutList), Minus(model, CellsOf(cut)));

    const RangeList cover = gen.List(4), test = gen.List(3);
    const Cells testCells = CellsOf(test);
    // Cutting open ranges at the grid's edge does not distort the answer: finite covers end by
    // index 10 and so cannot hide an open test range that reaches 13.
    ASSERT_EQ(RangeListCovers(cover, test), Minus(testCells, CellsOf(cover)).empty());

    // This target was not built by merging, so its own ranges may overlap; only its cells are
    // compared below.
    RangeList target = gen.List(3);
    Cells targetModel = CellsOf(target);
    const RangeList source = gen.List(3);
    MergeRangeLists(source, target);
    const Cells s = CellsOf(source);
    targetModel.insert(s.begin(), s.end());
    ASSERT_EQ(CellsOf(target), targetModel);

    // Finite ranges only, because IntersectRangeLists leaves out open overlaps that the model
    // would still count.
    const RangeList a = gen.List(3, false), b = gen.List(3, false);
    RangeList out;
    IntersectRangeLists(a, b, out);
    // Overlapping input ranges can put the same cell into `out` more than once, so sets are
    // compared, not counts.
    ASSERT_EQ(CellsOf(out), Meet(CellsOf(a), CellsOf(b)));
  }
}

}  // namespace
}  // namespace sheet::storage
