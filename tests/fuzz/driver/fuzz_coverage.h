// Edge coverage for the driver, when the code under test is built with GCC's
// -fsanitize-coverage=trace-pc (CMake option PROJECT_FUZZ_COVERAGE): every
// basic block calls __sanitizer_cov_trace_pc, which counts the edge from the
// previous block in a 64 KiB map, as AFL does. After each input the driver
// asks whether the input reached an edge or an edge count bucket (1, 2, 3,
// 4-7, 8-15, 16-31, 32-127, 128+) never seen before; such inputs join the
// corpus. Without the instrumentation nothing is counted and no input is new.
// Single-threaded use: counts from other threads only add noise.
#pragma once

#include <cstddef>

namespace fuzz::coverage {

// Whether any instrumented code has run since the program started.
bool available();
// Clears the counts before an input runs.
void reset();
// Folds the counts of the input that just ran into what was seen; true when
// they hold something new.
bool merge_new();
// Edges seen so far.
std::size_t edges();

}  // namespace fuzz::coverage
