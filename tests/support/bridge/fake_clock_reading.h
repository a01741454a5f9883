// A sensor family's clock reading for the tests of the layers that carry start
// reports without knowing a family: it places each sensor's start at the
// instant it was made with, and prints as "FakeReading { at: .., sof_count: .. }".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device_sync/clock_reading.h"
#include "device_sync/frame_reading.h"
#include "util/debug_text.h"

namespace tavo::fakes {

class FakeClockReading final : public device_sync::ClockReading::Face {
 public:
  FakeClockReading(device_sync::Instant at, std::uint16_t sof_count)
      : at_(at), sof_count_(sof_count) {}

  void fmt_debug(std::string& out) const override {
    util::DebugRecord(out, "FakeReading").field("at", at_).field("sof_count", sof_count_);
  }
  bool same_as(const Face& other) const override {
    const auto* fake = dynamic_cast<const FakeClockReading*>(&other);
    return fake && fake->at_ == at_ && fake->sof_count_ == sof_count_;
  }
  std::vector<device_sync::Instant> start_instants(
      std::span<const device_sync::HubClockReading> readings) const override {
    std::vector<device_sync::Instant> starts;
    for (const auto& r : readings)
      starts.push_back(static_cast<const FakeClockReading*>(r.reading.face())->at_);
    return starts;
  }

 private:
  device_sync::Instant at_;
  std::uint16_t sof_count_;
};

inline device_sync::ClockReading fake_clock_reading(device_sync::Instant at,
                                                    std::uint16_t sof_count = 0) {
  return device_sync::ClockReading(std::make_shared<const FakeClockReading>(at, sof_count));
}

}  // namespace tavo::fakes
