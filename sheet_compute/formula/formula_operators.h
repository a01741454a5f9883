// The thirteen operators of the formula language, applied to the evaluator's value stack.
#pragma once

#include "formula/formula_tokens.h"

namespace sheet::formula {

// Takes the operator's operands from the stack (right first), pushes one result and answers
// NoError, or pushes nothing and answers the error that ends the formula. Single-cell
// references are read as their cell's value; texts never convert to numbers.
EErrorValue EvaluateOperator(OperatorCode code, ValueStack& stack, IFormulaContext* context,
                             const CellAddress& base);

// The top of the stack, an Error "#FORM!" when it is empty; with resolve, a single-cell Range
// becomes its cell's value.
FormulaValue PopOperandValue(ValueStack& stack, IFormulaContext* context, const CellAddress& base,
                             bool resolve);

// The kind of an arithmetic result: date and time kinds survive where they make sense
// (date + number is a date, date - date a time span), everything else is Real.
FormulaValueType GetArithmeticResultType(OperatorCode code, FormulaValueType left,
                                         FormulaValueType right);

}  // namespace sheet::formula
