// COUNTIF and SUMIF: they walk their range one cell per Evaluate call, answering InProgress
// until the range is done, so that a long range can yield to waiting changes; the object keeps
// the walk between the calls of one evaluation until ResetState.
#pragma once

#include "formula/function_plugin.h"

namespace sheet::formula::functions {

// A new plug-in for one of these functions; null for any other identifier.
Ptr<IFunctionPlugin> CreateConditionalFunctionPlugin(CAFId id);

}  // namespace sheet::formula::functions
