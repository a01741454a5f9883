/*
 * Switches one device between two sensor sets, each described by a bit mask, and reports both as
 * modes. The recorded mask decides what start-up enables and which mode is shown as current. A
 * mode change comes before a period change, because the allowed periods depend on the sensors then
 * enabled.
 */
#include "sensors/godirect/driver/ekg.h"

#include "util/log.h"

namespace tavo::sensors::godirect::driver::ekg {

using protocol::BridgeError;
using protocol::GoDirectDeviceError;

namespace {

std::string name_text(const GdDevice& device) {
  return fmt::format("GoDirect EKG ({})", device.transport().sensor_id().serial_number);
}

protocol::GDMode mode_of(std::string name, std::uint8_t mask, std::uint8_t current, bool is_default,
                         const std::vector<protocol::GDSensor>& sensors) {
  protocol::GDMode mode{.mode_name = std::move(name),
                        .current = current == mask,
                        .default_ = is_default,
                        .sensors = {}};
  for (const auto& sensor : sensors) {
    // Bit n of the mask stands for sensor n: 0x26 has bits 1, 2 and 5 set. The range check keeps
    // the shift within the mask's eight bits.
    const int n = sensor.sensor_number;
    if (n >= 0 && n < 8 && (mask & (1u << n))) mode.sensors.push_back(sensor);
  }
  return mode;
}

}  // namespace

GdResult<void> EkgModel::start_up(GdDevice& device) {
  TAVO_INFO("Initialising GoDirect EKG: '{}'", device.transport().sensor_id().serial_number);
  // Uses the recorded mode, so a mode chosen earlier on this object is the one enabled.
  if (auto enabled = device.enable_sensors(mode_mask_); !enabled) return enabled;
  return device.set_measurement_period(kStartPeriodUs);
}

GdResult<void> EkgModel::set_mode(GdDevice& device, std::optional<std::uint32_t> period_us,
                                  std::optional<std::string> mode) {
  const std::string name = name_text(device);
  // A missing mode means EKG, so a call that passes just a period also leaves EMG.
  if (!mode || *mode == "EKG") {
    if (mode_mask_ == kEkgMask) {
      TAVO_DEBUG("{} already in desired mode", name);
    } else {
      TAVO_INFO("{} switching to EKG mode", name);
      mode_mask_ = kEkgMask;
      if (auto enabled = device.enable_sensors(kEkgMask); !enabled) return enabled;
    }
  } else if (*mode == "EMG") {
    TAVO_INFO("{} switching to EMG mode", name);
    mode_mask_ = kEmgMask;
    if (auto enabled = device.enable_sensors(kEmgMask); !enabled) return enabled;
  } else {
    TAVO_WARN("{} does not support mode: {}", name, log::clip_client_text(*mode));
    return std::unexpected(GoDirectDeviceError::UnsupportedMode(*mode));
  }

  if (!period_us) return {};
  // Compared before the bounds are read, so the period already in use is accepted without a range
  // check.
  if (*period_us == device.measurement_period()) {
    TAVO_DEBUG("{} sampling period unchanged", name);
    return {};
  }
  // Read after the switch above, so the limits are those of the new mode's sensors.
  const PeriodBounds bounds = device.period_bounds();
  if (*period_us >= bounds.lo && *period_us <= bounds.hi)
    return device.set_measurement_period(*period_us);
  TAVO_WARN("{} does not support sampling period: {} us", name, *period_us);
  return std::unexpected(BridgeError::InvalidParameters());
}

std::vector<protocol::GDMode> EkgModel::modes(const GdDevice& device) const {
  const auto sensors = device.sensor_list();
  // The default flag stays with EKG whichever mode is current.
  return {mode_of("EKG", kEkgMask, mode_mask_, true, sensors),
          mode_of("EMG", kEmgMask, mode_mask_, false, sensors)};
}

}  // namespace tavo::sensors::godirect::driver::ekg
