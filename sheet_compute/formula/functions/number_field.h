// Reading one floating-point field from a text the way standard numeric stream input takes it,
// in given conventions (the decimal point), never the process locale. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace sheet::formula::functions {

enum class NumberField {
  Number,      // the field is a number; out holds it (an underflow reads as 0)
  NoNumber,    // the characters taken make no number ("", "-", ".", "1e")
  OutOfRange,  // a number beyond the double range
};

// Takes, from `pos` and without skipping white space, an optional sign, digits with at most one
// decimal point, and after digits an exponent marker ('e' or 'E') with an optional sign and
// digits. `pos` moves past every character taken, whether or not they make a number.
NumberField ReadNumberField(std::u16string_view text, size_t& pos, char16_t decimalPoint,
                            double& out);

// Tab, line feed, vertical tab, form feed, carriage return and space.
constexpr bool IsStreamSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace sheet::formula::functions
