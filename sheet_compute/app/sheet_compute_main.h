// The program body of `sheet_compute IN OUT`, separate from main() so tests run it in-process.
//
// Exit codes:
//   200  the request ran to its end and OUT holds its output;
//   400  the two file names are missing (a shell shows 144); nothing is read or written;
//     2  the input holds a value of a type the request cannot use, or sheet names that become
//        one name once their bytes that are no valid UTF-8 are replaced;
//     3  the engine failed;
//     4  the input file cannot be opened or read, or holds more than the input limit
//        (kMaxInputBytes, 256 MiB);
//     5  the input is not a JSON document;
//     6  the output file cannot be written.
// Every code but 200 and 400 comes with a message on `err`; except for 200, an existing OUT is
// left as it was.
#pragma once

#include <ostream>

#include "app/compute_request.h"

namespace sheet::app {

inline constexpr int kExitSuccess = 200;
inline constexpr int kExitMissingArguments = 400;
inline constexpr int kExitInputTypeError = 2;
inline constexpr int kExitEngineFailure = 3;
inline constexpr int kExitInputUnreadable = 4;
inline constexpr int kExitInputNotJson = 5;
inline constexpr int kExitOutputUnwritable = 6;

int RunSheetCompute(int argc, const char* const* argv, const ComputeEnvironment& env,
                    std::ostream& err);

}  // namespace sheet::app
