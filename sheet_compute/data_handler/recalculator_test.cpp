#include "data_handler/recalculator.h"

#include <gtest/gtest.h>

#include <vector>

#include "data_handler/engine_test_support.h"
#include "data_handler/graph_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::GraphFixture;

TEST(RecalculatorTest, ChangedCellRecomputesItsReadersInDependencyOrder) {
  GraphFixture f;
  f.Number(At("A1"), 1);
  f.Formula(At("B1"), u"=A1+1");
  f.Formula(At("C1"), u"=B1*2");
  f.Formula(At("D1"), u"=A1+C1");
  f.Recalculate();
  EXPECT_EQ(f.NumberAt(At("D1")), 5);

  f.Number(At("A1"), 5);
  EXPECT_EQ(f.Recalculate(), (std::vector<CellAddress>{At("B1"), At("C1"), At("D1")}));
  EXPECT_EQ(f.NumberAt(At("D1")), 17);
}

// COUNTIF takes a step per cell of its range: asked to give way, the evaluation stops, keeps the
// cell at the front and later resumes where it stopped instead of starting again.
TEST(RecalculatorTest, EvaluationThatGivesWayResumesWhereItStopped) {
  GraphFixture f;
  for (int row = 0; row < 20; ++row) f.Number({0, 0, row}, row);
  f.Recalculate();
  f.Formula(At("B1"), u"=COUNTIF(A1:A20,\">4\")");
  const uint64_t evaluations = f.recalculator.EvaluationCount();
  f.giveWay = true;
  for (int step = 0; step < 5; ++step) EXPECT_FALSE(f.recalculator.Recalculate()) << step;
  EXPECT_TRUE(f.recalculator.IsCellPending(At("B1")));
  f.giveWay = false;
  EXPECT_EQ(f.Recalculate(), (std::vector<CellAddress>{At("B1")}));
  EXPECT_EQ(f.NumberAt(At("B1")), 15);
  EXPECT_EQ(f.recalculator.EvaluationCount(), evaluations + 1);
}

// A cell whose evaluation gave way and that must then wait for a changed cell it reads starts
// its evaluation again behind that cell, and so do evaluations that a structural change abandons.
TEST(RecalculatorTest, ParkedEvaluationStartsAgainWhenRequeuedOrAbandoned) {
  GraphFixture f;
  for (int row = 0; row < 20; ++row) f.Number({0, 0, row}, row);
  f.Formula(At("B1"), u"=COUNTIF(A1:A20,\">4\")");
  f.Recalculate();
  const uint64_t evaluations = f.recalculator.EvaluationCount();

  f.Number(At("A1"), 100);
  f.giveWay = true;
  f.recalculator.Recalculate();                // queues B1 behind A1
  f.recalculator.Recalculate();                // A1: no formula
  EXPECT_FALSE(f.recalculator.Recalculate());  // B1 gives way
  f.Number(At("A2"), 100);
  f.giveWay = false;
  EXPECT_EQ(f.Recalculate(), (std::vector<CellAddress>{At("B1")}));
  EXPECT_EQ(f.NumberAt(At("B1")), 17);
  EXPECT_EQ(f.recalculator.EvaluationCount(), evaluations + 2);

  f.Number(At("A3"), 100);
  f.giveWay = true;
  f.recalculator.Recalculate();
  f.recalculator.Recalculate();
  EXPECT_FALSE(f.recalculator.Recalculate());
  f.recalculator.AbandonPartialEvaluations();
  f.giveWay = false;
  EXPECT_EQ(f.Recalculate(), (std::vector<CellAddress>{At("B1")}));
  EXPECT_EQ(f.NumberAt(At("B1")), 18);
  EXPECT_EQ(f.recalculator.EvaluationCount(), evaluations + 4);
}

}  // namespace
}  // namespace sheet::data_handler
