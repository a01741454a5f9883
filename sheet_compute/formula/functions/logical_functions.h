// The logical and information functions: IF, NOT, EXACT, ISERR, ISERROR, ISLOGICAL, ISNA,
// ISNONTEXT, ISNUMBER, ISREF, ISTEXT, N and T. All are stateless.
#pragma once

#include "formula/function_plugin.h"

namespace sheet::formula::functions {

// A new plug-in for one of these functions; null for any other identifier.
Ptr<IFunctionPlugin> CreateLogicalFunctionPlugin(CAFId id);

}  // namespace sheet::formula::functions
