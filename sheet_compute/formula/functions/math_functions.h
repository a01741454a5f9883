// The mathematical functions: FALSE, TRUE, PI, RAND, the functions of one number (ABS ... TANH,
// COSH), of two numbers (ATAN2, CEILING, FLOOR, MOD, ROUND, ROUNDDOWN, ROUNDUP) and LOG.
#pragma once

#include <cstdint>

#include "formula/function_plugin.h"

namespace sheet::formula::functions {

// A new plug-in for one of these functions; null for any other identifier.
Ptr<IFunctionPlugin> CreateMathFunctionPlugin(CAFId id);

// RAND's generator: one linear congruential state per thread, starting at 1. Each call advances
// the calling thread's state and answers 0..32767.
uint32_t NextRandomValue();
// Puts the calling thread's state back to its start (tests).
void ResetRandomGenerator();

}  // namespace sheet::formula::functions
