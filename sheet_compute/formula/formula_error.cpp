/*
 * Turns the UTF-16 message into the engine's string and throws it.
 */
#include "formula/formula_error.h"

namespace sheet::formula {

void ThrowFormulaError(std::u16string_view message) {
  throw FormulaException(base::OVMString::FromWString(message));
}

}  // namespace sheet::formula
