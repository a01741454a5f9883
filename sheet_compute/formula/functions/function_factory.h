// The built computations of the function table: one plug-in object per call, for every function
// but PARENTHESIS (which the formula core provides). The registry asks here first.
#pragma once

#include "formula/function_plugin.h"

namespace sheet::formula::functions {

// A new plug-in (one reference held by the result), or null for PARENTHESIS and identifiers
// outside the table.
Ptr<IFunctionPlugin> CreateBuiltFunctionPlugin(CAFId id);

}  // namespace sheet::formula::functions
