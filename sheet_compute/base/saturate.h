// Narrowing of 64-bit sums of row, column and sheet numbers to the 32-bit
// fields that hold them, clamped at the ends of the range.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace sheet::base {

inline int32_t SaturateToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace sheet::base
