// GdDevice: sensor choice, measurement period, start and stop, set_mode.
#include "sensors/godirect/driver/gd_device.h"
#include "sensors/godirect/protocol/command_packet.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::godirect::driver {

using protocol::BridgeError;
using protocol::GoDirectDeviceError;

namespace {

// Needs n below 32, since a shift by the full width is undefined. The unsigned 32-bit one keeps
// bit 31 valid, where a plain int would run into its sign bit.
constexpr std::uint32_t bit(std::size_t n) { return std::uint32_t{1} << n; }

// How far outside the period bounds set_mode moves a period onto them.
constexpr std::uint32_t kPeriodToleranceUs = 10;

}  // namespace

// Gives the slowest typical period among the enabled sensors: 20000 and 40000 us give 40000. The
// result is empty when no enabled sensor has a record, which a caller can tell apart from a period
// of 0.
std::optional<std::uint32_t> GdDevice::typical_period() const {
  std::optional<std::uint32_t> typical;
  for (std::size_t n = 0; n < wire::kMaxSensors; ++n) {
    if (!(enabled_mask_ & bit(n))) continue;
    // An enabled sensor without a record is logged and passed over, so the others still decide the
    // result.
    if (!sensors_[n]) {
      TAVO_ERROR("Can not find sensor (i: {}) info for GoDirect device ({})", n, name());
      continue;
    }
    typical = std::max(typical.value_or(0), sensors_[n]->typ_measurement_period);
  }
  return typical;
}

// Spans the ranges of the enabled sensors rather than intersecting them: 1000 to 50000 and 2000 to
// 100000 us give 1000 to 100000. With no usable sensor the initial bounds come back inverted, lo
// at 4294967295 and hi at 0, so no period lies inside them.
PeriodBounds GdDevice::period_bounds() const {
  PeriodBounds bounds;
  for (std::size_t n = 0; n < wire::kMaxSensors; ++n) {
    if (!(enabled_mask_ & bit(n)) || !sensors_[n]) continue;
    bounds.lo = std::min(bounds.lo, sensors_[n]->min_measurement_period);
    // The record holds a wider maximum than 32 bits, so it is capped before the cast. Capping here
    // as well covers a record that was changed after it was first filled.
    bounds.hi = std::max(bounds.hi, static_cast<std::uint32_t>(
                                        wire::cap_max_period(sensors_[n]->max_measurement_period)));
  }
  return bounds;
}

// Clamps the period into period_bounds(), sends it and keeps the value that was sent, not the one
// requested.
GdResult<void> GdDevice::set_measurement_period(std::uint32_t period_us) {
  const PeriodBounds bounds = period_bounds();
  if (period_us < bounds.lo) {
    TAVO_WARN("GoDirect device ({}) requested sampling period is too small ({} < {} us)", name(),
              period_us, bounds.lo);
    period_us = bounds.lo;
  } else if (period_us > bounds.hi) {
    TAVO_WARN("GoDirect device ({}) requested sampling period is too great ({} > {} us)", name(),
              period_us, bounds.hi);
    period_us = bounds.hi;
  }
  // Tested after the clamping, so it catches both a requested 0 that the bounds allow and a 0 that
  // comes from the bounds. With nothing enabled, a request of 4294967295 is above hi and becomes 0
  // here.
  if (period_us == 0) {
    TAVO_ERROR("GoDirect device ({}) refuses a sampling period of 0 us", name());
    return std::unexpected(BridgeError::InvalidParameters());
  }
  TAVO_DEBUG("Setting GoDirect device ({}) sampling period to: {} us", name(), period_us);
  TAVO_DEBUG("SET_MEASUREMENT_PERIOD");
  const auto reply = send_command(wire::set_measurement_period_payload(period_us), false);
  if (!reply) return std::unexpected(reply.error());
  TAVO_TRACE("Response: {}", util::debug_text(*reply));
  // Stored after the reply has arrived, so a failed command leaves the earlier period in place.
  measurement_period_ = period_us;
  return {};
}

// Sends the mask as it stands now. enable_sensors() changes the mask on this side without telling
// the device, so a later change needs a new start; until then, packets that carry the old mask are
// rejected.
GdResult<void> GdDevice::start_measurements() {
  TAVO_DEBUG("START_MEASUREMENTS");
  const auto reply = send_command(wire::start_measurements_payload(enabled_mask_), false);
  if (!reply) return std::unexpected(reply.error());
  TAVO_TRACE("Response: {}", util::debug_text(*reply));
  return {};
}

GdResult<void> GdDevice::stop_measurements() {
  TAVO_DEBUG("STOP_MEASUREMENTS");
  const auto reply = send_command(wire::kStopMeasurementsPayload, false);
  if (!reply) return std::unexpected(reply.error());
  TAVO_TRACE("Response: {}", util::debug_text(*reply));
  return {};
}

// The device's own answer passes through the same checks as a caller's mask. If the query fails,
// the enabled mask stays as it was.
GdResult<void> GdDevice::enable_default_mask() {
  TAVO_DEBUG("GET_DEFAULT_SENSOR_MASK");
  const auto mask = query_mask(wire::command::kGetDefaultSensorMask, "default-sensor");
  if (!mask) return std::unexpected(mask.error());
  return enable_sensors(*mask);
}

// Walks the requested bits from low to high and builds the enabled mask as it goes; nothing is
// sent to the device. A mask of 0 succeeds and disables everything.
GdResult<void> GdDevice::enable_sensors(std::uint32_t requested_mask) {
  const std::string device_text = fmt::format("for device: {}", name());
  TAVO_DEBUG("Enabling sensors (mask = 0x{:08x}) {}", requested_mask, device_text);
  enabled_mask_ = 0;
  std::uint32_t allowed = available_mask_;
  for (std::size_t n = 0; n < wire::kMaxSensors; ++n) {
    if (!(requested_mask & bit(n))) continue;
    if (!(available_mask_ & bit(n))) {
      // An unavailable sensor undoes the whole choice: mask 9 with sensors 0 to 2 available
      // accepts sensor 0, fails at 3 and leaves 0.
      enabled_mask_ = 0;
      TAVO_ERROR("Mask (0x{:08x}) specificies invalid sensor (i = {}) {}", requested_mask, n,
                 device_text);
      return std::unexpected(BridgeError::InvalidParameters());
    }
    // The exclusions are removed before this sensor's own test, so they act on the sensor itself
    // and on those with higher numbers. If sensor 0 excludes 0x2, mask 3 is refused at sensor 1
    // and the enabled mask is left at 1.
    if (sensors_[n]) allowed &= ~sensors_[n]->mutual_exclusion_mask;
    if (!(allowed & bit(n))) {
      TAVO_ERROR("Attempt to use mutually-exclusive sensors (mask = {:08x}) {}", requested_mask,
                 device_text);
      return std::unexpected(BridgeError::InvalidParameters());
    }
    enabled_mask_ |= bit(n);
  }
  return {};
}

// Copies the record of each filled slot in slot order, whether or not the sensor is enabled.
std::vector<protocol::GDSensor> GdDevice::sensor_list() const {
  std::vector<protocol::GDSensor> list;
  for (const auto& slot : sensors_)
    if (slot) list.push_back(*slot);
  return list;
}

// Numbers come out in ascending order.
std::vector<std::uint8_t> GdDevice::enabled_sensor_numbers() const {
  std::vector<std::uint8_t> numbers;
  for (std::size_t n = 0; n < wire::kMaxSensors; ++n)
    if (enabled_mask_ & bit(n)) numbers.push_back(static_cast<std::uint8_t>(n));
  return numbers;
}

// The mode is checked first, so an unsupported one returns before the period is looked at and
// nothing is sent. Unlike set_measurement_period(), which clamps from any distance, this refuses a
// period that is more than the tolerance outside the bounds.
GdResult<void> set_mode(GdDevice& device, std::optional<std::uint32_t> period_us,
                        std::optional<std::string> mode) {
  const std::string device_text = fmt::format("GoDirect device ({})", device.name());
  if (mode && *mode != "Default") {
    // The log gets a clipped copy, while the error carries the client's text in full.
    TAVO_WARN("{} does not support mode: {}", device_text, log::clip_client_text(*mode));
    return std::unexpected(GoDirectDeviceError::UnsupportedMode(*mode));
  }
  TAVO_DEBUG("{} 'set_mode()' called, ignoring", device_text);
  // Without a period there is nothing to send, and the call succeeds.
  if (!period_us) return {};
  const std::uint32_t p = *period_us;
  const PeriodBounds bounds = device.period_bounds();
  if (p >= bounds.lo && p <= bounds.hi) return device.set_measurement_period(p);
  // With lo at 1000, 990 + 10 reaches the bound and is moved to 1000, while 989 gives 999 and is
  // refused. The sum stays in 32 bits, so a value near the top wraps to a small one and fails the
  // test.
  if (p < bounds.lo && static_cast<std::uint32_t>(p + kPeriodToleranceUs) >= bounds.lo)
    return device.set_measurement_period(bounds.lo);
  // With hi at 100000, 100010 is moved to 100000 and 100011 is refused.
  if (p > bounds.hi && static_cast<std::uint32_t>(p - kPeriodToleranceUs) <= bounds.hi)
    return device.set_measurement_period(bounds.hi);
  TAVO_WARN("{} does not support sampling period: {}", device_text, p);
  return std::unexpected(BridgeError::InvalidParameters());
}

}  // namespace tavo::sensors::godirect::driver
