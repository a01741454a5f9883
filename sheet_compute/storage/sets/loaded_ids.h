// A stored id claimed by a load in a table of pointers by id - 1 (null = free).
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/common/internal_error.h"

namespace sheet::storage {

// Grows `table` to hold `id`; XOVM when the id is outside 1..`limit` or already taken.
template <class Table>
void ClaimLoadedId(Table& table, int32_t id, int32_t limit) {
  if (id <= 0 || id > limit) ThrowInternalError(u"Stored record id invalid or repeated");
  if (table.size() < static_cast<size_t>(id)) table.resize(static_cast<size_t>(id), nullptr);
  if (table[id - 1] != nullptr) ThrowInternalError(u"Stored record id invalid or repeated");
}

}  // namespace sheet::storage
