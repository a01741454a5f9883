// The largest document that the storage layer rebuilds: sheets, columns and rows of a stored
// document, and of the changes that a stored journal replays onto it, lie within these bounds.
#pragma once

#include <cstdint>

namespace sheet::storage {

inline constexpr int32_t kStoredSheetLimit = 1 << 12;   // sheets 0 .. limit-1
inline constexpr int32_t kStoredColumnLimit = 1 << 16;  // columns 0 .. limit-1
inline constexpr int32_t kStoredRowLimit = 1 << 24;     // rows 0 .. limit-1

}  // namespace sheet::storage
