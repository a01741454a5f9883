/*
 * Formats sensor values as comma-separated text, counts the longest entry of a sample set, and
 * derives from a sensor's uncertainty a decimal count that suits the float overload.
 */
#include "sensors/godirect/protocol/sample_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace tavo::sensors::godirect::wire {

std::string values_text(const GoDirectIntValues& values) {
  return fmt::format("{}", fmt::join(values.values, ","));
}

std::string values_text(const GoDirectFloatValues& values, int decimals) {
  std::string text;
  for (std::size_t i = 0; i < values.values.size(); ++i) {
    if (i > 0) text += ',';
    text += fmt::format("{:.{}f}", values.values[i], decimals);
  }
  return text;
}

std::size_t max_value_count(const GoDirectSampleSet& set) {
  std::size_t most = 0;
  if (set.float_values)
    for (const auto& entry : *set.float_values) most = std::max(most, entry.values.size());
  if (set.int_values)
    for (const auto& entry : *set.int_values) most = std::max(most, entry.values.size());
  return most;
}

int value_decimals(const std::optional<protocol::GDSensor>& slot) {
  constexpr int kUnknown = 3;
  if (!slot) return kUnknown;
  // An uncertainty of 0 gives minus infinity here and a negative one gives NaN.
  const double x = std::log10(slot->measurement_uncertainty);
  if (std::isnan(x)) return kUnknown;
  if (x > 0) return 0;
  const double digits = std::round(-x);
  // Infinite digits must stop here, since casting infinity to int is undefined. For 0.05 the
  // logarithm is about -1.3, so digits is 1 and passes.
  if (!(digits < kMaxDecimals)) return kMaxDecimals;
  return std::max(0, static_cast<int>(digits));
}

}  // namespace tavo::sensors::godirect::wire
