// Hashing of cell addresses for the change manager's hashed sets and maps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cell_address.h"

namespace sheet::data_handler {

using base::CellAddress;

struct CellAddressHash {
  std::size_t operator()(const CellAddress& a) const noexcept {
    std::uint64_t h = static_cast<std::uint32_t>(a.sheet);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(a.column);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(a.row);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }
};

}  // namespace sheet::data_handler
