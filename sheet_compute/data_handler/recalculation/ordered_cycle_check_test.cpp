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

std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Every formula of the grid stands after the formulas it reads, whatever their sheet, or shares
// their item; an item of several cells is one cycle.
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
          if (t == x || !f.graph.FormulaOf(t)) continue;
          const uint32_t read = order.ItemOf(t);
          ASSERT_NE(read, kNone) << where;
          EXPECT_TRUE(read == item || order.Label(read) < order.Label(item))
              << where << ": " << Column(c) << r + 1 << " reads " << Column(t.column) << t.row + 1
              << " on sheet " << t.sheet << " and stands before it";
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

// As the change manager does before a cell changes: the old formula's links go, then the cell.
void UnlinkForChange(GraphFixture& f, const CellAddress& cell) {
  if (RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(cell)) {
    f.graph.LinkFormulaReferences(*old, cell, 1);
  }
  f.graph.ForgetCircular(cell);
}

// Random formulas over a small grid of two sheets, written, replaced (now and then reading what
// they read), cleared and linked ahead of their checks (as a structural change does), with the
// order dropped now and then (as cells moved): each verdict is the plain walk's, and the order
// stays true to the links.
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
        // Now and then a formula entered again reading what it read, in the change manager's
        // order (its split waits for it).
        const RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(cell);
        const bool again = old && any(4) == 0;
        const std::u16string written = again ? old->GetFormulaText(cell) + u"+1" : text(cell);
        if (again) {
          UnlinkForChange(f, cell);
        } else {
          unlink(cell);
        }
        const bool acyclic = f.Formula(cell, written);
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

// The items of the grid's formulas are their cycles: two cells share one exactly when each
// reaches the other.
void ExpectItemsAreCycles(GraphFixture& f, const std::vector<CellAddress>& cells,
                          const std::string& where) {
  const CFormulaOrder& order = f.graph.OrderedCheck().Order();
  for (const CellAddress& x : cells) {
    for (const CellAddress& y : cells) {
      if (x == y || !f.graph.FormulaOf(x) || !f.graph.FormulaOf(y)) continue;
      const bool together = order.ItemOf(x) == order.ItemOf(y);
      EXPECT_EQ(together, f.ReachesByPlainWalk(x, y) && f.ReachesByPlainWalk(y, x))
          << where << ": " << Column(x.column) << x.row + 1 << " on sheet " << x.sheet << " and "
          << Column(y.column) << y.row + 1 << " on sheet " << y.sheet;
    }
  }
}

// A cell of a cycle gets a new formula (or a number): the order keeps itself and splits the
// cycle's item into the cycles that are left, in its place, so the rewrite costs the cycle's
// own cells. After the old formula is unlinked the order is still there and true to the links;
// after the new one is placed its items are the cycles the plain walk finds.
TEST(OrderedCycleCheckTest, ARewriteOnACycleSplitsItsItem) {
  struct Case {
    const char* name;
    std::vector<std::pair<CellAddress, std::string>> formulas;  // in this order
    CellAddress rewritten;
    std::string text;  // empty: a number
    bool circular;     // the rewritten cell's verdict
  };
  const CellAddress a1{0, 0, 0}, b1{0, 1, 0}, c1{0, 2, 0}, d1{0, 3, 0}, e1{0, 4, 0};
  const CellAddress f1{0, 5, 0}, g1{0, 6, 0}, a2{0, 0, 1};
  const CellAddress otherA1{1, 0, 0}, otherB1{1, 1, 0};
  // Three cycles of two, chained round into one: B1 reads C1, D1 reads E1, F1 reads A1. G1 reads
  // the whole row and A2 reads G1 (readers of the cycle, outside it).
  const std::vector<std::pair<CellAddress, std::string>> chained = {
      {g1, "=SUM(A1:F1)"}, {a2, "=G1"},    {a1, "=B1"}, {b1, "=A1+C1"},
      {c1, "=D1"},         {d1, "=C1+E1"}, {e1, "=F1"}, {f1, "=E1+A1"}};
  const std::vector<Case> cases = {
      {"a cycle of two, rewritten on it", {{a1, "=B1"}, {b1, "=A1"}}, a1, "=B1+1", true},
      {"a cycle of two, broken", {{a1, "=B1"}, {b1, "=A1"}}, b1, "=7", false},
      {"a cycle of two, a number", {{a1, "=B1"}, {b1, "=A1"}}, b1, "", false},
      {"one cycle into three", chained, f1, "=E1", true},
      {"one cycle into three, the link in the middle gone", chained, d1, "=C1", true},
      {"one cycle into single cells", chained, a1, "=1", false},
      {"one cycle, another way round", chained, c1, "=D1+A2", true},
      {"a self-reading cell left alone", {{a1, "=B1+A1"}, {b1, "=A1"}}, b1, "=2", false},
      {"a self-reading cell rewritten", {{a1, "=B1+A1"}, {b1, "=A1"}}, a1, "=B1", true},
      {"across sheets, broken",
       {{a1, "='1'!A1"}, {otherA1, "='0'!A1+'0'!B1"}, {b1, "='1'!B1"}, {otherB1, "='0'!B1"}},
       otherA1,
       "='0'!B1",
       false},
      {"across sheets, into two",
       {{a1, "='1'!A1"}, {otherA1, "='0'!A1+'0'!B1"}, {b1, "='1'!B1+'1'!A1"}, {otherB1, "='0'!B1"}},
       b1,
       "='1'!B1",
       true},
  };
  for (const Case& c : cases) {
    GraphFixture f(2);
    std::vector<CellAddress> cells;
    for (const auto& [cell, text] : c.formulas) {
      f.Formula(cell, std::u16string(text.begin(), text.end()));
      cells.push_back(cell);
    }
    ASSERT_TRUE(f.graph.OrderedCheck().Valid()) << c.name;
    // As the change manager does: the old formula's links go, then the cell changes.
    if (RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(c.rewritten)) {
      f.graph.LinkFormulaReferences(*old, c.rewritten, 1);
    }
    f.graph.ForgetCircular(c.rewritten);
    EXPECT_TRUE(f.graph.OrderedCheck().Valid()) << c.name << ": the order was dropped";
    EXPECT_TRUE(f.graph.OrderedCheck().Order().Consistent()) << c.name;
    EXPECT_EQ(f.graph.OrderedCheck().Order().ItemOf(c.rewritten), kNone) << c.name;
    if (c.text.empty()) {
      f.Number(c.rewritten, 3);
    } else {
      EXPECT_EQ(f.Formula(c.rewritten, std::u16string(c.text.begin(), c.text.end())), !c.circular)
          << c.name;
    }
    EXPECT_TRUE(f.graph.OrderedCheck().Valid()) << c.name;
    ExpectOrderTrue(f, 2, 7, 2, c.name);
    ExpectItemsAreCycles(f, cells, c.name);
    // The recalculation's question, which the order answers now.
    for (const CellAddress& cell : cells) {
      if (RefPtr<formula::CFormulaRep> formula = f.graph.FormulaOf(cell)) {
        f.graph.RememberCircular(cell);
        EXPECT_EQ(f.graph.StillCircular(cell, *formula), f.OnCycleByPlainWalk(cell)) << c.name;
        f.graph.NoteRequestComing();
      }
    }
  }
}

// A cell on a cycle of two under a sheet of formulas that each read the rows above, rewritten
// again and again (as a host edits one cell): each rewrite costs what its own cycle and
// references cover, not a pass over the sheet's formulas (which rebuilt the order each time).
TEST(OrderedCycleCheckTest, RewritesOnACycleCostTheirOwnCycle) {
  constexpr int32_t kColumns = 26;
  constexpr int32_t kRows = 40;
  constexpr int kRewrites = 30;
  GraphFixture f;
  f.graph.SetSearchComparison(false);
  for (int32_t c = 0; c < kColumns; ++c) f.Number({0, c, 0}, c + 1);
  for (int32_t r = 1; r + 1 < kRows; ++r) {
    for (int32_t c = 0; c < kColumns; ++c) {
      const std::string text = "=SUM($A$1:$Z$" + std::to_string(r) + ")-" + std::to_string(c);
      ASSERT_TRUE(f.Formula({0, c, r}, std::u16string(text.begin(), text.end())));
    }
  }
  const CellAddress y{0, 24, kRows - 1};
  const CellAddress z{0, 25, kRows - 1};
  const std::string last = std::to_string(kRows);
  EXPECT_TRUE(f.Formula(z, Utf16("=Y" + last)));
  EXPECT_FALSE(f.Formula(y, Utf16("=Z" + last)));
  const uint64_t before = f.graph.CycleCheckWork();
  for (int i = 0; i < kRewrites; ++i) {
    RefPtr<formula::CFormulaRep> old = f.graph.FormulaOf(y);
    f.graph.LinkFormulaReferences(*old, y, 1);
    f.graph.ForgetCircular(y);
    EXPECT_FALSE(f.Formula(y, Utf16("=Z" + last + "+" + std::to_string(i)))) << i;
    EXPECT_EQ(f.onCycle, std::vector<CellAddress>{z}) << i;
  }
  EXPECT_LE(f.graph.CycleCheckWork() - before, 20u * kRewrites);
}

// A cell of a cycle entered again reading what it read goes back into its item, whatever came
// between: a number written in it first (its split waits beyond the request), and then the
// recalculation's question, another cell of the cycle entered again, or a new reader. Each
// verdict is the plain walk's, and the items are the cycles.
TEST(OrderedCycleCheckTest, ACellEnteredAgainReadingTheSameKeepsItsCycle) {
  const CellAddress a1{0, 0, 0}, b1{0, 1, 0}, c1{0, 2, 0}, d1{0, 3, 0}, e1{0, 4, 0};
  const CellAddress f1{0, 5, 0}, g1{0, 6, 0}, a2{0, 0, 1};
  // A1 -> B1 -> ... -> F1 -> A1, G1 reads the row.
  const std::vector<std::pair<CellAddress, std::string>> ring = {
      {g1, "=SUM(A1:F1)"}, {a1, "=B1"}, {b1, "=C1+1"}, {c1, "=D1"},
      {d1, "=E1*2"},       {e1, "=F1"}, {f1, "=A1"}};
  enum Between { kNothing, kNumber, kNumberAsked, kNumberOtherCell, kNumberReader };
  struct Case {
    const char* name;
    Between between;
    std::string text;  // A1's new formula
    bool circular;
  };
  const std::vector<Case> cases = {
      {"entered again", kNothing, "=B1+1", true},
      {"reading more", kNothing, "=B1+D1", true},
      {"reading less", kNothing, "=C1", true},
      {"reading off the cycle", kNothing, "=A2", false},
      {"a number between", kNumber, "=B1", true},
      {"a number between, asked meanwhile", kNumberAsked, "=B1-1", true},
      {"a number between, another cell of the cycle entered again", kNumberOtherCell, "=B1", true},
      {"a number between, a reader written", kNumberReader, "=B1*3", true},
      {"a number between, reading less", kNumber, "=C1", true},
  };
  for (const Case& c : cases) {
    GraphFixture f;
    std::vector<CellAddress> cells{a2};
    for (const auto& [cell, text] : ring) {
      f.Formula(cell, Utf16(text));
      cells.push_back(cell);
    }
    UnlinkForChange(f, a1);
    if (c.between != kNothing) {
      f.Number(a1, 3);
      UnlinkForChange(f, a1);  // as the request that writes the formula again
    }
    if (c.between == kNumberAsked) {
      for (const CellAddress& cell : {b1, d1, f1}) {
        f.graph.RememberCircular(cell);
        EXPECT_FALSE(f.graph.StillCircular(cell, *f.graph.FormulaOf(cell))) << c.name;
        f.graph.NoteRequestComing();
      }
    } else if (c.between == kNumberOtherCell) {
      UnlinkForChange(f, d1);
      EXPECT_TRUE(f.Formula(d1, Utf16("=E1*2"))) << c.name;
    } else if (c.between == kNumberReader) {
      EXPECT_TRUE(f.Formula(a2, Utf16("=C1+F1"))) << c.name;
    }
    EXPECT_EQ(f.Formula(a1, Utf16(c.text)), !c.circular) << c.name;
    EXPECT_EQ(f.onCycle.empty(), !c.circular) << c.name;
    for (const CellAddress& other : f.onCycle) {
      EXPECT_TRUE(f.ReachesByPlainWalk(a1, other) && f.ReachesByPlainWalk(other, a1)) << c.name;
    }
    for (const CellAddress& cell : cells) {
      if (RefPtr<formula::CFormulaRep> formula = f.graph.FormulaOf(cell)) {
        f.graph.RememberCircular(cell);
        EXPECT_EQ(f.graph.StillCircular(cell, *formula), f.OnCycleByPlainWalk(cell))
            << c.name << ", " << Column(cell.column) << cell.row + 1;
        f.graph.NoteRequestComing();
      }
    }
    EXPECT_TRUE(f.graph.OrderedCheck().Valid()) << c.name;
    ExpectOrderTrue(f, 1, 7, 2, c.name);
    ExpectItemsAreCycles(f, cells, c.name);
  }
}

// A cell of a long cycle entered again and again reading the same cell (as a host edits it):
// each time costs a step and the cycle's cells named once, not a split of the cycle into its
// cells and a search through all of them to join them again.
TEST(OrderedCycleCheckTest, ACycleCellEnteredAgainCostsNoSplit) {
  constexpr int32_t kCells = 200;
  constexpr int kRewrites = 20;
  GraphFixture f;
  f.graph.SetSearchComparison(false);
  for (int32_t r = 0; r < kCells; ++r) {
    const std::string text = "=A" + std::to_string((r + 1) % kCells + 1) + "+1";
    f.Formula({0, 0, r}, Utf16(text));
  }
  const CellAddress a1{0, 0, 0};
  const uint64_t before = f.graph.CycleCheckWork();
  for (int i = 0; i < kRewrites; ++i) {
    UnlinkForChange(f, a1);
    EXPECT_FALSE(f.Formula(a1, Utf16("=A2+" + std::to_string(i)))) << i;
    EXPECT_EQ(f.onCycle.size(), static_cast<size_t>(kCells - 1)) << i;
  }
  EXPECT_LE(f.graph.CycleCheckWork() - before, uint64_t{2 * kCells} * kRewrites);
  ExpectOrderTrue(f, 1, 1, kCells, "after the rewrites");
}

// Sheets that read each other: the order answers every check, so the checks cost a few times
// what the formulas' own references cover, in any order; before, the search answered (its cost
// out of row order grew with the cube of the workbook). Each sheet is 26 x 12 (row 1 numbers).
TEST(OrderedCycleCheckTest, ChecksAcrossSheetsCostWhatTheReferencesCover) {
  constexpr int32_t kColumns = 26;
  constexpr int32_t kRows = 12;
  struct Formula {
    CellAddress cell;
    std::string text;
    int64_t covers;
    bool closes;  // the formula closes a cycle
  };
  enum Shape { kRing, kRingClosed, kSameCellRing };
  enum Order { kSheetBySheet, kColumns_, kSheetsReversed, kShuffled };
  const char* shapeNames[] = {"a ring of rectangles", "the ring closed by one formula",
                              "each cell reading the next sheet's"};
  for (const Shape shape : {kRing, kRingClosed, kSameCellRing}) {
    const int32_t sheets = shape == kSameCellRing ? 5 : 2;
    for (const Order order : {kSheetBySheet, kColumns_, kSheetsReversed, kShuffled}) {
      GraphFixture f(sheets);
      f.graph.SetSearchComparison(false);
      std::vector<Formula> formulas;
      int64_t covered = 0;
      for (int32_t s = 0; s < sheets; ++s) {
        const std::string next = "'" + std::to_string((s + 1) % sheets) + "'!";
        for (int32_t c = 0; c < kColumns; ++c) f.Number({s, c, 0}, c + 1);
        for (int32_t r = 1; r < kRows; ++r) {
          for (int32_t c = 0; c < kColumns; ++c) {
            const std::string above = "$A$1:$Z$" + std::to_string(r);
            if (shape == kSameCellRing) {
              // A cycle of one cell per sheet through every sheet.
              const std::string own = Column(c) + std::to_string(r + 1);
              // It reads one cell, and one cell reads it.
              formulas.push_back(
                  {{s, c, r}, "=" + next + own + "+" + std::to_string(c), 2, s + 1 == sheets});
              covered += 2;
            } else {
              formulas.push_back(
                  {{s, c, r},
                   "=SUM(" + above + ")+SUM(" + next + above + ")-" + std::to_string(c),
                   2 * kColumns * r,
                   false});
              covered += 2 * kColumns * r;
            }
          }
        }
      }
      if (order == kColumns_) {
        std::stable_sort(formulas.begin(), formulas.end(), [](const Formula& a, const Formula& b) {
          return a.cell.column < b.cell.column;
        });
      } else if (order == kSheetsReversed) {
        std::stable_sort(formulas.begin(), formulas.end(), [](const Formula& a, const Formula& b) {
          return a.cell.sheet > b.cell.sheet;
        });
      } else if (order == kShuffled) {
        std::shuffle(formulas.begin(), formulas.end(), std::mt19937(11));
      }
      if (shape == kRingClosed) {
        // A1 of the first sheet reads the bottom row of the last: every formula lies on it.
        formulas.push_back({{0, 0, 0},
                            "=SUM('" + std::to_string(sheets - 1) + "'!$A$" +
                                std::to_string(kRows) + ":$Z$" + std::to_string(kRows) + ")",
                            kColumns,
                            true});
        covered += kColumns;
      }
      const std::string name = std::string(shapeNames[shape]) + ", order " + std::to_string(order);
      // In the ring of same cells, the cycle of a cell closes with the last of its five.
      std::vector<int> written(static_cast<size_t>(kColumns * kRows), 0);
      for (size_t i = 0; i < formulas.size(); ++i) {
        const Formula& w = formulas[i];
        const bool acyclic = f.Formula(w.cell, Utf16(w.text));
        bool closes = w.closes;
        if (shape == kSameCellRing) {
          closes = ++written[static_cast<size_t>(w.cell.row * kColumns + w.cell.column)] == sheets;
        }
        ASSERT_EQ(acyclic, !closes) << name << ", formula " << i;
      }
      EXPECT_TRUE(f.graph.OrderedCheck().Valid()) << name;
      EXPECT_LE(f.graph.CycleCheckWork(), 5 * static_cast<uint64_t>(covered)) << name;
    }
  }
}

// Small sheets on one cycle through all of them: row 2 of each reads the neighbours' row 3 and
// row 3 their row 2, entered sheet by sheet, so that every formula joins the one cycle that the
// sheets before it make. Joining it costs what the formula links, not the cycle's size: a cycle
// found before is taken as its group, never listed cell by cell again.
TEST(OrderedCycleCheckTest, JoiningALargeCycleCostsWhatTheFormulaLinks) {
  constexpr int32_t kSheets = 40;
  constexpr int32_t kColumns = 26;
  GraphFixture f(kSheets);
  f.graph.SetSearchComparison(false);
  int64_t covered = 0;
  for (int32_t s = 0; s < kSheets; ++s) {
    for (int32_t c = 0; c < kColumns; ++c) f.Number({s, c, 0}, c + 1);
  }
  for (int32_t s = 0; s < kSheets; ++s) {
    const std::string previous = "'" + std::to_string((s + kSheets - 1) % kSheets) + "'!";
    const std::string next = "'" + std::to_string((s + 1) % kSheets) + "'!";
    for (int32_t r = 1; r <= 2; ++r) {
      const std::string other = std::to_string(r == 1 ? 3 : 2);
      for (int32_t c = 0; c < kColumns; ++c) {
        const std::string text = "=SUM($A$1:$Z$" + std::to_string(r) + ")+SUM(" + previous + "$A$" +
                                 other + ":$Z$" + other + ")+SUM(" + next + "$A$" + other + ":$Z$" +
                                 other + ")-" + std::to_string(c);
        f.Formula({s, c, r}, Utf16(text));
        covered += kColumns * (r + 2);
      }
    }
  }
  // Every formula lies on the cycle.
  for (const int32_t s : {0, kSheets / 2, kSheets - 1}) {
    EXPECT_TRUE(f.graph.IsCircular({s, 3, 1}, *f.graph.FormulaOf({s, 3, 1}))) << "sheet " << s;
  }
  EXPECT_TRUE(f.graph.OrderedCheck().Valid());
  EXPECT_LE(f.graph.CycleCheckWork(), 5 * static_cast<uint64_t>(covered));
}

// A ring of sheets entered sheet by sheet, row by row, each formula reading the rows above it
// here and on the next sheet: no cycle of cells. The last sheet closes the ring. Each of its rows
// brings a diagonal of the other sheets' rows ahead of it, found by a search through formulas
// whose rectangles nest (every formula of a row reads the rectangle of the row above and more),
// which walks each sheet's rectangle once rather than once per formula it passes. So the last
// sheet's checks cost at most twice what its own references cover, however many sheets the ring
// has; before, it grew with the sheets of the ring (2.2 times at 3 sheets, 3.6 at 6).
TEST(OrderedCycleCheckTest, ClosingARingOfSheetsCostsWhatItsReferencesCover) {
  constexpr int32_t kColumns = 26;
  constexpr int32_t kRows = 16;
  for (const int32_t sheets : {3, 6}) {
    GraphFixture f(sheets);
    f.graph.SetSearchComparison(false);
    uint64_t before = 0;
    int64_t covered = 0;  // by the last sheet's references
    for (int32_t s = 0; s < sheets; ++s) {
      for (int32_t c = 0; c < kColumns; ++c) f.Number({s, c, 0}, c + 1);
    }
    for (int32_t s = 0; s < sheets; ++s) {
      if (s + 1 == sheets) before = f.graph.CycleCheckWork();
      const std::string next = "'" + std::to_string((s + 1) % sheets) + "'!";
      for (int32_t r = 1; r < kRows; ++r) {
        const std::string above = "$A$1:$Z$" + std::to_string(r);
        for (int32_t c = 0; c < kColumns; ++c) {
          ASSERT_TRUE(f.Formula({s, c, r}, Utf16("=SUM(" + above + ")+SUM(" + next + above + ")-" +
                                                 std::to_string(c))));
          if (s + 1 == sheets) covered += 2 * kColumns * r;
        }
      }
    }
    EXPECT_TRUE(f.graph.OrderedCheck().Valid()) << sheets << " sheets";
    ExpectOrderTrue(f, sheets, kColumns, kRows, std::to_string(sheets) + " sheets");
    EXPECT_LE(f.graph.CycleCheckWork() - before, 2 * static_cast<uint64_t>(covered))
        << sheets << " sheets";
  }
}

}  // namespace sheet::data_handler::ordered_cycle_check_test
