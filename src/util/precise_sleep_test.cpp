/*
 * Checks the 100-ns conversion up to its overflow edge, the lower bound of a real sleep, and how
 * ManualClock moves virtual time.
 */
#include "util/precise_sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "util/clock.h"

namespace tavo::util {
namespace {

TEST(PreciseSleep, DueTimeIn100NanosecondUnits) {
  struct Case {
    SleepDuration duration;
    std::optional<std::int64_t> due;
  } cases[] = {
      {{0, 50'000'000}, 500'000},
      {{1, 500'000'000}, 15'000'000},
      {{0, 0}, 0},
      {{0, 99}, 0},
      {{0, 1'000}, 10},
      {{std::numeric_limits<std::uint64_t>::max(), 0}, std::nullopt},
      {{922'337'203'685, 477'580'700}, std::numeric_limits<std::int64_t>::max()},
      {{922'337'203'685, 477'580'800}, std::nullopt},
  };
  // The last two rows are one unit apart: 477,580,700 ns adds 4,775,807 units and reaches the
  // signed 64-bit maximum exactly, while 477,580,800 ns passes it.
  for (const auto& c : cases) {
    EXPECT_EQ(due_time_100ns(c.duration), c.due)
        << c.duration.seconds << "s " << c.duration.nanoseconds << "ns";
  }
}

TEST(PreciseSleep, SleepsAtLeastTheDuration) {
  const auto start = std::chrono::steady_clock::now();
  precise_sleep(std::chrono::milliseconds(2));
  // Only the lower bound is checked, since the scheduler may wake the thread later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
  // Zero and negative durations have to return instead of being taken as long sleeps.
  precise_sleep(std::chrono::nanoseconds(0));
  precise_sleep(std::chrono::nanoseconds(-5));
}

TEST(ManualClock, SleepAdvancesVirtualTimeAndIsRecorded) {
  ManualClock clock;
  const auto start = clock.now();
  clock.sleep(std::chrono::seconds(5));
  clock.advance(std::chrono::milliseconds(20));
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(5020));
  // Both calls moved the time, 5,000 + 20 ms, but only the sleep is recorded.
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps()[0], std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavo::util
