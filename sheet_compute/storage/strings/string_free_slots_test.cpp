/*
 * Checks the free-slot index against the answers a plain walk of the list would give. One test
 * uses a small fixed list with expected values written out; the other applies random edits to the
 * index and to a vector in list order, and compares the two after each edit.
 */
#include "storage/strings/string_free_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace sheet::storage {
namespace {

using Slots = std::vector<std::pair<int32_t, int32_t>>;

// The answers a walk of the list from its head gives.
int32_t WalkFirstOfSize(const Slots& list, int32_t size) {
  for (const auto& [position, s] : list)
    if (s == size) return position;
  return -1;
}

// The strict comparison keeps the first of equally large slots, the tie rule the index must
// follow.
int32_t WalkFirstLargestAbove(const Slots& list, int32_t need) {
  int32_t best = -1, bestSize = need;
  for (const auto& [position, s] : list)
    if (s > bestSize) best = position, bestSize = s;
  return best;
}

TEST(FreeSlotIndexTest, QueriesFollowListOrder) {
  CFreeSlotIndex index;
  // List order: 64/16, 0/32, 96/32, 200/16, 300/48, 400/48.
  for (const auto& [position, size] : Slots{{0, 32}, {96, 32}, {200, 16}, {300, 48}, {400, 48}})
    index.PushBack(position, size);
  index.PushFront(64, 16);
  EXPECT_EQ(index.Head(), 64);

  // A need of 48 has an exact fit at 300 but nothing larger, hence -1; a need of 8 has no exact
  // fit, and of the two slots of 48 the earlier one is expected.
  struct Case {
    int32_t need, exact, largest;
  };
  for (const Case& c : {Case{16, 64, 300}, Case{32, 0, 300}, Case{48, 300, -1}, Case{8, -1, 300},
                        Case{40, -1, 300}})
    EXPECT_EQ(std::pair(index.FirstOfSize(c.need), index.FirstLargestAbove(c.need)),
              std::pair(c.exact, c.largest))
        << c.need;

  EXPECT_EQ(index.Previous(64), -1);
  EXPECT_EQ(index.Previous(0), 64);
  EXPECT_EQ(index.Previous(400), 300);
  EXPECT_EQ(index.EndingAt(32), 0);
  EXPECT_EQ(index.EndingAt(80), 64);
  EXPECT_EQ(index.EndingAt(40), -1);
  EXPECT_EQ(index.EndingAt(0), -1);

  // A split rest keeps its node's place; a grown node keeps its place.
  index.Replace(300, 316, 32);
  index.Resize(400, 64);
  EXPECT_EQ(index.InListOrder(),
            (Slots{{64, 16}, {0, 32}, {96, 32}, {200, 16}, {316, 32}, {400, 64}}));
  EXPECT_EQ(index.FirstLargestAbove(48), 400);
  index.Remove(0);
  // 96 and 316 both have size 32 now; 96 comes first in the list.
  EXPECT_EQ(index.FirstOfSize(32), 96);
  EXPECT_EQ(index.Previous(96), 64);
}

TEST(FreeSlotIndexTest, RandomListEditsMatchAWalk) {
  // The fixed seed makes each run repeat the same edits.
  std::mt19937 rng(31);
  CFreeSlotIndex index;
  Slots list;  // the list the index mirrors, head first
  int32_t nextPosition = 0;
  for (int step = 0; step < 4000; ++step) {
    // Only twelve sizes, 8 to 96, so ties are frequent.
    const int32_t size = 8 * std::uniform_int_distribution<int32_t>(1, 12)(rng);
    const int op = std::uniform_int_distribution<int>(0, 3)(rng);
    // The other edits need an existing slot, so an empty list always gets a push.
    if (op == 0 || list.empty()) {
      index.PushFront(nextPosition, size);
      list.insert(list.begin(), {nextPosition, size});
      // Replace moves a slot by 8, at most 32000 over 4000 steps, so positions 100000 apart never
      // collide, and 400000000 still fits an int32.
      nextPosition += 100000;
    } else {
      const size_t at = std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng);
      const int32_t position = list[at].first;
      if (op == 1) {
        index.Remove(position);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (op == 2) {
        index.Replace(position, position + 8, size);
        list[at] = {position + 8, size};
      } else {
        index.Resize(position, size);
        list[at].second = size;
      }
    }
    ASSERT_EQ(index.FirstOfSize(size), WalkFirstOfSize(list, size));
    ASSERT_EQ(index.FirstLargestAbove(size), WalkFirstLargestAbove(list, size));
    ASSERT_EQ(index.Head(), list.empty() ? -1 : list.front().first);
  }
  ASSERT_EQ(index.InListOrder(), list);
  for (size_t i = 0; i < list.size(); ++i)
    ASSERT_EQ(index.Previous(list[i].first), i == 0 ? -1 : list[i - 1].first);
}

}  // namespace
}  // namespace sheet::storage
