// The order of computing while a load holds recalculation: at each point, what reads only cells
// that are there is computed, and what reads a sheet still to come (or a cell that waits) waits,
// so that no formula is computed before its inputs are there and again once they are.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "data_handler/changes/change_manager.h"
#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::TestEngine;
using namespace std::chrono_literals;

std::u16string SheetName(int32_t sheet) { return u"S" + std::u16string(1, u'0' + sheet); }

// An engine with `sheets` sheets named S0, S1, ... and recalculation held.
struct HeldLoad {
  explicit HeldLoad(int32_t sheets) : engine(true, sheets) {
    for (int32_t s = 0; s < sheets; ++s) engine.handler->SetSheetName(2, s, SheetName(s), nullptr);
    engine.handler->HoldRecalculation(true);
  }
  // The point after sheet `sheet`, passed.
  void PointAfter(int32_t sheet) {
    RefPtr<IRecalculationPoint> point = engine.handler->QueueRecalculationPoint(sheet + 1);
    ASSERT_TRUE(point);
    auto passed = std::async(std::launch::async,
                             [&] { engine.handler->WaitForRecalculationPoint(point.get()); });
    ASSERT_EQ(passed.wait_for(30s), std::future_status::ready);
  }
  bool Pending(const CellAddress& cell) {
    bool pending = false;
    engine.handler->IsCellPending(&cell, &pending);
    return pending;
  }
  uint64_t Evaluations() { return engine.Manager().EvaluationCount(); }
  TestEngine engine;
};

// Each sheet's B1 adds its A1 to the next sheet's B1: loaded in sheet order, every B1 reads a
// sheet still to come. Each waits until the last sheet has come, and then the chain is computed
// once, from the last sheet back; C1, which reads its own sheet only, is computed at its point.
TEST(RecalculationPointsTest, BackwardChainIsComputedOnceAfterItsLastSheet) {
  constexpr int32_t kSheets = 6;
  HeldLoad load(kSheets);
  TestEngine& e = load.engine;
  const uint64_t before = load.Evaluations();
  for (int32_t s = 0; s < kSheets; ++s) {
    e.Number(At("A1", s), s + 1);
    e.Formula(At("B1", s), s + 1 < kSheets ? u"=" + SheetName(s + 1) + u"!B1+A1" : u"=A1");
    e.Formula(At("C1", s), u"=A1*2");
    load.PointAfter(s);
    auto guard = e.handler->GetConsistentAccessGuard();
    EXPECT_EQ(e.ShowHeld(At("C1", s)), std::to_string(2 * (s + 1))) << s;
    EXPECT_FALSE(load.Pending(At("C1", s))) << s;
    if (s + 1 < kSheets) {
      EXPECT_TRUE(load.Pending(At("B1", s))) << s;
      EXPECT_EQ(e.ShowHeld(At("B1", s)), "") << s;  // never computed so far
    }
  }
  {
    // No sheet is to come after the last: its point computes the whole chain.
    auto guard = e.handler->GetConsistentAccessGuard();
    EXPECT_FALSE(load.Pending(At("B1", 0)));
    EXPECT_EQ(e.ShowHeld(At("B1", 0)), "21");
  }
  e.handler->HoldRecalculation(false);
  EXPECT_EQ(e.Show(At("B1", 0)), "21");
  EXPECT_EQ(e.Show(At("B1", 3)), "15");
  EXPECT_EQ(load.Evaluations() - before, 2u * kSheets);  // every formula once
}

// A formula that waits for a sheet is computed at the point after that sheet has come, with the
// cells that wait through it, unless it also reads a cell that still waits.
TEST(RecalculationPointsTest, WaitingFormulasAreComputedAtThePointAfterTheirInputsCame) {
  HeldLoad load(3);
  TestEngine& e = load.engine;
  e.Formula(At("B1", 0), u"=S1!A1+1");   // an input of the next sheet
  e.Formula(At("C1", 0), u"=B1*2");      // waits through B1
  e.Formula(At("D1", 0), u"=S2!A1+C1");  // two sheets ahead
  load.PointAfter(0);
  for (const char* cell : {"B1", "C1", "D1"}) EXPECT_TRUE(load.Pending(At(cell, 0))) << cell;
  const uint64_t before = load.Evaluations();
  e.Number(At("A1", 1), 5);
  load.PointAfter(1);
  {
    auto guard = e.handler->GetConsistentAccessGuard();
    EXPECT_EQ(e.ShowHeld(At("B1", 0)), "6");
    EXPECT_EQ(e.ShowHeld(At("C1", 0)), "12");
    EXPECT_TRUE(load.Pending(At("D1", 0)));
  }
  EXPECT_EQ(load.Evaluations() - before, 2u);
  e.Number(At("A1", 2), 100);
  load.PointAfter(2);
  EXPECT_EQ(load.Evaluations() - before, 3u);
  e.handler->HoldRecalculation(false);
  EXPECT_EQ(e.Show(At("D1", 0)), "112");
}

// A formula written later that reads a waiting cell waits with it; what the cells show in the
// end does not depend on the points.
TEST(RecalculationPointsTest, LaterReadersOfWaitingCellsWaitWithThem) {
  auto load = [](bool points) {
    HeldLoad held(2);
    TestEngine& e = held.engine;
    e.Formula(At("A1", 0), u"=S1!A1*3");
    e.Number(At("A2", 0), 4);
    if (points) held.PointAfter(0);
    e.Formula(At("A3", 0), u"=A1+A2");  // written after A1 began to wait
    e.Formula(At("A4", 0), u"=A2*2");
    if (points) {
      held.PointAfter(0);
      EXPECT_TRUE(held.Pending(At("A3", 0)));
      EXPECT_FALSE(held.Pending(At("A4", 0)));
    }
    e.Number(At("A1", 1), 2);
    if (points) held.PointAfter(1);
    e.handler->HoldRecalculation(false);
    std::vector<std::string> shown;
    for (const char* cell : {"A1", "A3", "A4"}) shown.push_back(e.Show(At(cell, 0)));
    return shown;
  };
  const std::vector<std::string> expected{"6", "10", "8"};
  EXPECT_EQ(load(true), expected);
  EXPECT_EQ(load(false), expected);
}

// Where formulas read a cycle, what they show follows from the order of computing: once a cycle
// has been found, nothing waits any more and every pending formula is computed at the points, in
// the order the cells and their dependents give.
TEST(RecalculationPointsTest, NothingWaitsOnceACycleHasBeenFound) {
  HeldLoad load(2);
  TestEngine& e = load.engine;
  e.Formula(At("A1", 0), u"=S1!A1*3");
  load.PointAfter(0);
  EXPECT_TRUE(load.Pending(At("A1", 0)));
  e.Formula(At("B1", 0), u"=B2");
  e.Formula(At("B2", 0), u"=B1+A1");
  e.Formula(At("B3", 0), u"=A1+1");
  load.PointAfter(0);
  EXPECT_EQ(e.Manager().WaitingCellCount(), 0u);
  for (const char* cell : {"A1", "B1", "B2", "B3"}) EXPECT_FALSE(load.Pending(At(cell, 0))) << cell;
  e.Number(At("A1", 1), 2);
  e.handler->HoldRecalculation(false);
  EXPECT_EQ(e.Show(At("A1", 0)), "6");
  EXPECT_EQ(e.Show(At("B2", 0)), "#CIRC!");
  EXPECT_EQ(e.Show(At("B3", 0)), "7");
}

// The cells that read a changed cell are pending from the moment the change is applied, also
// while their recalculation is held and before the worker has queued them.
TEST(RecalculationPointsTest, ReadersArePendingAsSoonAsTheChangeIsApplied) {
  HeldLoad load(1);
  TestEngine& e = load.engine;
  e.Number(At("A1"), 1);
  e.Formula(At("B1"), u"=A1+1");
  e.Formula(At("C1"), u"=B1*2");
  e.Formula(At("D1"), u"=7");
  load.PointAfter(0);
  e.Number(At("A1"), 5);
  {
    auto guard = e.handler->GetConsistentAccessGuard();  // applied, not computed
    EXPECT_EQ(e.ShowHeld(At("B1")), "2");
    EXPECT_TRUE(load.Pending(At("B1")));
    EXPECT_TRUE(load.Pending(At("C1")));
    EXPECT_FALSE(load.Pending(At("D1")));
  }
  e.handler->HoldRecalculation(false);
  EXPECT_EQ(e.Show(At("C1")), "12");
  EXPECT_FALSE(load.Pending(At("C1")));
}

// The same, asked by a change callback on the thread that applies the change, right after it.
TEST(RecalculationPointsTest, ReadersArePendingWhenTheChangeIsReported) {
  for (bool worker : {true, false}) {
    TestEngine e(worker);
    e.Number(At("A1"), 1);
    e.Formula(At("B1"), u"=A1+1");
    e.Formula(At("D1"), u"=7");
    ASSERT_EQ(e.Show(At("B1")), "2");
    std::atomic<int> seen{0};
    std::atomic<bool> b1Pending{false};
    std::atomic<bool> d1Pending{true};
    e.handler->SetChangeCallback(
        [&](EChangeCode code, const std::vector<CellRange>& ranges, int32_t) {
          if (code != ValuesChanged || ranges.size() != 1 ||
              !(ranges[0] == CellRange::OfCell(At("A1"))))
            return;
          const CellAddress b1 = At("B1");
          const CellAddress d1 = At("D1");
          bool pending = false;
          e.handler->IsCellPending(&b1, &pending);
          b1Pending = pending;
          e.handler->IsCellPending(&d1, &pending);
          d1Pending = pending;
          ++seen;
        });
    e.Number(At("A1"), 5);
    EXPECT_EQ(e.Show(At("B1")), "6");
    e.handler->SetChangeCallback({});
    EXPECT_EQ(seen.load(), 1) << worker;
    EXPECT_TRUE(b1Pending.load()) << worker;
    EXPECT_FALSE(d1Pending.load()) << worker;
  }
}

}  // namespace
}  // namespace sheet::data_handler
