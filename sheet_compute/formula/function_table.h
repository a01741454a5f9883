// The table of the functions: identifier, name, family, argument counts, catalogue hint,
// category and the creator of the function's plug-in. The identifiers are part of the stored
// formula format. Adding a function takes its identifier (FunctionId, the next free value), its
// class and its row at the end of the table; the count, the identifier range and the
// registration order follow from the rows.
#pragma once

#include <cstdint>
#include <span>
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

// In identifier order: row i has the identifier kFirstFunctionId + i.
std::span<const FunctionInfo> FunctionTable();
// The row of an identifier, or null.
const FunctionInfo* FindFunctionInfo(CAFId id);
// The engine's registration order (the catalogue's order): every identifier of the table once,
// in identifier order, except that TRUE follows RAND, COSH follows COS and CEILING follows FLOOR.
std::span<const CAFId> RegistrationOrder();

}  // namespace sheet::formula
