// Calling one function plug-in directly in tests: arguments written as small literals (numbers,
// integers, texts, logical values, errors, references into a fake store), the call repeated
// while it answers InProgress, and the outcome described as "Real 3", "Error #NUM!"...
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/function_plugins.h"
#include "formula/function_table.h"
#include "sheet/fake_formula_context.h"
#include "sheet/formula_test_support.h"

namespace sheet::formula::functions::testing {

using formula::testing::Ascii;
using formula::testing::Describe;
using formula::testing::DescribeStatus;
using formula::testing::FakeFormulaContext;
using formula::testing::U16;

// The formula cell of every call: Sheet1!F11. References resolve against it.
inline constexpr CellAddress kFormulaCell{0, 5, 10};

struct Arg {
  enum class Kind { Real, Integer, Text, Logical, Error, Empty, Reference };
  Kind kind = Kind::Empty;
  double number = 0;
  int64_t integer = 0;
  const char* text = "";
  EErrorValue error = EErrorValue::NoError;
  FormulaValueType realKind = FormulaValueType::Real;
};

inline Arg R(double v) { return {Arg::Kind::Real, v}; }
// A date-time value (kind 4) as a computation such as DATE yields it.
inline Arg D(double serial) {
  Arg a{Arg::Kind::Real, serial};
  a.realKind = FormulaValueType::Date;
  return a;
}
inline Arg I(int64_t v) { return {Arg::Kind::Integer, 0, v}; }
inline Arg T(const char* s) { return {Arg::Kind::Text, 0, 0, s}; }
inline Arg B(bool v) { return {Arg::Kind::Logical, 0, v ? 1 : 0}; }
inline Arg E(EErrorValue code) { return {Arg::Kind::Error, 0, 0, "", code}; }
inline Arg Nothing() { return {}; }
// An A1 reference ("A1", "A1:B3", "Sheet2!A1") relative to the formula cell.
inline Arg Ref(const char* a1) { return {Arg::Kind::Reference, 0, 0, a1}; }

inline FormulaValue MakeArgument(FakeFormulaContext& context, const Arg& a) {
  FormulaValue v;
  switch (a.kind) {
    case Arg::Kind::Real:
      v = FormulaValue::MakeReal(a.number, a.realKind);
      break;
    case Arg::Kind::Integer:
      v = FormulaValue::MakeInteger(a.integer);
      break;
    case Arg::Kind::Text:
      v = FormulaValue::MakeText(U16(a.text));
      break;
    case Arg::Kind::Logical:
      v = FormulaValue::MakeLogical(a.integer != 0);
      break;
    case Arg::Kind::Error:
      v = FormulaValue::MakeError(a.error);
      break;
    case Arg::Kind::Empty:
      break;
    case Arg::Kind::Reference: {
      Ptr<IFormulaRangeSet> set = context.ParseRangeSet(U16(a.text), kFormulaCell, false);
      EXPECT_TRUE(set) << a.text;
      v = FormulaValue::FromRangeSet(set);
      break;
    }
  }
  v.SetReferenceContext(&context, kFormulaCell);
  return v;
}

inline CAFId IdOf(std::string_view name) {
  for (const FunctionInfo& info : FunctionTable()) {
    if (info.name == U16(name)) return info.id;
  }
  ADD_FAILURE() << "no function " << name;
  return kNoFunctionId;
}

struct CallOutcome {
  std::string value;  // "Real 3", "Error #NUM!", ...
  FormulaValue result;
  EErrorValue code = EErrorValue::NoError;
  int calls = 0;  // Evaluate calls, InProgress answers included
};

// Calls the function as the evaluator does: a fresh Empty result per call, again while it
// answers InProgress, then ResetState.
inline CallOutcome CallFunction(FakeFormulaContext& context, std::string_view name,
                                const std::vector<Arg>& args) {
  CallOutcome outcome;
  Ptr<IFunctionPlugin> plugin = CreateFunctionPlugin(IdOf(name));
  if (!plugin) {
    ADD_FAILURE() << "no plug-in for " << name;
    return outcome;
  }
  ArgumentList list;
  for (const Arg& a : args) list.push_back(MakeArgument(context, a));
  do {
    outcome.result = FormulaValue();
    outcome.code = plugin->Evaluate(&context, kFormulaCell, outcome.result, list);
    ++outcome.calls;
  } while (outcome.code == EErrorValue::InProgress && outcome.calls < 10000000);
  plugin->ResetState();
  outcome.value = DescribeStatus(outcome.code, outcome.result);
  return outcome;
}

// One row of a family's table: the call and the outcome it must have.
struct CallRow {
  const char* name;
  std::vector<Arg> args;
  const char* expected;
};

inline void PrintTo(const CallRow& row, std::ostream* os) {
  *os << row.name << "(" << row.args.size() << " args) -> " << row.expected;
}

}  // namespace sheet::formula::functions::testing
