#include "data_handler/recalculation/cell_marks.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "data_handler/recalculation/cell_stamps.h"

namespace sheet::data_handler {
namespace {

using Key = std::tuple<int32_t, int32_t, int32_t>;
Key KeyOf(const CellAddress& c) { return {c.sheet, c.column, c.row}; }

// Cells that meet at run edges (rows 15/16, 63/64), negative rows, equal rows in other columns
// and sheets, and rows far apart.
CellAddress RandomCell(std::mt19937& random) {
  static constexpr int32_t kRows[] = {-65, -64, -1, 0, 1, 15, 16, 17, 63, 64, 65, 1000, 2147483647};
  std::uniform_int_distribution<int> row(0, static_cast<int>(std::size(kRows)) - 1), small(0, 2);
  return {small(random), small(random), kRows[row(random)]};
}

// Cells on both sides of the bounds of the array-held cells (sheets and rows below 65536,
// columns below 1024), and negative ones.
CellAddress RandomEdgeCell(std::mt19937& random) {
  static constexpr int32_t kSheets[] = {-1, 0, 3, 65535, 65536};
  static constexpr int32_t kColumns[] = {-1, 0, 25, 1023, 1024, 16383};
  static constexpr int32_t kRows[] = {-1, 0, 63, 64, 99, 65535, 65536, 1048575};
  auto pick = [&](const auto& values) {
    std::uniform_int_distribution<size_t> i(0, std::size(values) - 1);
    return values[i(random)];
  };
  return {pick(kSheets), pick(kColumns), pick(kRows)};
}

// Mixed inserts and lookups; a clear every `clearEvery` steps must forget every mark, also those
// kept in arrays from before the clear that the next walk does not overwrite.
TEST(CellMarksTest, AgreesWithASetOfCells) {
  struct Case {
    const char* name;
    CellAddress (*cell)(std::mt19937&);
    int clearEvery;
  };
  const Case cases[] = {
      {"run edges", RandomCell, 5000},
      {"run edges, cleared often", RandomCell, 37},
      {"array bounds", RandomEdgeCell, 5000},
      {"array bounds, cleared often", RandomEdgeCell, 23},
  };
  for (const Case& c : cases) {
    std::mt19937 random(7);
    CCellMarks marks;
    std::set<Key> model;
    for (int step = 0; step < 20000; ++step) {
      const CellAddress cell = c.cell(random);
      if (step % 3 == 0) {
        ASSERT_EQ(marks.Contains(cell), model.contains(KeyOf(cell))) << c.name << " " << step;
      } else {
        ASSERT_EQ(marks.Insert(cell), model.insert(KeyOf(cell)).second) << c.name << " " << step;
      }
      if (step % c.clearEvery == c.clearEvery - 1) {
        marks.Clear();
        model.clear();
      }
    }
  }
}

TEST(CellStampsTest, AgreesWithAMapOfCellsAndReusesFreedRuns) {
  std::mt19937 random(11);
  CCellStamps stamps;
  std::map<Key, uint64_t> model;
  uint64_t next = 1;
  for (int step = 0; step < 40000; ++step) {
    const CellAddress cell = RandomCell(random);
    const auto found = model.find(KeyOf(cell));
    const uint64_t expected = found == model.end() ? 0 : found->second;
    switch (step % 4) {
      case 0:
      case 1:
        stamps.Set(cell, next);
        model[KeyOf(cell)] = next++;
        break;
      case 2:
        ASSERT_EQ(stamps.Erase(cell), expected != 0) << step;
        model.erase(KeyOf(cell));
        break;
      default:
        ASSERT_EQ(stamps.Get(cell), expected) << step;
        break;
    }
    ASSERT_EQ(stamps.Size(), model.size()) << step;
  }
  std::map<Key, uint64_t> listed;
  stamps.ForEach([&](const CellAddress& cell, uint64_t stamp) { listed[KeyOf(cell)] = stamp; });
  EXPECT_EQ(listed, model);
  // Dropping every stamp gives every run back; the map then starts empty.
  for (const auto& [key, stamp] : model) {
    EXPECT_TRUE(stamps.Erase({std::get<0>(key), std::get<1>(key), std::get<2>(key)}));
  }
  EXPECT_EQ(stamps.Size(), 0u);
  EXPECT_EQ(stamps.Get({0, 0, 0}), 0u);
  stamps.Set({0, 0, 16}, 5);
  EXPECT_EQ(stamps.Get({0, 0, 16}), 5u);
  EXPECT_EQ(stamps.Get({0, 0, 17}), 0u);
}

}  // namespace
}  // namespace sheet::data_handler
