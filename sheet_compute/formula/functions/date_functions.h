// The date and time functions DATE, DAY, HOUR, MINUTE, MONTH, SECOND, TIME, WEEKDAY and YEAR on
// date serials (days since 1899-12-30, the time of day in the fraction). DATE and TIME answer the
// date-time kind 4; the others Real numbers. All are stateless.
#pragma once

#include "formula/function_plugin.h"

namespace sheet::formula::functions {

// ErrorForm with fewer than `minimum` arguments (and with more than `maximum` when it is not 0);
// then, for every argument, ErrorForm when it has no scalar type (a reference to several cells)
// and ErrorNum when it is empty (an Empty value or an empty referenced cell).
EErrorValue CheckDateArguments(const ArgumentList& arguments, size_t minimum, size_t maximum);

// A Range over one cell becomes the cell's value: a text cell a Text, an integer cell a Real of
// it, a number, date or time cell a Real of its number. Anything else is returned as it is.
FormulaValue ResolveRangeArgument(IFormulaContext* context, const CellAddress& formulaCell,
                                  const FormulaValue& argument);

// A new plug-in for one of these functions; null for any other identifier.
Ptr<IFunctionPlugin> CreateDateFunctionPlugin(CAFId id);

}  // namespace sheet::formula::functions
