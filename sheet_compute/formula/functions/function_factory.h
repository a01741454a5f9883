// The plug-ins of the function table: a new object per call, for every function but PARENTHESIS,
// which belongs to the formula core. The registry's CreateFunctionPlugin creates them here.
#pragma once

#include "formula/function_plugin.h"

namespace sheet::formula::functions {

// A new plug-in (one reference held by the result), or null for PARENTHESIS and identifiers
// outside the table.
Ptr<IFunctionPlugin> CreateBuiltFunctionPlugin(CAFId id);

}  // namespace sheet::formula::functions
