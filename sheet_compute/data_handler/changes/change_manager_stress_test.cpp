// Several client threads write inputs, take guards and read while the worker recalculates:
// under every granted guard each B equals 2 * A. A watchdog turns a deadlock into a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sheet/engine_test_support.h"

namespace sheet::data_handler {
namespace {

using testing::TestEngine;

constexpr int kStressRows = 16;
constexpr int kThreads = 4;
constexpr int kRounds = 300;

std::u16string DoubleOf(int row) {
  const std::string text = "=A" + std::to_string(row + 1) + "*2";
  return std::u16string(text.begin(), text.end());
}

TEST(ChangeManagerStressTest, EveryGrantedGuardSeesBEqualToTwiceA) {
  TestEngine engine;
  for (int r = 0; r < kStressRows; ++r) {
    engine.Number({0, 0, r}, r);
    engine.Formula({0, 1, r}, DoubleOf(r));
  }
  std::atomic<int> violations{0};
  std::atomic<int> guards{0};
  auto client = [&](int seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    for (int round = 0; round < kRounds; ++round) {
      const int row = static_cast<int>(random() % kStressRows);
      const CellAddress a{0, 0, row};
      engine.handler->SetNumber(0, &a, static_cast<double>(random() % 1000), nullptr);
      if (round % 7 == 0) engine.Formula({0, 1, row}, DoubleOf(row));  // re-applied formula
      auto guard = engine.handler->GetConsistentAccessGuard();
      ++guards;
      for (int r = 0; r < kStressRows; ++r) {
        const CellAddress ca{0, 0, r};
        const CellAddress cb{0, 1, r};
        double va = 0;
        double vb = 0;
        if (engine.handler->GetNumber(0, &ca, &va) != base::NoError ||
            engine.handler->GetNumber(0, &cb, &vb) != base::NoError || vb != 2 * va) {
          ++violations;
        }
      }
      if (round % 5 == 0) {
        // A nested guard and a read with the wait flag on the same thread go straight through.
        auto nested = engine.handler->GetConsistentAccessGuard();
        const CellAddress cb{0, 1, row};
        double vb = 0;
        engine.handler->GetNumber(1, &cb, &vb);
      }
    }
  };
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(client, t + 1);
    for (auto& t : threads) t.join();
  });
  if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: clients made no progress in 120 s (deadlock)\n");
    std::abort();
  }
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(guards.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace sheet::data_handler
