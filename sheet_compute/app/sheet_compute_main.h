// The program body of `sheet_compute IN OUT`, separate from main() so tests run it in-process.
//
// Exit codes: 400 when the two file names are missing (a shell shows 144); 200 when the request
// ran to its end, whether or not the input could be read; 2 when the input holds a value of a
// type the request cannot use (message on `err`, no output file); 3 when the engine failed
// (message on `err`, no output file).
#pragma once

#include <ostream>

#include "app/compute_request.h"

namespace sheet::app {

inline constexpr int kExitMissingArguments = 400;
inline constexpr int kExitInputTypeError = 2;
inline constexpr int kExitEngineFailure = 3;

int RunSheetCompute(int argc, const char* const* argv, const ComputeEnvironment& env,
                    std::ostream& err);

}  // namespace sheet::app
