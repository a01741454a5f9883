// IFunctionPlugin: one function of the formula language.
//
// The engine makes one object per function and shares it between all formulas; the evaluator
// hands it the arguments of one call and receives the result. A call that answers InProgress is
// continued with the same argument list on the same object, which keeps its progress in its own
// fields until the call ends; the evaluator then calls ResetState. So one object runs at most
// one call at a time; calls come from the thread that evaluates formulas.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "formula/counted.h"
#include "formula/formula_context.h"
#include "formula/formula_status.h"
#include "formula/formula_types.h"
#include "formula/formula_value.h"

namespace sheet::formula {

// The arguments of one call, argument 0 at the front. Each carries the reference context of the
// formula being evaluated. Owned by the evaluator; it survives between the steps of one call.
using ArgumentList = std::vector<FormulaValue>;

class IFunctionPlugin : public IReferenceCount {
 public:
  virtual CAFId GetId() = 0;
  // Upper case; the name that formulas are written and found with.
  virtual std::u16string_view GetName() = 0;
  // The name written when a formula is displayed (empty for PARENTHESIS).
  virtual std::u16string_view GetDisplayName() = 0;
  // The fixed number of arguments, or -1 when it varies.
  virtual int32_t GetArgumentCount() = 0;
  // Bounds of a varying count, else -1; -1 as maximum with a varying count: no limit.
  virtual int32_t GetMinArguments() = 0;
  virtual int32_t GetMaxArguments() = 0;
  // Computes one call. The result arrives Empty. NoError: result holds the value. InProgress:
  // call again with the same list. Any other code is the call's error.
  virtual EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                               FormulaValue& result, ArgumentList& arguments) = 0;
  // Drops the state of a finished or abandoned call.
  virtual void ResetState() = 0;
  // The argument names of the catalogue; "&lt;" and "&gt;" around optional arguments.
  virtual std::u16string_view GetArgumentHint() = 0;
  virtual int32_t GetCategory() = 0;
  virtual bool IsAggregate() = 0;

 protected:
  virtual ~IFunctionPlugin() = default;
};

}  // namespace sheet::formula
