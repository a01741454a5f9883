// The table of the 93 functions: identifier, name, family, argument counts, catalogue hint and
// category. The identifiers are part of the stored formula format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "formula/formula_types.h"

namespace sheet::formula {

enum class FunctionFamily {
  NoParameter,
  SingleNumber,
  TwoNumber,
  SingleRange,
  Aggregate,
  SingleString,
  Expression,
  Direct,
};

struct FunctionInfo {
  CAFId id;
  std::u16string_view name;
  FunctionFamily family;
  int32_t count;  // fixed argument count, -1 when it varies
  int32_t min;    // bounds of a varying count, else -1
  int32_t max;
  std::u16string_view hint;
  FunctionCategory category;
};

inline constexpr size_t kFunctionCount = 93;

// In identifier order: row i has the identifier 0x80211001 + i.
const std::array<FunctionInfo, kFunctionCount>& FunctionTable();
// The row of an identifier, or null.
const FunctionInfo* FindFunctionInfo(CAFId id);
// The engine's registration order (the catalogue's order): identifier order, except that TRUE
// follows RAND, COSH follows COS and CEILING follows FLOOR.
const std::array<CAFId, kFunctionCount>& RegistrationOrder();

}  // namespace sheet::formula
