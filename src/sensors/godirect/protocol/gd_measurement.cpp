/*
 * Prints the value records for debugging and fits float readings into a sensor's range. A bound
 * given as a double is narrowed first, and the clamp then works in float throughout. NaN needs
 * care in both steps, because every ordered comparison with it is false.
 */
#include "sensors/godirect/protocol/gd_measurement.h"

#include <cmath>
#include <limits>

#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::godirect::wire {

void GoDirectFloatValues::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "GoDirectFloatValues")
      .field("sensor_number", sensor_number)
      .field("values", values);
}

void GoDirectIntValues::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "GoDirectIntValues")
      .field("sensor_number", sensor_number)
      .field("values", values);
}

void GoDirectSampleSet::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "GoDirectSampleSet")
      .field("serial_number", serial_number)
      .field("device_name", device_name)
      .field("float_values", float_values)
      .field("int_values", int_values);
}

float narrow_bound(double bound) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Converting a double beyond float's range is undefined behaviour, so such bounds are caught
  // before the cast. NaN fails both tests and stays NaN.
  if (bound > kMax) return std::numeric_limits<float>::infinity();
  if (bound < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(bound);
}

GoDirectFloatValues clamp_values(std::vector<float> values, std::uint8_t sensor_number, float lower,
                                 float upper) {
  const bool has_lower = !std::isnan(lower);
  const bool has_upper = !std::isnan(upper);
  for (float& v : values) {
    // The explicit NaN test matters when a side is unbounded, as the range tests then pass without
    // looking at the value.
    if ((!has_lower || v >= lower) && (!has_upper || v <= upper) && !std::isnan(v)) continue;
    if (has_lower && v < lower) {
      TAVO_WARN("Value ('{}') below lower-bound: {}", util::debug_text(v), util::debug_text(lower));
      v = lower;
    } else if (has_upper && v > upper) {
      TAVO_WARN("Value ('{}') above upper-bound: {}", util::debug_text(v), util::debug_text(upper));
      v = upper;
    } else {
      TAVO_WARN("Denormal value ('{}')?", util::debug_text(v));
      // Only NaN gets this far, since other values either passed or crossed a bound. If the lower
      // bound is NaN too, the value stays NaN.
      v = lower;
    }
  }
  return {sensor_number, std::move(values)};
}

}  // namespace tavo::sensors::godirect::wire
