/*
 * Applies long runs of edits to a CFormulaOrder and the same edits to a plain vector, then checks
 * that the two agree. The order is read back by looking up each cell's item and sorting the items
 * by label, so the labels are tested together with the lookups. Items are found again through one
 * of their cells, because a merge can retire an item number while its cells live on. No formulas
 * are stored: the order knows no links, so bare addresses are enough.
 */
#include "data_handler/recalculation/formula_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

// A namespace of its own: the unity build puts other tests' helpers of the same names beside it.
namespace sheet::data_handler::formula_order_test {

using base::CellAddress;
constexpr uint32_t kNone = CFormulaOrder::kNone;

// The order's items from first to last, by their labels.
std::vector<uint32_t> ItemsInOrder(const CFormulaOrder& order,
                                   const std::vector<CellAddress>& cells) {
  std::vector<uint32_t> items;
  for (const CellAddress& cell : cells) {
    const uint32_t item = order.ItemOf(cell);
    // Cells of one merged item all give the same item, which is listed once; removed cells give
    // kNone. So `cells` may hold every address ever used.
    if (item != kNone && std::find(items.begin(), items.end(), item) == items.end()) {
      items.push_back(item);
    }
  }
  std::sort(items.begin(), items.end(),
            [&](uint32_t a, uint32_t b) { return order.Label(a) < order.Label(b); });
  return items;
}

// Many places taken at one spot (right after one item, at the front, at the back) run out of
// numbers between two labels again and again: the labels are spread out around the spot, and
// the order stays the one the inserts made.
TEST(FormulaOrderTest, InsertsAtOneSpotKeepTheirOrder) {
  enum Spot { kFront, kBack, kAfterFirst, kAfterNewest };
  for (const Spot spot : {kFront, kBack, kAfterFirst, kAfterNewest}) {
    CFormulaOrder order;
    std::vector<CellAddress> expected;  // first to last
    std::vector<CellAddress> cells;
    const CellAddress anchor{0, 0, 0};
    order.Append(anchor);
    expected.push_back(anchor);
    cells.push_back(anchor);
    order.Append({0, 1, 0});
    expected.push_back({0, 1, 0});
    cells.push_back({0, 1, 0});
    // Starting at the anchor, the chain grows between the anchor and {0, 1, 0}, each new cell
    // right behind the one before it.
    uint32_t newest = order.ItemOf(anchor);
    for (int32_t i = 0; i < 3000; ++i) {
      const CellAddress cell{0, 2, i};
      cells.push_back(cell);
      switch (spot) {
        case kFront:
          order.Prepend(cell);
          expected.insert(expected.begin(), cell);
          break;
        case kBack:
          order.Append(cell);
          expected.push_back(cell);
          break;
        case kAfterFirst:
          order.InsertAfter(order.ItemOf(anchor), cell);
          // Each cell pushes the earlier ones back: after three inserts the order is anchor, i=2,
          // i=1, i=0, {0, 1, 0}.
          expected.insert(expected.begin() + 1, cell);
          break;
        case kAfterNewest: {
          const CellAddress after = order.Cells(newest).front();
          order.InsertAfter(newest, cell);
          expected.insert(std::find(expected.begin(), expected.end(), after) + 1, cell);
          newest = order.ItemOf(cell);
          break;
        }
      }
    }
    ASSERT_TRUE(order.Consistent()) << "spot " << spot;
    std::vector<CellAddress> shown;
    for (const uint32_t item : ItemsInOrder(order, cells))
      shown.push_back(order.Cells(item).front());
    EXPECT_EQ(shown, expected) << "spot " << spot;
  }
}

// Random inserts, removals, moves and rearrangements (with merges) against a plain list.
TEST(FormulaOrderTest, RandomEditsFollowAPlainList) {
  constexpr uint32_t kSeed = 20261217;
  // The raw generator output is used with %, not a standard distribution, whose results may differ
  // between libraries; a reported seed and step therefore replay the same edits.
  std::mt19937 random(kSeed);
  CFormulaOrder order;
  std::vector<std::vector<CellAddress>> expected;  // per item, first to last
  std::vector<CellAddress> cells;
  int32_t next = 0;
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int step = 0; step < 4000; ++step) {
    // `next` advances only when the cell is inserted, so no address comes in twice, not even after
    // its removal. For example, next = 27 gives column 1, row 1.
    const CellAddress cell{0, next % 26, next / 26};
    const int kind = static_cast<int>(random() % 10);
    if (expected.empty() || kind < 4) {
      ++next;
      cells.push_back(cell);
      // An empty list appends whatever the kind, since pick(0) would divide by zero.
      if (expected.empty() || kind == 0) {
        order.Append(cell);
        expected.push_back({cell});
      } else if (kind == 1) {
        order.Prepend(cell);
        expected.insert(expected.begin(), {cell});
      } else {
        const size_t at = pick(expected.size());
        order.InsertAfter(order.ItemOf(expected[at].front()), cell);
        expected.insert(expected.begin() + static_cast<ptrdiff_t>(at) + 1, {cell});
      }
    } else if (kind < 5) {
      const size_t at = pick(expected.size());
      order.Remove(order.ItemOf(expected[at].front()));
      expected.erase(expected.begin() + static_cast<ptrdiff_t>(at));
    } else if (kind < 7) {
      // One item moved right after or right before another.
      const size_t from = pick(expected.size());
      const size_t to = pick(expected.size());
      if (from == to) continue;
      const std::vector<CellAddress> moved = expected[from];
      // The target is remembered by its cell because the erase shifts positions: with from = 1 and
      // to = 4 it then stands at 3.
      const CellAddress target = expected[to].front();
      const uint32_t item = order.ItemOf(moved.front());
      expected.erase(expected.begin() + static_cast<ptrdiff_t>(from));
      auto at = std::find_if(expected.begin(), expected.end(),
                             [&](const auto& cellsOf) { return cellsOf.front() == target; });
      if (kind == 5) {
        order.MoveAfter(item, order.ItemOf(target));
        ++at;
      } else {
        order.MoveBefore(item, order.ItemOf(target));
      }
      expected.insert(at, moved);
    } else {
      // A run of items reversed, its middle two merged when it has four or more.
      const size_t from = pick(expected.size());
      const size_t count = std::min<size_t>(1 + pick(6), expected.size() - from);
      std::vector<uint32_t> items;
      for (size_t i = from; i < from + count; ++i)
        items.push_back(order.ItemOf(expected[i].front()));
      std::vector<uint32_t> places;
      // Taken before the merge, so the places of both joined items are among them.
      order.PlacesOf(items, places);
      std::vector<std::vector<CellAddress>> run(
          expected.begin() + static_cast<ptrdiff_t>(from),
          expected.begin() + static_cast<ptrdiff_t>(from + count));
      // Only the items are reversed; the places stay in list order, since places[i] goes to
      // items[i].
      std::reverse(items.begin(), items.end());
      std::reverse(run.begin(), run.end());
      if (count >= 4) {
        // For counts 4, 5 and 6, m is 1, 1 and 2.
        const size_t m = count / 2 - 1;
        // Either number may survive the merge, so the returned one fills slot m and kNone drops
        // the place of slot m + 1. Four items a b c d become d, c+b, none, a.
        const uint32_t joined = order.Merge(std::vector<uint32_t>{items[m], items[m + 1]});
        items[m] = joined;
        items[m + 1] = kNone;
        run[m].insert(run[m].end(), run[m + 1].begin(), run[m + 1].end());
        run.erase(run.begin() + static_cast<ptrdiff_t>(m) + 1);
      }
      order.Rearrange(places, items);
      expected.erase(expected.begin() + static_cast<ptrdiff_t>(from),
                     expected.begin() + static_cast<ptrdiff_t>(from + count));
      expected.insert(expected.begin() + static_cast<ptrdiff_t>(from), run.begin(), run.end());
    }
    ASSERT_TRUE(order.Consistent()) << "seed " << kSeed << ", step " << step;
  }
  const std::vector<uint32_t> items = ItemsInOrder(order, cells);
  ASSERT_EQ(items.size(), expected.size()) << "seed " << kSeed;
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<CellAddress> held(order.Cells(items[i]).begin(), order.Cells(items[i]).end());
    // The order of cells inside a merged item is left open, so both sides are sorted first. Row
    // and column suffice, as every cell is on sheet 0.
    auto byPlace = [](const CellAddress& a, const CellAddress& b) {
      return std::tie(a.row, a.column) < std::tie(b.row, b.column);
    };
    std::vector<CellAddress> want = expected[i];
    std::sort(held.begin(), held.end(), byPlace);
    std::sort(want.begin(), want.end(), byPlace);
    EXPECT_EQ(held, want) << "seed " << kSeed << ", item " << i;
  }
}

}  // namespace sheet::data_handler::formula_order_test
