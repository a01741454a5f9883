// The text functions: LEN, LOWER, PROPER, TRIM, UPPER and VALUE of one text, and CONCATENATE,
// FIND, LEFT, MID, REPLACE, REPT, RIGHT, SEARCH and SUBSTITUTE. Lengths and positions count
// UTF-16 units; positions in formulas are 1-based. A referenced formula cell gives its value.
#pragma once

#include <cstddef>

#include "formula/function_plugin.h"

namespace sheet::formula::functions {

// The longest text a text function builds; a longer result is "#VALUE!".
inline constexpr size_t kMaxTextResult = size_t{1} << 20;

// A new plug-in for one of these functions; null for any other identifier.
Ptr<IFunctionPlugin> CreateTextFunctionPlugin(CAFId id);

}  // namespace sheet::formula::functions
