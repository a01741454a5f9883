/*
 * Checks the frame arithmetic on hand-built readings, with no sensor or running clock. A table
 * drives the pairwise difference through its window, its wrap correction and its fallback, in both
 * argument orders. The remaining tests check the error text and how start instants are placed per
 * root hub.
 */
#include "sensors/ky/driver/sync_time.h"

#include <gtest/gtest.h>

#include <chrono>

#include "util/log.h"

namespace tavo::sensors::ky::driver::sync_time {
namespace {

using device_sync::Instant;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A fixed origin well above zero; only distances between readings affect the results.
const Instant kBase = Instant{} + std::chrono::hours(2);

KySync reading(microseconds at, std::uint32_t elapsed_us, std::uint16_t sof) {
  return KySync{
      .usbsync_at = kBase + at, .elapsed_us = elapsed_us, .uptime_us = 0, .sof_count = sof};
}

struct DifferenceCase {
  const char* name;
  KySync a;
  KySync b;
  std::int64_t expected;
  bool logs_error;
};

TEST(SyncTimeTest, TimeDifferenceTable) {
  // For 10 ms apart the window is 8 to 11, and both edges are accepted. In the wrap case 2 - 2040
  // = -2038 lies below it, and one more turn gives 10. Five seconds apart the window is 4998 to
  // 5001; counts 1900 and 1000 give 4996, which no single turn brings inside, so the result is the
  // plain 900.
  const DifferenceCase cases[] = {
      {"same reading", reading(microseconds(0), 1000, 700), reading(microseconds(0), 1000, 700), 0,
       false},
      {"5 s apart, counts agree", reading(microseconds(5'000'000), 1000, 1904),
       reading(microseconds(0), 1000, 1000), 5000, false},
      {"5 s apart, outside the window", reading(microseconds(5'000'000), 1000, 1900),
       reading(microseconds(0), 1000, 1000), 900, true},
      {"counter wrapped between readings", reading(microseconds(10'000), 1000, 2),
       reading(microseconds(0), 1000, 2040), 10, false},
      {"window edge hi", reading(microseconds(10'000), 1000, 111),
       reading(microseconds(0), 1000, 100), 11, false},
      {"window edge lo", reading(microseconds(10'000), 1000, 108),
       reading(microseconds(0), 1000, 100), 8, false},
      {"close readings that disagree: plain 11-bit difference",
       reading(microseconds(100'000), 1000, 500), reading(microseconds(0), 1000, 0), 500, false},
      {"plain difference is two's complement", reading(microseconds(100'000), 1000, 0),
       reading(microseconds(0), 1000, 1500), 548, false},
      {"negative plain difference", reading(microseconds(100'000), 1000, 1500),
       reading(microseconds(0), 1000, 0), -548, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    EXPECT_EQ(time_difference(c.a, c.b), c.expected);
    // Counted before the swapped call below, which logs a line of its own in the case that expects
    // an error.
    EXPECT_EQ(cap->messages(log::Level::Error).size(), c.logs_error ? 1u : 0u);
    // Swapping the readings negates the result.
    EXPECT_EQ(time_difference(c.b, c.a), -c.expected);
  }
}

TEST(SyncTimeTest, TimeDifferenceErrorNamesBothReadings) {
  log::ScopedCapture cap;
  time_difference(reading(microseconds(5'000'000), 1000, 1900),
                  reading(microseconds(0), 1000, 1000));
  auto errors = cap->messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  // `rfind` with position 0 matches only at the start of the text, so this is a prefix check.
  EXPECT_EQ(errors[0].rfind("Failed to compute time difference, invalid inputs? (A: KySync { ", 0),
            0u)
      << errors[0];
  EXPECT_NE(errors[0].find("sof_count: 1900 }, B: KySync { "), std::string::npos) << errors[0];
}

TEST(SyncTimeTest, HubStartOffsetsOfNoRecordsIsEmpty) {
  EXPECT_TRUE(hub_start_offsets({}).empty());
}

TEST(SyncTimeTest, HubStartOffsetsAlignLaterSensorsToTheFirstOfTheirHub) {
  // Hub 0: the second reading lies 30 frames after the first by its counter,
  // though its host estimate says 31 ms. Hub 1's sensor keeps its own estimate.
  const KySyncRecord records[] = {
      {reading(microseconds(0), 2000, 100), 0},
      {reading(microseconds(31'000), 2000, 130), 0},
      {reading(microseconds(5'000), 3001, 900), 1},
  };
  // The second start is the first plus 130 - 100 = 30 frames, or 31 ms after the base, where its
  // own midpoint would be 32 ms. In hub 1, half of 3001 us truncates to 1500.
  auto starts = hub_start_offsets(records);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], kBase + microseconds(1000));
  EXPECT_EQ(starts[1], starts[0] + milliseconds(30));
  EXPECT_EQ(starts[2], kBase + microseconds(5000 + 1500));
}

// The reference is the first record in list order, even when it is the later reading: 100 against
// 140 gives -40 frames, so the second start lies 40 ms before the first.
TEST(SyncTimeTest, HubStartOffsetsSubtractsNegativeDifferences) {
  const KySyncRecord records[] = {
      {reading(microseconds(40'000), 1000, 140), 3},
      {reading(microseconds(0), 1000, 100), 3},
  };
  auto starts = hub_start_offsets(records);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], starts[0] - milliseconds(40));
}

}  // namespace
}  // namespace tavo::sensors::ky::driver::sync_time
