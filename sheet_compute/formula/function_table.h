// The table of the 93 functions: identifier, name, family, argument counts, catalogue hint,
// category and the creator of the function's plug-in. The identifiers are part of the stored
// formula format. Adding a function takes its class and its row here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "formula/formula_types.h"
#include "formula/function_plugin.h"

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

struct FunctionInfo;

// Makes a new plug-in that answers the row it is given (one reference held by the result).
using FunctionCreator = Ptr<IFunctionPlugin> (*)(const FunctionInfo& row);

struct FunctionInfo {
  CAFId id;
  std::u16string_view name;
  FunctionFamily family;
  int32_t count;  // fixed argument count, -1 when it varies
  int32_t min;    // bounds of a varying count, else -1
  int32_t max;
  std::u16string_view hint;
  FunctionCategory category;
  FunctionCreator create = nullptr;  // null for a row that is not in the table
};

inline constexpr size_t kFunctionCount = 93;

// In identifier order: row i has the identifier kFirstFunctionId + i.
const std::array<FunctionInfo, kFunctionCount>& FunctionTable();
// The row of an identifier, or null.
const FunctionInfo* FindFunctionInfo(CAFId id);
// The engine's registration order (the catalogue's order): identifier order, except that TRUE
// follows RAND, COSH follows COS and CEILING follows FLOOR.
const std::array<CAFId, kFunctionCount>& RegistrationOrder();

}  // namespace sheet::formula
