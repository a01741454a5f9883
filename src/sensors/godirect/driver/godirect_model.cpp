/*
 * Supplies the behaviour a model gets when it overrides nothing: mode changes and reads pass
 * straight to the device, and the mode list is one mode built from the sensors enabled at that
 * moment.
 */
#include "sensors/godirect/driver/godirect_model.h"

#include <algorithm>

namespace tavo::sensors::godirect::driver {

GdResult<void> GoDirectModel::set_mode(GdDevice& device, std::optional<std::uint32_t> period_us,
                                       std::optional<std::string> mode) {
  return godirect::driver::set_mode(device, period_us, std::move(mode));
}

// The reference instant goes unused here; it matters to a model that fills gaps by elapsed time,
// as the drop counter does.
GdResult<wire::GoDirectSampleSet> GoDirectModel::read_samples(GdDevice& device,
                                                              util::Clock::TimePoint) {
  return device.read_samples();
}

std::vector<protocol::GDMode> GoDirectModel::modes(const GdDevice& device) const {
  return default_modes(device);
}

std::vector<protocol::GDMode> default_modes(const GdDevice& device) {
  std::vector<std::int8_t> enabled;
  for (std::uint8_t n : device.enabled_sensor_numbers())
    enabled.push_back(static_cast<std::int8_t>(n));
  // std::binary_search below relies on this ascending order.
  std::sort(enabled.begin(), enabled.end());

  protocol::GDMode mode{.mode_name = "Default", .current = true, .default_ = true, .sensors = {}};
  for (auto& sensor : device.sensor_list())
    if (std::binary_search(enabled.begin(), enabled.end(), sensor.sensor_number))
      mode.sensors.push_back(std::move(sensor));
  return {std::move(mode)};
}

}  // namespace tavo::sensors::godirect::driver
