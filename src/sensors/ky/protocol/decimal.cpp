/*
 * Turns number parsing errors into the fixed texts that appear inside longer error messages.
 */
#include "sensors/ky/protocol/decimal.h"

namespace tavo::sensors::ky::wire {

std::string_view parse_int_error_text(ParseIntError error) {
  switch (error) {
    case ParseIntError::Empty:
      return "cannot parse integer from empty string";
    case ParseIntError::InvalidDigit:
      return "invalid digit found in string";
    case ParseIntError::PosOverflow:
      return "number too large to fit in target type";
    case ParseIntError::NegOverflow:
      return "number too small to fit in target type";
  }
  // Reached only by a value outside the enumerators; leaving out a default lets compilers warn
  // about an unhandled one.
  return "invalid digit found in string";
}

}  // namespace tavo::sensors::ky::wire
