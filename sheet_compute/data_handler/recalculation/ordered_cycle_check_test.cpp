// The order the cycle checks keep: true to the links after every check, whatever the order the
// formulas come in, and a check that costs what the formula's own references cover.
#include "data_handler/recalculation/ordered_cycle_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "data_handler/recalculation/reference_cursor.h"
#include "sheet/graph_test_support.h"
#include "sheet/seed_list.h"

// A namespace of its own: the unity build puts other tests' helpers of the same names beside it.
namespace sheet::data_handler::ordered_cycle_check_test {

using testing::GraphFixture;
constexpr uint32_t kNone = CFormulaOrder::kNone;

std::string Column(int32_t column) { return std::string(1, static_cast<char>('A' + column)); }

// Every formula of the grid stands after the formulas of its sheet it reads, or shares their
// item; an item of several cells is one cycle.
void ExpectOrderTrue(GraphFixture& f, int32_t sheets, int32_t columns, int32_t rows,
                     const std::string& where) {
  const COrderedCycleCheck& check = f.graph.OrderedCheck();
  if (!check.Valid()) return;
  const CFormulaOrder& order = check.Order();
  ASSERT_TRUE(order.Consistent()) << where;
  for (int32_t s = 0; s < sheets; ++s) {
    for (int32_t c = 0; c < columns; ++c) {
      for (int32_t r = 0; r < rows; ++r) {
        const CellAddress x{s, c, r};
        RefPtr<formula::CFormulaRep> formula = f.graph.FormulaOf(x);
        if (!formula) continue;
        const uint32_t item = order.ItemOf(x);
        ASSERT_NE(item, kNone) << where << ": " << Column(c) << r + 1 << " on sheet " << s;
        std::vector<CellSpan> spans;
        ReadSpans(*formula, x, spans);
        ReferenceCursor cursor(spans);
        CellAddress t;
        while (cursor.Next(t)) {
          if (t == x || t.sheet != s || !f.graph.FormulaOf(t)) continue;
          const uint32_t read = order.ItemOf(t);
          ASSERT_NE(read, kNone) << where;
          EXPECT_TRUE(read == item || order.Label(read) < order.Label(item))
              << where << ": " << Column(c) << r + 1 << " reads " << Column(t.column) << t.row + 1
              << " on sheet " << s << " and stands before it";
        }
        if (order.HoldsCycle(item) && order.Cells(item).front() != x) {
          const CellAddress head = order.Cells(item).front();
          EXPECT_TRUE(f.ReachesByPlainWalk(x, head) && f.ReachesByPlainWalk(head, x))
              << where << ": " << Column(c) << r + 1 << " is on no cycle with its item";
        }
      }
    }
  }
}

// Random formulas over a small grid of two sheets, written, replaced, cleared and linked ahead
// of their checks (as a structural change does), with the order dropped now and then (as cells
// moved): each verdict is the plain walk's, and the order stays true to the links.
TEST(OrderedCycleCheckTest, RandomSessionsKeepTheOrderTrueAndTheVerdictsRight) {
  constexpr int32_t kSheets = 2;
  constexpr int32_t kColumns = 4;
  constexpr int32_t kRows = 5;
  // Seeds 1 to 60; ORDERED_CYCLE_SEEDS=first:count runs others.
  const std::vector<uint32_t> seeds = testing::SeedList("ORDERED_CYCLE_SEEDS", 60);
  std::printf("seeds %u to %u\n", seeds.front(), seeds.back());
  for (const uint32_t seed : seeds) {
    std::mt19937 random(seed);
    GraphFixture f(kSheets);
    auto any = [&](int32_t n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
    auto anyCell = [&] { return CellAddress{any(kSheets), any(kColumns), any(kRows)}; };
    auto reference = [&](const CellAddress& from) {
      const int32_t sheet = any(5) == 0 ? 1 - from.sheet : from.sheet;
      const std::string prefix = sheet == from.sheet ? "" : "'" + std::to_string(sheet) + "'!";
      const int32_t c = any(kColumns);
      const int32_t r = any(kRows);
      if (any(3) != 0) return prefix + Column(c) + std::to_string(r + 1);
      const int32_t c2 = std::min(kColumns - 1, c + any(2));
      const int32_t r2 = std::min(kRows - 1, r + any(3));
      return "SUM(" + prefix + Column(c) + std::to_string(r + 1) + ":" + Column(c2) +
             std::to_string(r2 + 1) + ")";
    };
    auto text = [&](const CellAddress& cell) {
      std::string t = "=" + reference(cell);
      for (int32_t k = any(3); k > 0; --k) t += "+" + reference(cell);
      return std::u16string(t.begin(), t.end());
    };
    auto unlink = [&](const CellAddress& cell) {
      f.graph.ForgetCircular(cell);
      if (RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(cell)) {
        f.graph.LinkFormulaReferences(*old, cell, 1);
      }
    };
    for (int step = 0; step < 60; ++step) {
      const std::string where = "seed " + std::to_string(seed) + ", step " + std::to_string(step);
      const int kind = any(10);
      if (kind == 0) {
        const CellAddress cell = anyCell();
        unlink(cell);
        f.Number(cell, 1);
      } else if (kind == 1) {
        f.graph.NoteWideChange();
      } else if (kind == 2) {
        // Stored and linked first, then checked one after the other.
        std::vector<CellAddress> batch;
        for (int32_t k = 1 + any(3); k > 0; --k) {
          const CellAddress cell = anyCell();
          if (std::find(batch.begin(), batch.end(), cell) != batch.end()) continue;
          unlink(cell);
          f.StoreAndLink(cell, text(cell));
          batch.push_back(cell);
        }
        for (const CellAddress& cell : batch) {
          RefPtr<formula::CFormulaRep> formula = f.graph.FormulaOf(cell);
          std::vector<CellSpan> spans;
          ReadSpans(*formula, cell, spans);
          std::vector<CellAddress> onCycle;
          const bool acyclic = f.graph.CheckNewFormula(onCycle, *formula, cell, spans);
          ASSERT_EQ(acyclic, !f.OnCycleByPlainWalk(cell)) << where;
        }
      } else {
        const CellAddress cell = anyCell();
        unlink(cell);
        const bool acyclic = f.Formula(cell, text(cell));
        ASSERT_EQ(acyclic, !f.OnCycleByPlainWalk(cell)) << where;
        for (const CellAddress& other : f.onCycle) {
          EXPECT_TRUE(f.ReachesByPlainWalk(cell, other) && f.ReachesByPlainWalk(other, cell))
              << where << ": a cell named on the cycle is not on it";
        }
      }
      ExpectOrderTrue(f, kSheets, kColumns, kRows, where);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The shapes whose checks grew with the cube of the sheet when the formulas came out of row
// order: a sheet whose formulas each read the rectangle of the rows above them, alone or all on
// one cycle through A1. In any order the checks cost a few times what the formulas' own
// rectangles cover (the cells they read, and as many readers met at their cells); before, a
// check out of row order searched much of the sheet (60 times as much at 1,000 formulas).
TEST(OrderedCycleCheckTest, ChecksCostWhatTheReferencesCoverInAnyOrder) {
  constexpr int32_t kColumns = 26;
  constexpr int32_t kRows = 40;
  struct Formula {
    CellAddress cell;
    std::string text;
    int64_t covers;
  };
  enum Order { kRows_, kColumns_, kReversed, kShuffled };
  enum Shape { kNoCycle, kCycleThroughA1First, kCycleThroughA1Last };
  for (const Shape shape : {kNoCycle, kCycleThroughA1First, kCycleThroughA1Last}) {
    for (const Order order : {kRows_, kColumns_, kReversed, kShuffled}) {
      GraphFixture f;
      // The verdicts are the random sessions' to check: here the search would cost the cube.
      f.graph.SetSearchComparison(false);
      std::vector<Formula> formulas;
      int64_t covered = 0;
      for (int32_t r = 1; r < kRows; ++r) {
        for (int32_t c = 0; c < kColumns; ++c) {
          // The rectangle above the row, or (on the cycle) from A1 to the cell above.
          const std::string corner = shape == kCycleThroughA1First ? "$" + Column(c) : "$Z";
          const int64_t width = shape == kCycleThroughA1First ? c + 1 : kColumns;
          formulas.push_back(
              {{0, c, r},
               "=SUM($A$1:" + corner + "$" + std::to_string(r) + ")-" + std::to_string(c),
               width * r});
          covered += width * r;
        }
      }
      if (order == kColumns_) {
        std::stable_sort(formulas.begin(), formulas.end(), [](const Formula& a, const Formula& b) {
          return a.cell.column < b.cell.column;
        });
      } else if (order == kReversed) {
        std::reverse(formulas.begin(), formulas.end());
      } else if (order == kShuffled) {
        std::shuffle(formulas.begin(), formulas.end(), std::mt19937(7));
      }
      const Formula closing{{0, 0, 0},
                            "=SUM($A$2:$Z$" + std::to_string(kRows) + ")",
                            int64_t{kColumns} * (kRows - 1)};
      covered += closing.covers;
      if (shape == kCycleThroughA1First) {
        formulas.insert(formulas.begin(), closing);
      } else if (shape == kCycleThroughA1Last) {
        formulas.push_back(closing);
      } else {
        for (int32_t c = 0; c < kColumns; ++c) f.Number({0, c, 0}, c + 1);
      }
      const std::string name =
          "shape " + std::to_string(shape) + ", order " + std::to_string(order);
      // With A1 first, each formula after it closes the cycle it joins; with A1 last, A1
      // closes one cycle through all of them.
      for (size_t i = 0; i < formulas.size(); ++i) {
        const Formula& w = formulas[i];
        const bool acyclic = f.Formula(w.cell, std::u16string(w.text.begin(), w.text.end()));
        const bool closes = (shape == kCycleThroughA1First && i > 0) ||
                            (shape == kCycleThroughA1Last && i + 1 == formulas.size());
        ASSERT_EQ(acyclic, !closes) << name << ", formula " << i;
      }
      if (shape == kCycleThroughA1Last) {
        EXPECT_EQ(f.onCycle.size(), formulas.size() - 1) << name;
      }
      EXPECT_LE(f.graph.CycleCheckWork(), 5 * static_cast<uint64_t>(covered)) << name;
    }
  }
}

}  // namespace sheet::data_handler::ordered_cycle_check_test
