#include "sensors/godirect/driver/read_grid.h"

#include <gtest/gtest.h>

namespace tavo::sensors::godirect::driver {
namespace {

using namespace std::chrono_literals;

const Instant kT0 = Instant{} + 1h;

TEST(ReadGrid, ReadIntervalIsWholePeriodsOfAboutFiftyMilliseconds) {
  const struct {
    std::uint32_t period_us;
    Duration interval;
  } cases[] = {{1000, 50ms},  {30000, 30ms},
               {20000, 40ms}, {50000, 50ms},
               {1000000, 1s}, {7000, 49ms},
               {0, 50ms},     {4294967295u, std::chrono::microseconds(4294967295LL)}};
  for (const auto& c : cases) EXPECT_EQ(read_interval(c.period_us), c.interval) << c.period_us;
}

TEST(ReadGrid, MarkStaysOnTheGridAndSkipsMissedPoints) {
  const struct {
    std::optional<Instant> mark;
    Instant now;
    Instant next;
  } cases[] = {
      {std::nullopt, kT0 + 100ms, kT0 + 75ms},  // half an interval back
      {kT0, kT0 + 30ms, kT0},                   // not yet an interval: kept
      {kT0, kT0 + 50ms, kT0},                   // exactly one: the next point is not before now
      {kT0, kT0 + 55ms, kT0 + 50ms},            // one point passed
      {kT0, kT0 + 100ms, kT0 + 50ms},           // the point at now is not before now
      {kT0, kT0 + 1234ms, kT0 + 1200ms},        // a long cycle: missed points skipped
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_read_mark(c.mark, 50ms, c.now), c.next) << (c.now - kT0).count();
}

TEST(ReadGrid, ReadsFallDueAWholeIntervalAfterTheMark) {
  EXPECT_TRUE(read_due(std::nullopt, 50ms, kT0));
  EXPECT_FALSE(read_due(kT0, 50ms, kT0 + 49ms));
  EXPECT_TRUE(read_due(kT0, 50ms, kT0 + 50ms));
}

TEST(ReadGrid, ReportedStartIsTheFirstValueButNeverBeforeTheStart) {
  // 5 values of 10 ms read 100 ms after the start: the first was taken 40 ms ago.
  EXPECT_EQ(reported_start(kT0, kT0 + 100ms, 5, 10000), kT0 + 60ms);
  // Read 20 ms after the start: the start itself.
  EXPECT_EQ(reported_start(kT0, kT0 + 20ms, 5, 10000), kT0);
  EXPECT_EQ(reported_start(kT0, kT0 + 20ms, 1, 10000), kT0 + 20ms);
  // No 32-bit overflow: 5000 values of 4000 s lie far before the start.
  EXPECT_EQ(reported_start(kT0, kT0 + 1s, 5000, 4000000000u), kT0);
}

TEST(ReadGrid, PacingFillsShortCyclesUpToTenMilliseconds) {
  const struct {
    Duration cycle;
    Duration sleep;
  } cases[] = {{0ms, 10ms},    {3ms, 7ms},  {5900us, 5ms}, {6ms, 5ms},  {8ms, 5ms},
               {10999us, 5ms}, {11ms, 0ms}, {12ms, 0ms},   {-3ms, 10ms}};
  for (const auto& c : cases) EXPECT_EQ(pacing_sleep(c.cycle), c.sleep) << c.cycle.count();
}

}  // namespace
}  // namespace tavo::sensors::godirect::driver
