#include "data_handler/changes/change_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::At;
using testing::LongChangeBehindHeldGuard;
using testing::TestEngine;
using namespace std::chrono_literals;
constexpr int32_t kNoSheetToCome = CRecalculator::kNoSheetToCome;

// Waits for a future with a generous bound so that a deadlock fails the test instead of
// hanging it; a passing run never waits near the bound.
template <class T>
bool Finishes(std::future<T>& f) {
  return f.wait_for(30s) == std::future_status::ready;
}

TEST(ChangeManagerTest, GuardWithoutWaitFlagAndNoTokenQueuesNothing) {
  TestEngine engine;
  EXPECT_EQ(engine.Manager().WaitForConsistency(0), nullptr);
}

TEST(ChangeManagerTest, NestedGuardIsGrantedAheadOfRequestsQueuedBehindTheFirst) {
  TestEngine engine;
  engine.Number(At("A1"), 1);
  auto outer = engine.handler->GetConsistentAccessGuard();
  // Queued behind the outer marker by another thread: not applied while the guard is held.
  std::thread([&] { engine.Number(At("A1"), 2); }).join();
  {
    auto nested = engine.handler->GetConsistentAccessGuard();
    EXPECT_EQ(engine.ShowHeld(At("A1")), "1");
  }
  EXPECT_EQ(engine.ShowHeld(At("A1")), "1");
  outer.reset();
  EXPECT_EQ(engine.Show(At("A1")), "2");
}

TEST(ChangeManagerTest, ReadsRefuseOrWaitWhileALongChangeIsQueued) {
  TestEngine engine;
  engine.Number(At("A1"), 3);
  ASSERT_EQ(engine.Show(At("A1")), "3");
  LongChangeBehindHeldGuard blocked(engine);
  const CellAddress a1 = At("A1");
  double value = 0;
  EXPECT_EQ(engine.handler->GetNumber(0, &a1, &value), base::LongChangeRunning);
  auto waiting = std::async(std::launch::async, [&] {
    double v = 0;
    return std::make_pair(engine.handler->GetNumber(1, &a1, &v), v);
  });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  blocked.Release();
  ASSERT_TRUE(Finishes(waiting));
  EXPECT_EQ(waiting.get(), std::make_pair(base::NoError, 3.0));
}

TEST(ChangeManagerTest, CallbackThatReadsAndTakesGuardsOnTheWorkerDoesNotDeadlock) {
  for (bool worker : {true, false}) {
    TestEngine engine(worker);
    std::atomic<int> reads{0};
    engine.handler->SetChangeCallback(
        [&](EChangeCode code, const std::vector<CellRange>& r, int32_t) {
          if (code != ValuesChanged || r.size() != 1) return;
          auto guard = engine.handler->GetConsistentAccessGuard();
          const CellAddress cell{r[0].sheet, r[0].column, r[0].row};
          double v = 0;
          if (engine.handler->GetNumber(0, &cell, &v) == base::NoError) ++reads;
        });
    auto done = std::async(std::launch::async, [&] {
      engine.Number(At("A1"), 1);
      engine.Formula(At("B1"), u"=A1+1");
      return engine.Show(At("B1"));
    });
    ASSERT_TRUE(Finishes(done)) << worker;
    EXPECT_EQ(done.get(), "2");
    EXPECT_GE(reads.load(), 2);
    engine.handler->SetChangeCallback({});
  }
}

TEST(ChangeManagerTest, FailedRequestIsReportedAndTheWorkerGoesOn) {
  TestEngine engine;
  std::atomic<int> failures{0};
  engine.handler->SetChangeCallback([&](EChangeCode code, const std::vector<CellRange>&, int32_t) {
    if (code == ChangeFailed) ++failures;
    if (code == SheetsChanged) throw std::runtime_error("callback failure");
  });
  engine.Formula(At("A1"), u"");  // an empty formula text cannot be applied
  engine.handler->SetSheetName(0, 0, u"S", nullptr);
  engine.Number(At("B1"), 4);
  EXPECT_EQ(engine.Show(At("B1")), "4");
  EXPECT_EQ(failures.load(), 1);
  engine.handler->SetChangeCallback({});
}

// A refused formula leaves the cell as it was: its old formula still follows what it reads.
TEST(ChangeManagerTest, RefusedFormulaKeepsTheOldOneLinked) {
  TestEngine engine;
  engine.Number(At("A1"), 1);
  engine.Formula(At("B1"), u"=A1*2");
  engine.Formula(At("C1"), u"=B1+1");
  EXPECT_EQ(engine.Show(At("C1")), "3");
  engine.Formula(At("B1"), u"");  // refused
  engine.Number(At("A1"), 5);
  EXPECT_EQ(engine.Show(At("B1")), "10");
  EXPECT_EQ(engine.Show(At("C1")), "11");
}

TEST(ChangeManagerTest, PendingCellsAreVisibleUntilComputed) {
  TestEngine engine;
  const CellAddress b1 = At("B1");
  engine.Number(At("A1"), 1);
  engine.handler->HoldRecalculation(true);
  bool pending = true;
  {
    auto guard = engine.handler->GetConsistentAccessGuard();
    // Queued behind the guard: the formula is not even applied yet.
    engine.Formula(b1, u"=A1");
    engine.handler->IsCellPending(&b1, &pending);
    EXPECT_FALSE(pending);
  }
  {
    // Applied but not computed: the cell waits in the pending list.
    auto guard = engine.handler->GetConsistentAccessGuard();
    engine.handler->IsCellPending(&b1, &pending);
    EXPECT_TRUE(pending);
  }
  engine.handler->HoldRecalculation(false);
  EXPECT_EQ(engine.Show(b1), "1");
  engine.handler->IsCellPending(&b1, &pending);
  EXPECT_FALSE(pending);
}

// While recalculation is held the worker applies changes but computes formulas only at the
// points queued between them, and once the hold ends; a guard meanwhile waits for the changes
// alone. So what is computed when follows from the queue, not from when the worker happened to
// run out of changes.
TEST(ChangeManagerTest, HeldRecalculationComputesOnlyAtPointsAndAfterTheHold) {
  TestEngine engine;
  const CellAddress b1 = At("B1");
  engine.handler->HoldRecalculation(true);
  engine.Number(At("A1"), 1);
  engine.Formula(b1, u"=A1+1");
  {
    auto guard = engine.handler->GetConsistentAccessGuard();  // the changes are applied
    bool pending = false;
    engine.handler->IsCellPending(&b1, &pending);
    EXPECT_TRUE(pending);
  }
  RefPtr<IRecalculationPoint> point = engine.handler->QueueRecalculationPoint(kNoSheetToCome);
  ASSERT_TRUE(point);
  engine.Number(At("A1"), 5);  // behind the point
  auto passed = std::async(std::launch::async,
                           [&] { engine.handler->WaitForRecalculationPoint(point.get()); });
  ASSERT_TRUE(Finishes(passed));
  {
    // Computed at the point from A1 = 1; the 5 was applied after it and is not computed yet.
    auto guard = engine.handler->GetConsistentAccessGuard();
    EXPECT_EQ(engine.ShowHeld(At("A1")), "5");
    EXPECT_EQ(engine.ShowHeld(b1), "2");
  }
  engine.handler->HoldRecalculation(false);
  EXPECT_EQ(engine.Show(b1), "6");

  TestEngine inlineEngine(false);  // applies and computes at once: no point to wait for
  EXPECT_FALSE(inlineEngine.handler->QueueRecalculationPoint(kNoSheetToCome));
  inlineEngine.handler->WaitForRecalculationPoint(nullptr);
}

TEST(ChangeManagerTest, TeardownWithQueuedWorkEndsPromptly) {
  auto done = std::async(std::launch::async, [] {
    TestEngine engine;
    for (int i = 0; i < 2000; ++i) engine.Formula({0, 1, i}, u"=A1+1");
  });
  ASSERT_TRUE(Finishes(done));
}

// The worker applies a run of queued value and formula requests together; each must end as
// it does applied one by one (inline mode): overwrites in queue order, failures, cycles, and
// runs broken by other requests and by the run's length.
TEST(ChangeManagerTest, CellRunsAppliedTogetherEndAsAppliedOneByOne) {
  using Step = std::function<void(TestEngine&)>;
  const auto number = [](const char* cell, double v) -> Step {
    return [=](TestEngine& e) { e.Number(At(cell), v); };
  };
  const auto formula = [](const char* cell, const char16_t* text) -> Step {
    return [=](TestEngine& e) { e.Formula(At(cell), text); };
  };
  std::vector<Step> steps = {
      number("A1", 2),
      formula("B1", u"=A1*3"),
      formula("C1", u""),  // fails
      formula("B1", u"=A1+1"),
      number("A1", 5),
      formula("D1", u"=E1+1"),
      formula("E1", u"=D1+1"),  // a cycle
      formula("F1", u"=B1+A1"),
      [](TestEngine& e) { e.Text(At("G1"), u"x"); },
      formula("H1", u"=G1&\"y\""),
      number("F1", 7),  // a value over a formula
      [](TestEngine& e) { e.handler->SetSheetName(0, 0, u"S", nullptr); },
      formula("I1", u"=S!A1*2"),
      formula("J1", u"=SUM(A1:B1"),  // does not compile
  };
  // Long enough for several runs.
  for (int row = 1; row < 150; ++row) {
    const std::string above = "A" + std::to_string(row);
    steps.push_back(
        [row, text = u"=" + std::u16string(above.begin(), above.end()) + u"+1"](TestEngine& e) {
          e.Formula({0, 0, row}, text);
        });
  }
  const auto run = [&](bool worker) {
    TestEngine engine(worker);
    {
      // Everything is queued behind a guard, so the worker meets it as one queue.
      auto guard = worker ? engine.handler->GetConsistentAccessGuard() : nullptr;
      std::thread([&] {
        for (const Step& step : steps) step(engine);
      }).join();
    }
    std::vector<std::string> shown;
    auto guard = engine.handler->GetConsistentAccessGuard();
    for (int32_t row = 0; row < 150; ++row) {
      for (int32_t column = 0; column < 10; ++column) {
        const CellAddress cell{0, column, row};
        std::u16string text;
        engine.handler->GetFormula(0, &cell, &text);
        shown.push_back(engine.ShowHeld(cell) + " " + std::string(text.begin(), text.end()));
      }
    }
    return shown;
  };
  const std::vector<std::string> oneByOne = run(false);
  EXPECT_EQ(oneByOne[1], "6 =A1+1");  // B1 after A1 = 5
  EXPECT_EQ(oneByOne[149 * 10], "154 =A149+1");
  EXPECT_EQ(run(true), oneByOne);
}

TEST(ChangeManagerTest, GuardReleasedOnAnotherThreadLeavesTheQueue) {
  TestEngine engine;
  // A guard released on another thread leaves the queue; the taking thread's next guard goes
  // to the back and is still granted.
  RefPtr<CConsistencyRequestNode> marker = engine.Manager().WaitForConsistency(1);
  ASSERT_TRUE(marker);
  std::thread([&] { engine.Manager().ReleaseConsistency(marker.get()); }).join();
  auto again = std::async(std::launch::async, [&] {
    auto g = engine.handler->GetConsistentAccessGuard();
    return true;
  });
  ASSERT_TRUE(Finishes(again));
}

}  // namespace
}  // namespace sheet::data_handler
