#include "storage/common/id_holes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <set>

namespace sheet::storage {
namespace {

// A table whose objects come and go at random: the holes always offer the smallest empty slot,
// as an ordered set of the empty slots would, also after a rebuild from the table.
TEST(IdHolesTest, OfferTheSmallestEmptySlotAsTheTableChanges) {
  std::mt19937 random(7);
  std::deque<int*> table;
  std::set<int32_t> model;
  CIdHoles holes;
  int object = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t choice = random() % 10;
    if (choice < 5) {  // a new object takes the first hole, else a new slot
      ASSERT_EQ(holes.Empty(), model.empty());
      if (!model.empty()) {
        ASSERT_EQ(holes.Smallest(), *model.begin());
        table[static_cast<size_t>(*model.begin())] = &object;
        model.erase(model.begin());
        holes.TakeSmallest();
      } else {
        table.push_back(&object);
      }
    } else if (choice < 9 && !table.empty()) {  // an object goes (or a slot already empty)
      const auto slot = static_cast<int32_t>(random() % table.size());
      if (table[static_cast<size_t>(slot)] != nullptr) holes.Add(slot);
      table[static_cast<size_t>(slot)] = nullptr;
      model.insert(slot);
    } else {  // a load rebuilds the list from the table
      holes.Rebuild(table);
    }
  }
  while (!model.empty()) {
    ASSERT_FALSE(holes.Empty());
    EXPECT_EQ(holes.Smallest(), *model.begin());
    model.erase(model.begin());
    holes.TakeSmallest();
  }
  EXPECT_TRUE(holes.Empty());
}

}  // namespace
}  // namespace sheet::storage
