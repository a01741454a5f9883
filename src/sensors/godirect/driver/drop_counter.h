// The drop counter model. The device sends a packet only when it has counted
// drops; its reads turn that into a regular series by repeating the last
// count once for every measurement period that passed without a packet.
#pragma once

#include <cstdint>
#include <string_view>

#include "sensors/godirect/driver/godirect_model.h"

namespace tavo::sensors::godirect::driver::drop_counter {

inline constexpr std::string_view kOrderPrefix = "GDX-DC";
inline constexpr std::uint32_t kPeriodUs = 50000;
inline constexpr double kMaxDrops = 700.0;

class DropCounterModel final : public GoDirectModel {
 public:
  std::string_view model_name() const override { return "Go Direct Drop Counter"; }
  // The default sensors, typical period 50000 and maximum 700 in every filled
  // slot, 50000 us; the device must have exactly one sensor
  // (InvalidParameters otherwise), which becomes the model's sensor.
  GdResult<void> start_up(GdDevice& device) override;
  // One integer packet at most. Its values when it has any (the last becomes
  // the last count); without a packet, the last count once per whole period
  // since `reference` (none at a period of 0); nothing for an empty packet.
  GdResult<wire::GoDirectSampleSet> read_samples(GdDevice& device,
                                                 util::Clock::TimePoint reference) override;

  std::int32_t last_count() const { return static_cast<std::int32_t>(last_count_); }
  std::uint8_t sensor_number() const { return sensor_number_; }

 private:
  std::uint32_t last_count_ = 0;
  std::uint8_t sensor_number_ = 1;
};

}  // namespace tavo::sensors::godirect::driver::drop_counter
