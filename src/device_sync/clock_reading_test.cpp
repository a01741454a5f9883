// Clock readings of several families: each family places its own sensors.
#include "device_sync/clock_reading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/debug_text.h"

namespace tavo::device_sync {
namespace {

using namespace std::chrono_literals;

// Later than the zero instant, so a placed start cannot be mistaken for the result of an empty
// reading.
const Instant kBase = Instant{} + 1s;

// A family whose sensors start `shift` after the instant of their reading, and
// which records the hubs of each call.
template <int kFamily>
class ShiftedReading final : public ClockReading::Face {
 public:
  explicit ShiftedReading(Instant at) : at_(at) {}
  void fmt_debug(std::string& out) const override {
    util::DebugTuple(out, "Family" + std::to_string(kFamily)).field(at_);
  }
  // Each kFamily makes a distinct class, so the cast gives null for another family and readings at
  // the same instant still differ.
  bool same_as(const Face& other) const override {
    const auto* same = dynamic_cast<const ShiftedReading*>(&other);
    return same && same->at_ == at_;
  }
  std::vector<Instant> start_instants(std::span<const HubClockReading> readings) const override {
    std::vector<std::uint8_t> hubs;
    std::vector<Instant> starts;
    for (const auto& r : readings) {
      hubs.push_back(r.usb_root_hub);
      // The static cast relies on the grouping done by the free start_instants: an entry of
      // another family or an empty one here would be undefined behaviour.
      starts.push_back(static_cast<const ShiftedReading*>(r.reading.face())->at_ +
                       std::chrono::milliseconds(kFamily));
    }
    calls.push_back(hubs);
    return starts;
  }
  // Static, so the const method can append to it and tests can read it without an object. Each
  // family has its own list, which lasts across tests until cleared.
  static inline std::vector<std::vector<std::uint8_t>> calls;

 private:
  Instant at_;
};

template <int kFamily>
ClockReading reading(Instant at) {
  return ClockReading(std::make_shared<const ShiftedReading<kFamily>>(at));
}

TEST(ClockReadingTest, EachFamilyPlacesItsOwnReadingsInOneCall) {
  ShiftedReading<1>::calls.clear();
  ShiftedReading<2>::calls.clear();
  // Family 1 sits at positions 0 and 3 with family 2 and an empty reading between, so the checks
  // show both the single grouped call with hubs {0, 3} and the return to the original order.
  const std::vector<HubClockReading> readings{
      {reading<1>(kBase), 0}, {reading<2>(kBase), 1}, {ClockReading{}, 2}, {reading<1>(kBase), 3}};
  EXPECT_EQ(start_instants(readings),
            (std::vector<Instant>{kBase + 1ms, kBase + 2ms, Instant{}, kBase + 1ms}));
  EXPECT_EQ(ShiftedReading<1>::calls, (std::vector<std::vector<std::uint8_t>>{{0, 3}}));
  EXPECT_EQ(ShiftedReading<2>::calls, (std::vector<std::vector<std::uint8_t>>{{1}}));
  EXPECT_TRUE(start_instants({}).empty());
}

TEST(ClockReadingTest, ComparesAndPrintsThroughTheFamily) {
  // The two sides own separate faces, so the pointer shortcut fails and same_as decides.
  EXPECT_EQ(reading<1>(kBase), reading<1>(kBase));
  EXPECT_NE(reading<1>(kBase), reading<1>(kBase + 1ms));
  EXPECT_NE(reading<1>(kBase), reading<2>(kBase));
  EXPECT_NE(reading<1>(kBase), ClockReading{});
  EXPECT_EQ(ClockReading{}, ClockReading{});
  EXPECT_EQ(util::debug_text(std::optional<ClockReading>(reading<2>(kBase))),
            "Some(Family2(Instant { t: 1s }))");
  EXPECT_EQ(util::debug_text(ClockReading{}), "null");
}

}  // namespace
}  // namespace tavo::device_sync
