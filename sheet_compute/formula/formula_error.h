// The internal-error exception of the formula engine: a broken expectation (an impossible token,
// a stack that runs empty, a missing function plug-in) raises the engine's exception with the
// internal-error code and a fixed message.
#pragma once

#include <string_view>

#include "base/xovm.h"

namespace sheet::formula {

using FormulaException = base::XOVM;

[[noreturn]] void ThrowFormulaError(std::u16string_view message);

}  // namespace sheet::formula
