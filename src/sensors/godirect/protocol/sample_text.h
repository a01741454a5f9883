// The texts that carry a GoDirect device's values to the clients, and the
// number of decimals a float sensor's values get. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "protocol/device_records.h"
#include "sensors/godirect/protocol/gd_measurement.h"

namespace tavo::sensors::godirect::wire {

// Decimals are capped here: a sensor with an uncertainty of 0 (or next to it)
// would otherwise ask for more digits than a 32-bit float holds.
inline constexpr int kMaxDecimals = 6;

// Every value in decimal, joined by "," without spaces: "12,13,15".
std::string values_text(const GoDirectIntValues& values);
// Every value in plain decimal notation with exactly `decimals` digits after
// the point (none and no point for 0), joined by ",".
std::string values_text(const GoDirectFloatValues& values, int decimals);

// The largest number of values of any entry of the set (0 for none).
std::size_t max_value_count(const GoDirectSampleSet& set);

// The decimals of a sensor's values: 3 for an empty slot or an uncertainty
// that is negative or not a number, 0 for one above 1, else the integer
// nearest to -log10(uncertainty) (halves away from zero), at most kMaxDecimals.
int value_decimals(const std::optional<protocol::GDSensor>& slot);

}  // namespace tavo::sensors::godirect::wire
