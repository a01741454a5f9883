/*
 * Runs COrderedWork with small in-memory producers and one consuming thread, checking the order of
 * results and errors, the bound on work done ahead, and destruction while results are still
 * waiting.
 */
#include "app/ordered_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace sheet::app {
namespace {

TEST(OrderedWorkTest, ResultsComeInIndexOrderWithTheirErrors) {
  for (const std::size_t threads : {1u, 3u, 8u}) {
    COrderedWork<std::string> work(200, threads, 7, [](std::size_t i) {
      // Later indexes are often done first.
      if (i % 5 == 0) std::this_thread::yield();
      // Indexes 49, 99, 149 and 199 throw; each error must surface from its own Take and leave the
      // later results intact.
      if (i % 50 == 49) throw std::runtime_error("bad " + std::to_string(i));
      return std::to_string(i);
    });
    for (std::size_t i = 0; i < 200; ++i) {
      if (i % 50 == 49) {
        try {
          work.Take(i);
          ADD_FAILURE() << "no error for " << i;
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "bad " + std::to_string(i));
        }
      } else {
        EXPECT_EQ(work.Take(i), std::to_string(i));
      }
    }
  }
}

TEST(OrderedWorkTest, NeverWorksMoreThanTheWindowAhead) {
  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> worstLead{0};
  // An index starts only below taken_ + 4, so its real lead is at most 3; a count published one
  // late makes that 4.
  constexpr std::size_t kWindow = 4;
  {
    COrderedWork<std::size_t> work(100, 6, kWindow, [&](std::size_t i) {
      const std::size_t lead = i - std::min(i, taken.load());
      std::size_t seen = worstLead.load();
      // A failed exchange reloads seen, so the loop ends once this lead or a larger one is stored.
      while (lead > seen && !worstLead.compare_exchange_weak(seen, lead)) {
      }
      return i;
    });
    for (std::size_t i = 0; i < 100; ++i) {
      EXPECT_EQ(work.Take(i), i);
      taken.store(i + 1);
    }
  }
  // The consumer's count is published just after each Take, so a lead can look one too high.
  EXPECT_LE(worstLead.load(), kWindow);
}

TEST(OrderedWorkTest, StopsWithResultsNotTaken) {
  std::atomic<int> made{0};
  {
    COrderedWork<int> work(1000, 4, 8, [&](std::size_t i) {
      ++made;
      return static_cast<int>(i);
    });
    EXPECT_EQ(work.Take(0), 0);
  }
  // One Take leaves taken_ at 1, so only indexes below 1 + 8 = 9 can have started. The workers are
  // joined by now, which makes the count final.
  EXPECT_LE(made.load(), 9);
  COrderedWork<int> none(0, 4, 8, [](std::size_t) { return 1; });
}

}  // namespace
}  // namespace sheet::app
