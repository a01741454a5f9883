// The values of one GoDirect read, per sensor, and the clamping of float
// values into a sensor's measurement range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo::sensors::godirect::wire {

struct GoDirectFloatValues {
  std::uint8_t sensor_number = 0;
  std::vector<float> values;  // oldest first

  void fmt_debug(std::string& out) const;
  bool operator==(const GoDirectFloatValues&) const = default;
};

struct GoDirectIntValues {
  std::uint8_t sensor_number = 0;
  std::vector<std::int32_t> values;  // oldest first

  void fmt_debug(std::string& out) const;
  bool operator==(const GoDirectIntValues&) const = default;
};

// What one sampling cycle gathered from a device.
struct GoDirectSampleSet {
  std::string serial_number;
  std::string device_name;  // the order code
  std::optional<std::vector<GoDirectFloatValues>> float_values;
  std::optional<std::vector<GoDirectIntValues>> int_values;

  void fmt_debug(std::string& out) const;
};

// `values` with each value outside [lower, upper] replaced by the bound it
// crosses, and a value that is not a number by `lower`; each replacement logs a
// Warn line: "Value ('v') below lower-bound: l", "Value ('v') above
// upper-bound: u" or "Denormal value ('NaN')?". A bound that is not a number
// bounds nothing on its side (a NaN value still becomes `lower`).
// A sensor's f64 bound as f32: out-of-range magnitudes become infinities.
float narrow_bound(double bound);

GoDirectFloatValues clamp_values(std::vector<float> values, std::uint8_t sensor_number, float lower,
                                 float upper);

}  // namespace tavo::sensors::godirect::wire
