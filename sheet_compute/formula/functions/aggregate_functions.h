// The aggregate functions AND, AVERAGE, COUNT, COUNTA, MAX, MIN, OR, PRODUCT, STDEV, STDEVP,
// SUM, SUMSQ, VAR and VARP: every argument, a plain value or every cell of a reference, is
// folded into one result within one call by the family's shared walk
// (CSingleRangeIteratorFunctionPlugin).
#pragma once

#include "formula/function_plugin.h"

namespace sheet::formula::functions {

// A new plug-in for one of these functions; null for any other identifier.
Ptr<IFunctionPlugin> CreateAggregateFunctionPlugin(CAFId id);

}  // namespace sheet::formula::functions
