// The date and time functions DATE, DAY, HOUR, MINUTE, MONTH, SECOND, TIME, WEEKDAY and YEAR on
// date serials (days since 1899-12-30, the time of day in the fraction). DATE and TIME answer the
// date-time kind 4; the others Real numbers. All are stateless. Each plug-in is built from its row
// of the function table.
#pragma once

#include <cmath>

#include "base/date_serial.h"
#include "formula/function_families.h"
#include "formula/functions/function_results.h"

namespace sheet::formula::functions {

// ErrorForm with fewer than `minimum` arguments (and with more than `maximum` when it is not 0);
// then, for every argument, ErrorForm when it has no scalar type (a reference to several cells)
// and ErrorNum when it is empty (an Empty value or an empty referenced cell).
EErrorValue CheckDateArguments(const ArgumentList& arguments, size_t minimum, size_t maximum);

// A Range over one cell becomes the cell's value: a text cell a Text, an integer cell a Real of
// it, a number, date or time cell a Real of its number. Anything else is returned as it is.
FormulaValue ResolveRangeArgument(IFormulaContext* context, const CellAddress& formulaCell,
                                  const FormulaValue& argument);

// DATE(year, month, day): no carrying; a refused date is the serial 0. Dates before 1899-12-30
// are negative serials.
class CDateFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList& arguments) override;
};

enum class DatePart { Day, Month, Year };

// DAY, MONTH, YEAR: the calendar part of the serial's whole days.
template <DatePart Part>
class CDatePartFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (EErrorValue code = CheckDateArguments(arguments, 1, 0); code != EErrorValue::NoError) {
      return code;
    }
    int32_t serial = 0;
    const bool read =
        Part == DatePart::Year
            ? arguments[0].ToInt32(serial)
            : ResolveRangeArgument(context, formulaCell, arguments[0]).ToInt32(serial);
    if (!read) return EErrorValue::ErrorForm;
    int32_t month = 0, day = 0, year = 0;
    base::DayNumberToDate(static_cast<uint32_t>(serial) + base::SerialEpochDay, &month, &day,
                          &year);
    return Real(result, Part == DatePart::Day ? day : Part == DatePart::Month ? month : year);
  }
};

using CDayFunctionPlugin = CDatePartFunctionPlugin<DatePart::Day>;
using CMonthFunctionPlugin = CDatePartFunctionPlugin<DatePart::Month>;
using CYearFunctionPlugin = CDatePartFunctionPlugin<DatePart::Year>;

enum class TimePart { Hour, Minute, Second };

// HOUR, MINUTE, SECOND of the serial's fraction; negative serials give negative parts, and
// SECOND keeps fractions of a second.
template <TimePart Part>
class CTimePartFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (EErrorValue code = CheckDateArguments(arguments, 1, 0); code != EErrorValue::NoError) {
      return code;
    }
    double t = 0;
    if (!ResolveRangeArgument(context, formulaCell, arguments[0]).ToDouble(t)) {
      return EErrorValue::ErrorForm;
    }
    switch (Part) {
      case TimePart::Hour:
        return Real(result, std::floor(std::fmod(t * 24, 24)));
      case TimePart::Minute:
        return Real(result, std::floor(std::fmod(t * 1440, 60)));
      case TimePart::Second:
        return Real(result, std::fmod(t * 86400, 60));
    }
    return EErrorValue::ErrorForm;
  }
};

using CHourFunctionPlugin = CTimePartFunctionPlugin<TimePart::Hour>;
using CMinuteFunctionPlugin = CTimePartFunctionPlugin<TimePart::Minute>;
using CSecondFunctionPlugin = CTimePartFunctionPlugin<TimePart::Second>;

class CTimeFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override;
};

class CWeekdayFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList& arguments) override;
};

}  // namespace sheet::formula::functions
