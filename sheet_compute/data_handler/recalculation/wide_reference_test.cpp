// Formulas that read huge ranges (more cells than any sheet holds): cycles through them are found
// and their readers follow later writes, without walking the referenced cells one by one.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::TestEngine;

class WideReferenceTest : public ::testing::TestWithParam<bool> {};

TEST_P(WideReferenceTest, CyclesThroughWideRangesShowCirc) {
  struct Case {
    std::vector<std::pair<const char*, const char16_t*>> formulas;
    std::vector<const char*> circular;
    std::vector<std::pair<const char*, const char*>> values;
  };
  const std::vector<Case> cases = {
      // The formula's own cell lies in the column it sums.
      {{{"A1", u"=SUM(A1:A100000000)"}}, {"A1"}, {}},
      {{{"B5", u"=SUM(A1:Z2000000000)"}}, {"B5"}, {}},
      // A two-cell cycle whose one edge is a whole column, written in both orders.
      {{{"B1", u"=SUM(A1:A100000000)"}, {"A7", u"=B1+1"}}, {"B1", "A7"}, {}},
      {{{"A7", u"=B1+1"}, {"B1", u"=SUM(A1:A100000000)"}}, {"A7", "B1"}, {}},
      // Three cells, the wide edge in the middle of the cycle, closed last.
      {{{"C1", u"=D1"}, {"E1", u"=SUM(C1:C100000000)"}, {"D1", u"=E1"}}, {"C1", "D1", "E1"}, {}},
      {{{"D1", u"=E1"}, {"E1", u"=SUM(C1:C100000000)"}, {"C1", u"=D1"}}, {"C1", "D1", "E1"}, {}},
      // A formula beside the column is no cycle.
      {{{"A3", u"=2"}, {"B1", u"=SUM(A1:A100000000)"}, {"C1", u"=B1+1"}},
       {},
       {{"B1", "2"}, {"C1", "3"}}},
  };
  for (const Case& c : cases) {
    TestEngine e(GetParam());
    for (const auto& [cell, text] : c.formulas) e.Formula(At(cell), text);
    for (const char* cell : c.circular) EXPECT_EQ(e.Show(At(cell)), "#CIRC!") << cell;
    for (const auto& [cell, value] : c.values) EXPECT_EQ(e.Show(At(cell)), value) << cell;
  }
}

TEST_P(WideReferenceTest, ReadersOfWideRangesFollowLaterWrites) {
  TestEngine e(GetParam());
  e.Formula(At("B1"), u"=SUM(A1:A100000000)");
  e.Formula(At("C1"), u"=B1*2");
  EXPECT_EQ(e.Show(At("C1")), "0");
  e.Number(At("A500"), 4);
  e.Number(At("A2"), 1);
  EXPECT_EQ(e.Show(At("B1")), "5");
  EXPECT_EQ(e.Show(At("C1")), "10");
  // Replaced by a narrow formula, B1 no longer follows column A.
  e.Formula(At("B1"), u"=A2");
  e.Number(At("A500"), 100);
  EXPECT_EQ(e.Show(At("C1")), "2");
}

TEST_P(WideReferenceTest, CycleBrokenByLaterWrite) {
  TestEngine e(GetParam());
  e.Formula(At("B1"), u"=SUM(A1:A100000000)");
  e.Formula(At("A2"), u"=B1+1");
  EXPECT_EQ(e.Show(At("B1")), "#CIRC!");
  e.Number(At("A2"), 3);
  EXPECT_EQ(e.Show(At("B1")), "3");
}

INSTANTIATE_TEST_SUITE_P(WorkerAndInline, WideReferenceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Worker" : "Inline"; });

}  // namespace
}  // namespace sheet::data_handler
