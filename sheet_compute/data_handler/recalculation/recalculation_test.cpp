#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::TestEngine;

// Every behaviour runs both with the worker thread and inline on the caller's thread.
class RecalculationTest : public ::testing::TestWithParam<bool> {
 protected:
  TestEngine engine{GetParam()};
};

TEST_P(RecalculationTest, ChainRecomputesInDependencyOrder) {
  engine.Number(At("A1"), 1);
  engine.Formula(At("B1"), u"=A1+1");
  engine.Formula(At("C1"), u"=B1*2");
  engine.Formula(At("D1"), u"=A1+C1");
  EXPECT_EQ(engine.Show(At("D1")), "5");

  std::vector<std::string> order;
  {
    auto guard = engine.handler->GetConsistentAccessGuard();
    engine.handler->SetChangeCallback(
        [&](EChangeCode code, const std::vector<CellRange>& ranges, int32_t) {
          if (code != ValuesChanged || ranges.size() != 1) return;
          order.push_back(std::string(1, static_cast<char>('A' + ranges[0].column)));
        });
  }
  engine.Number(At("A1"), 5);
  EXPECT_EQ(engine.Show(At("D1")), "17");
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST_P(RecalculationTest, InputsWrittenAfterTheirFormulas) {
  engine.Formula(At("C1"), u"=B1*2");
  engine.Formula(At("B1"), u"=A1+1");
  engine.Number(At("A1"), 4);
  EXPECT_EQ(engine.Show(At("C1")), "10");
}

TEST_P(RecalculationTest, CyclesShowCircEvenThroughArithmetic) {
  struct Case {
    std::vector<std::pair<const char*, const char16_t*>> formulas;
  };
  const std::vector<Case> cases = {
      {{{"A1", u"=A1+1"}}},
      {{{"A1", u"=B1"}, {"B1", u"=A1"}}},
      {{{"A1", u"=B1+1"}, {"B1", u"=C1*2"}, {"C1", u"=A1-3"}}},
      {{{"A1", u"=IF(ISERROR(B1),1,B1)"}, {"B1", u"=A1+1"}}},
  };
  for (const Case& c : cases) {
    TestEngine e(GetParam());
    for (const auto& [cell, text] : c.formulas) e.Formula(At(cell), text);
    for (const auto& [cell, text] : c.formulas) EXPECT_EQ(e.Show(At(cell)), "#CIRC!") << cell;
  }
}

// Cycles closed through ranges and in either direction of the write order, next to chains
// that only look close to one: what each cell shows once everything is written.
TEST_P(RecalculationTest, CyclesThroughRangesInAnyWriteOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char16_t*>> formulas;
    std::vector<std::pair<const char*, const char*>> shown;
  };
  const std::vector<Case> cases = {
      // A range that covers its own formula cell.
      {{{"B2", u"=SUM(A1:C3)"}}, {{"B2", "#CIRC!"}}},
      // Closed by the last write, whose readers reach a cell inside a range it reads.
      {{{"A1", u"=SUM(B1:B5)"}, {"B3", u"=C1+1"}, {"C1", u"=A1*2"}},
       {{"A1", "#CIRC!"}, {"B3", "#CIRC!"}, {"C1", "#CIRC!"}}},
      // Closed by a range formula whose first formula cell read ends a long chain.
      {{{"B1", u"=A1+1"},
        {"C1", u"=B1+1"},
        {"D1", u"=C1+1"},
        {"A1", u"=SUM(E1:E2)"},
        {"E2", u"=D1"}},
       {{"A1", "#CIRC!"}, {"B1", "#CIRC!"}, {"C1", "#CIRC!"}, {"D1", "#CIRC!"}, {"E2", "#CIRC!"}}},
      // Readers already waiting on the new cell, none of them read by it.
      {{{"A1", u"=SUM(B1:B3)"}, {"B2", u"=C1+1"}, {"C1", u"=D1*2"}, {"D1", u"=E1+3"}},
       {{"A1", "7"}, {"B2", "7"}, {"C1", "6"}, {"D1", "3"}}},
      // The first formula cell read reads a range next to, not over, the new cell.
      {{{"A2", u"=B1+1"}, {"B1", u"=SUM(A3:A9)"}, {"A3", u"=5"}},
       {{"A2", "6"}, {"B1", "5"}, {"A3", "5"}}},
  };
  for (const Case& c : cases) {
    TestEngine e(GetParam());
    for (const auto& [cell, text] : c.formulas) e.Formula(At(cell), text);
    for (const auto& [cell, shown] : c.shown) EXPECT_EQ(e.Show(At(cell)), shown) << cell;
  }
}

// Cycles across sheets and cycles closed or broken by rewriting a formula: what each cell shows
// once everything is written.
TEST_P(RecalculationTest, CyclesAcrossSheetsAndByRewrites) {
  struct Case {
    std::vector<std::tuple<const char*, int32_t, const char16_t*>> formulas;
    std::vector<std::tuple<const char*, int32_t, const char*>> shown;
  };
  const std::vector<Case> cases = {
      {{{"A1", 0, u"='1'!A1+1"}, {"A1", 1, u"='0'!A1*2"}},
       {{"A1", 0, "#CIRC!"}, {"A1", 1, "#CIRC!"}}},
      {{{"B2", 1, u"=SUM('0'!A1:C3)"}, {"B2", 0, u"='1'!B2"}},
       {{"B2", 1, "#CIRC!"}, {"B2", 0, "#CIRC!"}}},
      {{{"B2", 1, u"=SUM('0'!A1:C3)"}, {"D4", 0, u"='1'!B2+1"}, {"A1", 0, u"=2"}},
       {{"B2", 1, "2"}, {"D4", 0, "3"}}},
      // Rewritten to close a cycle, then to break it again.
      {{{"A1", 0, u"=B1+1"}, {"B1", 0, u"=C1"}, {"C1", 0, u"=5"}, {"C1", 0, u"=A1"}},
       {{"A1", 0, "#CIRC!"}, {"B1", 0, "#CIRC!"}, {"C1", 0, "#CIRC!"}}},
      {{{"A1", 0, u"=B1+1"}, {"B1", 0, u"=A1"}, {"B1", 0, u"=4"}},
       {{"A1", 0, "5"}, {"B1", 0, "4"}}},
  };
  for (const Case& c : cases) {
    TestEngine e(GetParam(), 2);
    for (const auto& [cell, sheet, text] : c.formulas) e.Formula(At(cell, sheet), text);
    for (const auto& [cell, sheet, shown] : c.shown) {
      EXPECT_EQ(e.Show(At(cell, sheet)), shown) << cell << " on sheet " << sheet;
    }
  }
}

TEST_P(RecalculationTest, CycleBrokenByLaterWrite) {
  engine.Formula(At("A1"), u"=B1+1");
  engine.Formula(At("B1"), u"=A1*2");
  EXPECT_EQ(engine.Show(At("B1")), "#CIRC!");
  engine.Number(At("A1"), 5);
  EXPECT_EQ(engine.Show(At("A1")), "5");
  EXPECT_EQ(engine.Show(At("B1")), "10");
}

TEST_P(RecalculationTest, DiamondIsNotCircular) {
  engine.Formula(At("A1"), u"=B1+C1");
  engine.Formula(At("B1"), u"=D1");
  engine.Formula(At("C1"), u"=D1");
  engine.Number(At("D1"), 3);
  EXPECT_EQ(engine.Show(At("A1")), "6");
}

TEST_P(RecalculationTest, ValueReplacingFormulaUnlinksIt) {
  engine.Number(At("A1"), 1);
  engine.Formula(At("B1"), u"=A1*10");
  engine.Formula(At("C1"), u"=B1+1");
  EXPECT_EQ(engine.Show(At("C1")), "11");
  engine.Number(At("B1"), 7);
  engine.Number(At("A1"), 2);
  EXPECT_EQ(engine.Show(At("B1")), "7");
  EXPECT_EQ(engine.Show(At("C1")), "8");
  bool hasFormula = true;
  auto guard = engine.handler->GetConsistentAccessGuard();
  const CellAddress b1 = At("B1");
  engine.handler->HasFormula(0, &b1, &hasFormula);
  EXPECT_FALSE(hasFormula);
}

TEST_P(RecalculationTest, ResultsStoredByType) {
  engine.Number(At("B1"), 2.5);
  engine.Text(At("B3"), u"word");
  engine.Formula(At("A1"), u"=B1>1");
  engine.Formula(At("A2"), u"=B1:C2");
  engine.Formula(At("A3"), u"=B3:C4");
  engine.Formula(At("A4"), u"=D9:E9");
  engine.Formula(At("A6"), u"=1 2");
  engine.Formula(At("A7"), u"B1*2");
  EXPECT_EQ(engine.Show(At("A1")), "TRUE");
  EXPECT_EQ(engine.Show(At("A2")), "2.5");
  EXPECT_EQ(engine.Show(At("A3")), "word");
  EXPECT_EQ(engine.Show(At("A4")), "");
  EXPECT_EQ(engine.Show(At("A6")).front(), '#');
  EXPECT_EQ(engine.Show(At("A7")), "5");
}

TEST_P(RecalculationTest, FormulaAcrossSheetsFollowsItsInput) {
  TestEngine e(GetParam(), 2);
  e.Formula(At("A1", 0), u"=1!B2*3");
  e.Number(At("B2", 1), 4);
  EXPECT_EQ(e.Show(At("A1", 0)), "12");
}

// Chains far deeper than any call stack could follow recursively. Inline mode recomputes the
// rest of the chain after every write, so only the worker takes the reverse order.
TEST_P(RecalculationTest, DeepChains) {
  constexpr int kLength = 60000;
  const std::vector<bool> orders =
      GetParam() ? std::vector<bool>{false, true} : std::vector<bool>{false};
  for (bool reverse : orders) {
    TestEngine e(GetParam());
    auto cell = [](int i) { return CellAddress{0, i % 20, i / 20}; };
    auto write = [&](int i) {
      if (i == 0) {
        e.Number(cell(0), 1);
      } else {
        const CellAddress prev = cell(i - 1);
        std::string a1 = "=";
        int c = prev.column + 1;
        std::string letters;
        while (c > 0) {
          letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
          c = (c - 1) / 26;
        }
        a1 += letters + std::to_string(prev.row + 1) + "+1";
        e.Formula(cell(i), std::u16string(a1.begin(), a1.end()));
      }
    };
    for (int k = 0; k < kLength; ++k) write(reverse ? kLength - 1 - k : k);
    EXPECT_EQ(e.Show(cell(kLength - 1)), std::to_string(kLength)) << reverse;
    e.Number(cell(0), 2);
    EXPECT_EQ(e.Show(cell(kLength - 1)), std::to_string(kLength + 1)) << reverse;
  }
}

INSTANTIATE_TEST_SUITE_P(WorkerAndInline, RecalculationTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Worker" : "Inline"; });

}  // namespace
}  // namespace sheet::data_handler
