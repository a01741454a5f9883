#include "data_handler/dependency_graph.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "data_handler/engine_test_support.h"
#include "data_handler/graph_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::GraphFixture;

// Every cell comes after the cells that read it, and each once, also where two paths meet.
TEST(DependencyGraphTest, DependentsComeAfterTheirReadersInPostOrder) {
  GraphFixture f;
  f.Number(At("A1"), 1);
  f.Formula(At("B1"), u"=A1+1");
  f.Formula(At("C1"), u"=B1*2");
  f.Formula(At("D1"), u"=A1+C1");
  EXPECT_EQ(f.graph.CollectDependents({At("A1")}),
            (std::vector<CellAddress>{At("D1"), At("C1"), At("B1"), At("A1")}));
  EXPECT_EQ(f.graph.CollectDependents({At("C1"), At("B1")}),
            (std::vector<CellAddress>{At("D1"), At("C1"), At("B1")}));

  RefPtr<formula::CFormulaRep> b1 = f.graph.FormulaOf(At("B1"));
  ASSERT_TRUE(b1);
  f.graph.LinkFormulaReferences(*b1, At("B1"), 1);
  EXPECT_EQ(f.graph.CollectDependents({At("A1")}), (std::vector<CellAddress>{At("D1"), At("A1")}));
}

// The verdict of the cycle check for each formula in write order (false: circular).
TEST(DependencyGraphTest, CycleCheckOfEachNewFormula) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char16_t*>> formulas;
    std::vector<bool> acyclic;
  };
  const std::vector<Case> cases = {
      {"diamond", {{"A1", u"=B1+C1"}, {"B1", u"=D1"}, {"C1", u"=D1"}}, {true, true, true}},
      {"reads itself", {{"A1", u"=A1+1"}}, {false}},
      {"range over itself", {{"B2", u"=SUM(A1:C3)"}}, {false}},
      {"two cells", {{"A1", u"=B1"}, {"B1", u"=A1"}}, {true, false}},
      {"closed through a range",
       {{"A1", u"=SUM(B1:B5)"}, {"B3", u"=C1+1"}, {"C1", u"=A1*2"}},
       {true, true, false}},
      {"readers waiting, none read back",
       {{"A1", u"=SUM(B1:B3)"}, {"B2", u"=C1+1"}, {"C1", u"=D1*2"}, {"D1", u"=E1+3"}},
       {true, true, true, true}},
      // Once a cycle stands, a formula that reaches it is reported with it.
      {"reads a cycle", {{"A1", u"=B1"}, {"B1", u"=A1"}, {"C1", u"=A1+1"}}, {true, false, false}},
  };
  for (const Case& c : cases) {
    GraphFixture f;
    std::vector<bool> verdicts;
    for (const auto& [cell, text] : c.formulas) verdicts.push_back(f.Formula(At(cell), text));
    EXPECT_EQ(verdicts, c.acyclic) << c.name;
  }
}

}  // namespace
}  // namespace sheet::data_handler
