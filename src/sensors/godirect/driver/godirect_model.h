// What sets one kind of GoDirect device apart from the others: its model. The
// device thread (godirect_device.h) is written once and calls these hooks;
// each device thread owns one model object, built for its order code
// (models.h), and calls it only from that thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/device_records.h"
#include "sensors/godirect/driver/gd_device.h"
#include "util/clock.h"

namespace tavo::sensors::godirect::driver {

class GoDirectModel {
 public:
  virtual ~GoDirectModel() = default;

  // The model's product name, such as "Go Direct Respiration Belt" (not the
  // device's order code).
  virtual std::string_view model_name() const = 0;
  // Enables the sensors and asks for the first measurement period.
  virtual GdResult<void> start_up(GdDevice& device) = 0;
  // Applies a requested period and mode; the generic `set_mode` by default.
  virtual GdResult<void> set_mode(GdDevice& device, std::optional<std::uint32_t> period_us,
                                  std::optional<std::string> mode);
  // One read of the sampling step; `reference` is the device thread's read
  // mark, or its start instant before the first sample event.
  virtual GdResult<wire::GoDirectSampleSet> read_samples(GdDevice& device,
                                                         util::Clock::TimePoint reference);
  // The measurement modes reported to the clients; "Default" by default.
  virtual std::vector<protocol::GDMode> modes(const GdDevice& device) const;
};

// The one mode of a device without modes of its own: "Default", current and
// default, with the records of the enabled sensors in sensor-table order (a
// record is kept when the bit of its own sensor number is enabled).
std::vector<protocol::GDMode> default_modes(const GdDevice& device);

}  // namespace tavo::sensors::godirect::driver
