// Moving a Ky clock reading forward to a later device up-time.
#include "sensors/ky/driver/ky_sync.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/log.h"

namespace tavo::sensors::ky::driver {
namespace {

using namespace std::chrono_literals;

// The common starting point: up-time 5 s, taken at host instant 10 s. The expected values below
// are computed from these numbers.
KySync reading(std::uint16_t sof_count = 100) {
  return KySync{.usbsync_at = device_sync::Instant{} + 10s,
                .elapsed_us = 700,
                .uptime_us = 5'000'000,
                .sof_count = sof_count};
}

TEST(KySyncTest, AdvanceMovesTheFrameCounterByWholeMilliseconds) {
  struct Case {
    std::vector<std::uint64_t> steps_us;  // up-time increments, applied in turn
    std::uint16_t sof_count;
    std::uint16_t expected_sof;
  };
  // Two steps of 999 us add no frame although they make 1998 us together, while a single step of
  // 1998 us adds one. 2048000 us is a full turn of the counter and ends where it began.
  const Case cases[] = {
      {{999}, 100, 100},  {{999, 999}, 100, 100},  // each step counts its own whole milliseconds
      {{1998}, 100, 101}, {{2'048'000}, 100, 100}, {{3000}, 2046, 1},  // wraps within 11 bits
      {{0}, 7, 7},
  };
  for (const auto& c : cases) {
    KySync sync = reading(c.sof_count);
    std::uint64_t uptime = sync.uptime_us;
    // `advance` takes the absolute up-time, so the increments are summed up on the way in.
    for (const auto step : c.steps_us) sync.advance(uptime += step);
    EXPECT_EQ(sync.sof_count, c.expected_sof) << c.steps_us.size() << " " << c.steps_us[0];
    EXPECT_EQ(sync.uptime_us, uptime);
    // The host instant moves by the full span, including the microseconds the frame counter drops.
    EXPECT_EQ(sync.usbsync_at,
              reading().usbsync_at + std::chrono::microseconds(uptime - 5'000'000));
    EXPECT_EQ(sync.elapsed_us, 700u);
  }
}

TEST(KySyncTest, AnEarlierUptimeOrAnUnrepresentableStepLeavesTheReading) {
  log::ScopedCapture capture;
  // The first value lies 1 us before the reading; the second is a step whose nanoseconds exceed a
  // signed 64-bit count.
  for (const std::uint64_t uptime :
       {std::uint64_t{4'999'999}, std::numeric_limits<std::uint64_t>::max()}) {
    KySync sync = reading();
    sync.advance(uptime);
    EXPECT_EQ(sync, reading()) << uptime;
  }
  const auto errors = capture->messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Previous uptime (5000000 us) is later than the new uptime: 4999999 us");
}

}  // namespace
}  // namespace tavo::sensors::ky::driver
