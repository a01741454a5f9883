// Turning input cell values into texts and texts into numbers, independent of any locale.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

namespace sheet::app {

// The text of a scalar JSON value: null gives "", integers their decimal digits, reals "%.16g"
// with '.' as decimal point, booleans "true"/"false", a text itself. An array or an object
// raises the JSON library's conversion error.
std::string JsonValueText(const Json::Value& value);

// The number test of an input text, with the C conventions ('.' decimal point) whatever the
// process locale: leading white space is skipped, decimal, exponent, hexadecimal, "inf" and
// "nan" forms are read as the C library reads them, and line feeds and carriage returns may
// follow the number. Nothing else may follow, the value must be in range (no overflow or
// underflow), and at least one character must have been read as a number.
std::optional<double> ParseNumberText(std::u16string_view text);

}  // namespace sheet::app
