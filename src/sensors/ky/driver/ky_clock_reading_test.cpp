// A Ky reading in the start reports: its texts in the back end's log lines,
// and the frame arithmetic that places the starts of one hub's sensors.
#include "sensors/ky/driver/ky_clock_reading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/backend_messages.h"
#include "backend/time_sync.h"
#include "transport/sensor_messages.h"
#include "util/clock.h"
#include "util/debug_text.h"

namespace tavo::sensors::ky::driver {
namespace {

using namespace std::chrono_literals;
using transport::SensorResponse;

const device_sync::Instant kAt = device_sync::Instant{} + 1500ms;
const KySync kSync{.usbsync_at = kAt, .elapsed_us = 800, .uptime_us = 123456, .sof_count = 2047};
const std::string kSyncText =
    "KySync { usbsync_at: Instant { t: 1.5s }, elapsed_us: 800, uptime_us: 123456, sof_count: "
    "2047 }";

TEST(KyClockReadingTest, StartReportsPrintTheKyReading) {
  const auto reading = clock_reading(kSync);
  EXPECT_EQ(util::debug_text(reading), kSyncText);
  const SensorResponse started{
      SensorResponse::StartedOnFrame{1000, 3, reading, std::uint16_t{700}}};
  EXPECT_EQ(util::debug_text(started),
            "StartedKy { sample_period_us: 1000, usb_root_hub: 3, ky_sync_info: " + kSyncText +
                ", sof_start_frame: Some(700) }");
  const auto record = backend::start_time_from_response(started, "KY-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(util::debug_text(*record),
            "StartTime { sensor_id: \"KY-1\", sample_period_us: Some(1000), start_time: None, "
            "usb_root_hub: Some(3), ky_sync_info: Some(" +
                kSyncText + "), sof_start_frame: Some(700) }");
}

TEST(KyClockReadingTest, EqualReadingsCompareEqualAndKeepTheirReading) {
  EXPECT_EQ(clock_reading(kSync), clock_reading(kSync));
  KySync other = kSync;
  other.sof_count = 5;
  EXPECT_NE(clock_reading(kSync), clock_reading(other));
  EXPECT_NE(clock_reading(kSync), device_sync::ClockReading{});
  const auto reading = clock_reading(other);
  ASSERT_NE(ky_sync_of(reading), nullptr);
  EXPECT_EQ(*ky_sync_of(reading), other);
  EXPECT_EQ(ky_sync_of(device_sync::ClockReading{}), nullptr);
}

// The second sensor of a hub is placed by the frame counters, not by the
// midpoint of its own inquiry: its reply came 20 ms after it asked, 40 ms after
// the first sensor's reading, and its frame count lies 45 frames later, so its
// start lies 45 ms after the first one's (its midpoint would say 50 ms).
TEST(KyClockReadingTest, StartsOnOneHubFollowTheFrameCounter) {
  const device_sync::Instant t = device_sync::Instant{} + 10s;
  auto report = [&](std::string id, KySync sync, std::uint8_t hub, std::uint16_t frame) {
    return backend::StartTime{std::move(id), 1000u, std::nullopt, hub, clock_reading(sync), frame};
  };
  const std::vector<backend::StartTime> records{
      report("A", {.usbsync_at = t, .elapsed_us = 0, .uptime_us = 0, .sof_count = 100}, 0, 300),
      report("B", {.usbsync_at = t + 40ms, .elapsed_us = 20000, .uptime_us = 0, .sof_count = 145},
             0, 400),
  };
  util::ManualClock clock{t + 1s};
  EXPECT_EQ(backend::time_sync::start_time_offsets(records, clock),
            (std::vector<protocol::TimeOffset>{{"A", 0, 0, 0}, {"B", 45000, 0, 45}}));
}

}  // namespace
}  // namespace tavo::sensors::ky::driver
