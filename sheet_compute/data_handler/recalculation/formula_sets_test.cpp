// The strongly connected sets of the stored formulas, found through the cell records and from
// the formula entries alone: the same sets, each after every set it reads, on random workbooks
// whose formulas read cells and rectangles of their own and other sheets.
#include "data_handler/recalculation/formula_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sheet/graph_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::GraphFixture;

using SetCellKey = std::tuple<int32_t, int32_t, int32_t>;
SetCellKey CellKey(const CellAddress& x) { return {x.sheet, x.column, x.row}; }

struct Found {
  std::vector<std::pair<std::vector<SetCellKey>, bool>> sets;  // each sorted; the list sorted
  std::map<SetCellKey, size_t> setOf;                          // a cell's set, in the order given
};

template <class Search>
Found Collect(Search&& search) {
  Found found;
  size_t given = 0;
  search([&](std::span<const CellAddress> cells, bool readsItself) {
    std::vector<SetCellKey> set;
    for (const CellAddress& x : cells) {
      set.push_back(CellKey(x));
      found.setOf[CellKey(x)] = given;
    }
    std::sort(set.begin(), set.end());
    found.sets.emplace_back(std::move(set), readsItself);
    ++given;
  });
  std::sort(found.sets.begin(), found.sets.end());
  return found;
}

std::string ColumnName(int32_t column) { return std::string(1, static_cast<char>('A' + column)); }

// A random reference from a cell of `sheet`: a cell or a rectangle, on its sheet or another.
std::string RandomReference(std::mt19937& random, int32_t sheet, int32_t sheets) {
  auto pick = [&](int n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
  std::string prefix;
  if (pick(3) == 0) prefix = "$" + std::to_string(pick(sheets)) + "!";
  (void)sheet;
  const int32_t column = pick(6);
  const int32_t row = pick(12) + 1;
  std::string reference = prefix + "$" + ColumnName(column) + "$" + std::to_string(row);
  if (pick(2) == 0) {
    const int32_t lastColumn = std::min(5, column + pick(3));
    const int32_t lastRow = std::min(12, row + pick(6));
    reference += ":$" + ColumnName(lastColumn) + "$" + std::to_string(lastRow);
  }
  return reference;
}

TEST(FormulaSets, TheEntriesGiveTheSetsTheRecordsGive) {
  constexpr int32_t kSheets = 3;
  constexpr uint32_t kFirstSeed = 7700;
  constexpr uint32_t kSeeds = 40;
  std::printf("formula sets: seeds %u to %u\n", kFirstSeed, kFirstSeed + kSeeds - 1);
  int withCycles = 0;  // workbooks where some set holds several cells or reads itself
  for (uint32_t seed = kFirstSeed; seed < kFirstSeed + kSeeds; ++seed) {
    std::mt19937 random(seed);
    GraphFixture f(kSheets);
    const int formulas = 10 + static_cast<int>(random() % 50);
    for (int i = 0; i < formulas; ++i) {
      const CellAddress cell{static_cast<int32_t>(random() % kSheets),
                             static_cast<int32_t>(random() % 6),
                             static_cast<int32_t>(random() % 12)};
      std::string text = "=1";
      const int references = 1 + static_cast<int>(random() % 3);
      for (int r = 0; r < references; ++r) {
        text += "+SUM(" + RandomReference(random, cell.sheet, kSheets) + ")";
      }
      f.StoreAndLink(cell, std::u16string(text.begin(), text.end()));
    }
    for (const ReadsCounted reads : {ReadsCounted::kOwnSheet, ReadsCounted::kAllSheets}) {
      const char* counted = reads == ReadsCounted::kOwnSheet ? "own sheet" : "all sheets";
      uint64_t work = 0;
      const Found byRecords =
          Collect([&](auto&& each) { ForEachFormulaSet(*f.memory, *f.engine, reads, work, each); });
      const Found byEntries =
          Collect([&](auto&& each) { ForEachEntrySet(*f.memory, *f.engine, reads, work, each); });
      ASSERT_EQ(byEntries.sets, byRecords.sets) << "seed " << seed << ", " << counted;
      if (reads == ReadsCounted::kAllSheets &&
          std::any_of(byEntries.sets.begin(), byEntries.sets.end(),
                      [](const auto& set) { return set.first.size() > 1 || set.second; })) {
        ++withCycles;
      }
      // Each set after every set it reads.
      for (const auto& [key, set] : byEntries.setOf) {
        const CellAddress cell{std::get<0>(key), std::get<1>(key), std::get<2>(key)};
        std::vector<CellSpan> spans;
        ReadSpans(*f.graph.FormulaOf(cell), cell, spans);
        for (const auto& [other, otherSet] : byEntries.setOf) {
          const CellAddress read{std::get<0>(other), std::get<1>(other), std::get<2>(other)};
          if (reads == ReadsCounted::kOwnSheet && read.sheet != cell.sheet) continue;
          if (AnyContains(spans, read)) {
            EXPECT_LE(otherSet, set) << "seed " << seed << ", " << counted;
          }
        }
      }
    }
  }
  EXPECT_GE(withCycles, static_cast<int>(kSeeds) / 4);
}

}  // namespace
}  // namespace sheet::data_handler
