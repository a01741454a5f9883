// The reference functions COLUMN, COLUMNS, ROW and ROWS, and ISBLANK. All are stateless.
#pragma once

#include "formula/function_plugin.h"

namespace sheet::formula::functions {

// A new plug-in for one of these functions; null for any other identifier.
Ptr<IFunctionPlugin> CreateReferenceFunctionPlugin(CAFId id);

}  // namespace sheet::formula::functions
