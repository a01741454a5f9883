// Shortest decimal texts of floating-point numbers, shared by the debug texts
// and the JSON writer.
#pragma once

#include <string>

namespace tavo::util {

// Appends the shortest text that reads back to the same `value` (finite and not
// zero; a float reads back as the same float). Magnitudes in
// [decimal_from, 1e16) are written with a point (1.0, 0.001, 123.5), others
// with an exponent (1e16, 1.5e-5, -2.5e20). Pure and thread-safe.
void append_shortest_finite(std::string& out, double value, double decimal_from);
void append_shortest_finite(std::string& out, float value, float decimal_from);

}  // namespace tavo::util
