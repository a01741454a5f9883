/*
 * Checks the offsets against a manual clock, so that results do not depend on when the test runs.
 * `at` builds a sensor with a start of its own and `ky` one whose start has to come from a clock
 * reading; the table covers the choice of reference, and two further tests cover starts in the
 * future and a record that has no start.
 */
#include "backend/time_sync.h"

#include <gtest/gtest.h>

#include <chrono>

#include "bridge/fake_clock_reading.h"
#include "util/log.h"

namespace tavo::backend::time_sync {
namespace {

using namespace std::chrono_literals;
using protocol::TimeOffset;

// Well after the zero instant, so that cases can also place starts before T.
const device_sync::Instant T = device_sync::Instant{} + 10s;

StartTime at(std::string id, device_sync::Instant start,
             std::optional<std::uint32_t> period = 10000) {
  // With no hub, reading or frame, the given start is used as it stands.
  return StartTime{std::move(id), period, start, std::nullopt, std::nullopt, std::nullopt};
}

// A sensor whose clock reading places its start at `start` on `hub`.
StartTime ky(std::string id, device_sync::Instant start, std::uint16_t sof, std::uint8_t hub,
             std::optional<std::uint16_t> frame, std::optional<std::uint32_t> period = 10000) {
  // `start_time` stays empty, so the start can only come from converting the reading.
  return StartTime{
      std::move(id), period, std::nullopt, hub, fakes::fake_clock_reading(start, sof), frame};
}

class TimeSyncTest : public ::testing::Test {
 protected:
  // Later than the starts that the table measures, so the current instant does not become the
  // earliest one there.
  util::ManualClock clock{T + 1s};
};

TEST_F(TimeSyncTest, OffsetTable) {
  struct Case {
    const char* name;
    std::vector<StartTime> records;
    // The numbers after the id are `offset_us`, `samples_n` and `pad_samples_n`.
    std::vector<TimeOffset> expected;
  };
  // In the rows with G, K1 and K2 share the start T through frame 100. G at T + 25 ms misses 25000
  // us, rounded up to 3 periods of 10000; G at T - 25 ms makes T the latest start and has 3
  // samples before it. With two hubs, the earlier group at T is the reference, so H1 pads 7
  // periods of 1000 us.
  const Case cases[] = {
      {"empty", {}, {}},
      {"a record with neither start nor reading",
       {at("A", T), StartTime{"B", 1000u, std::nullopt, std::uint8_t{0}, std::nullopt, 7}},
       {}},
      {"single record", {ky("K", T, 5, 0, std::nullopt)}, {{"K", 0, 0, 0}}},
      {"all on one frame of one hub",
       {ky("K1", T, 5, 1, 500), ky("K2", T + 3s, 5, 1, 500), ky("K3", T, 900, 1, 500)},
       {{"K1", 0, 0, 0}, {"K2", 0, 0, 0}, {"K3", 0, 0, 0}}},
      {"two sensors started on their own",
       {at("A", T), at("B", T + 30ms)},
       {{"A", 0, 3, 0}, {"B", 30000, 0, 0}}},
      {"frame start is the reference for a later sensor",
       {ky("K1", T, 10, 0, 100), ky("K2", T + 5ms, 15, 0, 100), at("G", T + 25ms)},
       {{"K1", 0, 0, 0}, {"K2", 0, 0, 0}, {"G", 25000, 0, 3}}},
      {"earlier sensor: the latest start is the reference",
       {ky("K1", T, 10, 0, 100), ky("K2", T + 5ms, 15, 0, 100), at("G", T - 25ms)},
       {{"K1", 25000, 0, 0}, {"K2", 25000, 0, 0}, {"G", 0, 3, 0}}},
      {"two hubs whose groups start 7 ms apart",
       {ky("H0", T, 10, 0, 100, 1000), ky("H1", T + 7ms, 900, 1, 300, 1000)},
       {{"H0", 0, 0, 0}, {"H1", 7000, 0, 7}}},
      {"own start before the frame start of a sensor that started later",
       {at("G", T - 20ms), ky("K1", T, 10, 0, 100), at("L", T + 40ms)},
       {{"G", 0, 2, 0}, {"K1", 20000, 0, 0}, {"L", 60000, 0, 4}}},
      {"no sample period",
       {at("A", T, std::nullopt), at("B", T + 30ms, std::nullopt)},
       {{"A", 0, 0, 0}, {"B", 30000, 0, 0}}},
      {"sample period 0",
       {at("A", T, 0), at("B", T + 30ms, 0)},
       {{"A", 0, 0, 0}, {"B", 30000, 0, 0}}},
      {"rounding to the nearest period",
       {at("A", T), at("B", T + 14999us), at("C", T + 15ms)},
       {{"A", 0, 2, 0}, {"B", 14999, 0, 0}, {"C", 15000, 0, 0}}},
  };
  for (const auto& c : cases) {
    // Names the failing row; EXPECT_EQ lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_time_offsets(c.records, clock), c.expected);
  }
}

TEST_F(TimeSyncTest, StartsAfterNowCountFromNow) {
  // The clock stands at T + 1 s, so A lies 1 s and B 2 s after it. The samples are counted to the
  // latest start instead: B is 1 s after A, which is 100 periods of 10 ms.
  EXPECT_EQ(start_time_offsets({at("A", T + 2s), at("B", T + 3s)}, clock),
            (std::vector<TimeOffset>{{"A", 1'000'000, 100, 0}, {"B", 2'000'000, 0, 0}}));
}

TEST_F(TimeSyncTest, RecordWithoutEffectiveStartIsLeftOutWithAnError) {
  log::ScopedCapture cap;
  // A reading without a root hub gives no start.
  StartTime lost = ky("X", T, 1, 0, std::nullopt);
  // The reading is still there, so the early return for records with neither value is not taken
  // and A and B keep their offsets.
  lost.usb_root_hub.reset();
  auto offsets = start_time_offsets({at("A", T), lost, at("B", T + 10ms)}, clock);
  EXPECT_EQ(offsets, (std::vector<TimeOffset>{{"A", 0, 1, 0}, {"B", 10000, 0, 0}}));
  auto errors = cap->messages(log::Level::Error);
  // Fatal on failure, because the next check reads `errors[0]`.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("No start-time for: 'StartTime {\n    sensor_id: \"X\",\n"))
      << errors[0];
}

}  // namespace
}  // namespace tavo::backend::time_sync
