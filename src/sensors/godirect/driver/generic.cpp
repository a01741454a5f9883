/*
 * Enables a device's default sensors, then sets its measurement period; a failure to enable them
 * is returned at once, before the period is touched.
 */
#include "sensors/godirect/driver/generic.h"

#include "util/log.h"

namespace tavo::sensors::godirect::driver::generic {

namespace {
constexpr std::uint32_t kPeriodUs = 50000;
}

GdResult<void> GenericModel::start_up(GdDevice& device) {
  TAVO_WARN("Unimplented for: {}, using generic driver",
            util::debug_text(device.transport().sensor_id()));
  if (auto enabled = device.enable_default_mask(); !enabled) return enabled;
  return device.set_measurement_period(kPeriodUs);
}

}  // namespace tavo::sensors::godirect::driver::generic
