// One cell of the engine: three 0-based 32-bit indexes. Shared by the frame's data-handler
// interface and the cell store.
#pragma once

#include <cstdint>

namespace sheet::base {

struct CellAddress {
  std::int32_t sheet = 0;
  std::int32_t column = 0;
  std::int32_t row = 0;

  friend bool operator==(const CellAddress&, const CellAddress&) = default;
};

}  // namespace sheet::base
