// What simulated GoDirect devices know about themselves: one profile per
// model (order code, sensors with their ranges, uncertainties and periods,
// default sensors, firmware versions). Values are the simulator's own; only
// their layout on the wire is fixed by the protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct GoDirectSensorProfile {
  std::uint8_t number = 0;  // 0 to 7: the available-sensor mask is one byte
  std::uint32_t sensor_id = 0;
  std::uint8_t numeric_meas_type = 0;
  std::uint8_t sampling_mode = 0;
  std::string description;  // at most 60 bytes
  std::string unit;         // at most 32 bytes
  double uncertainty = 0;
  double min = 0;
  double max = 0;
  std::uint32_t min_period_us = 0;
  std::uint64_t max_period_us = 0;
  std::uint32_t typ_period_us = 0;
  std::uint32_t granularity = 0;
  std::uint32_t exclusion_mask = 0;
};

enum class GoDirectSampleKind {
  Float,      // periodic float packets while measuring
  DropCount,  // integer packets of running counts, only when drops are counted
};

struct GoDirectProfile {
  std::string order_code;  // "GDX-RB"
  std::string description;
  std::vector<GoDirectSensorProfile> sensors;
  std::uint8_t default_mask = 0;
  GoDirectSampleKind sample_kind = GoDirectSampleKind::Float;
  std::uint8_t firmware_major = 1;
  std::uint8_t firmware_minor = 0;
  std::uint16_t firmware_build = 0;

  // Bits of the sensors the device has.
  std::uint8_t available_mask() const;
  // The sensor of that number; nullptr when the device lacks it.
  const GoDirectSensorProfile* sensor(std::uint8_t number) const;
};

// The models the bridge knows by order code, and one it does not ("GDX-HD").
const std::vector<GoDirectProfile>& godirect_profiles();
// The profile of `order_code`; aborts the test program for an unknown one.
const GoDirectProfile& godirect_profile(std::string_view order_code);

}  // namespace sim
