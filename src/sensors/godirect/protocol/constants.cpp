/*
 * Maps measurement types to their names and wire bytes to measurement types. Both directions
 * depend on the enum: the name lookup lists its enumerators, and the byte check relies on their
 * values being contiguous.
 */
#include "sensors/godirect/protocol/constants.h"

#include "util/log.h"

namespace tavo::sensors::godirect::wire {

std::string_view measurement_type_name(MeasurementType type) {
  // There is no default case, so a compiler can warn when a new enumerator lacks a name.
  switch (type) {
    case MeasurementType::NormalReal32:
      return "NormalReal32";
    case MeasurementType::WideReal32:
      return "WideReal32";
    case MeasurementType::SingleChannelReal32:
      return "SingleChannelReal32";
    case MeasurementType::SingleChannelInt32:
      return "SingleChannelInt32";
    case MeasurementType::AperiodicReal32:
      return "AperiodicReal32";
    case MeasurementType::AperiodicInt32:
      return "AperiodicInt32";
    case MeasurementType::StartTime:
      return "StartTime";
    case MeasurementType::Dropped:
      return "Dropped";
    case MeasurementType::Period:
      return "Period";
  }
  // Reached for a value that matches no enumerator, which a cast can produce.
  return "MeasurementType";
}

void fmt_debug(std::string& out, MeasurementType type) { out.append(measurement_type_name(type)); }

std::optional<MeasurementType> measurement_type_from_byte(std::uint8_t byte) {
  // Two comparisons suffice while the values run without a gap from 6 to 14: 5 and 15 are refused.
  // An enumerator added outside these ends needs the check changed too.
  if (byte < static_cast<std::uint8_t>(MeasurementType::NormalReal32) ||
      byte > static_cast<std::uint8_t>(MeasurementType::Period)) {
    TAVO_WARN("Unrecognised response type: {}", byte);
    return std::nullopt;
  }
  return static_cast<MeasurementType>(byte);
}

}  // namespace tavo::sensors::godirect::wire
