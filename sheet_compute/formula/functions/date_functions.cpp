#include "formula/functions/date_functions.h"

#include <cmath>

#include "formula/function_families.h"
#include "formula/functions/function_results.h"
#include "base/date_serial.h"

namespace sheet::formula::functions {

EErrorValue CheckDateArguments(const ArgumentList& arguments, size_t minimum, size_t maximum) {
  if (arguments.size() < minimum) return EErrorValue::ErrorForm;
  if (maximum != 0 && arguments.size() > maximum) return EErrorValue::ErrorForm;
  for (const FormulaValue& argument : arguments) {
    FormulaValueType type;
    if (!argument.GetScalarType(type)) return EErrorValue::ErrorForm;
    if (type == FormulaValueType::Empty) return EErrorValue::ErrorNum;
  }
  return EErrorValue::NoError;
}

FormulaValue ResolveRangeArgument(IFormulaContext* context, const CellAddress& formulaCell,
                                  const FormulaValue& argument) {
  if (!argument.Is(FormulaValueType::Range) || !argument.rangeSet ||
      !argument.rangeSet->IsSingleCell() || context == nullptr) {
    return argument;
  }
  Ptr<IFormulaCell> cell = context->GetCellData(argument.rangeSet->GetFirstAddress(formulaCell));
  if (!cell || !cell->HasValue()) return argument;
  const int32_t kind = cell->GetValueType();
  if (kind == 1) return FormulaValue::MakeText(cell->GetText());
  if (kind == 2) return FormulaValue::MakeReal(static_cast<double>(cell->GetInteger()));
  if (kind >= 3 && kind <= 7) return FormulaValue::MakeReal(cell->GetNumber());
  return argument;
}

// DATE(year, month, day): no carrying; a refused date is the serial 0. Dates before 1899-12-30
// are negative serials.
class CDateFunctionPlugin final : public CFunctionPlugin {
 public:
  CDateFunctionPlugin() : CFunctionPlugin(0x80211051u) {}
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList& arguments) override {
    if (EErrorValue code = CheckDateArguments(arguments, 3, 0); code != EErrorValue::NoError) {
      return code;
    }
    int32_t year = 0, month = 0, day = 0;
    if (!arguments[0].ToInt32(year) || !arguments[1].ToInt32(month) || !arguments[2].ToInt32(day)) {
      return EErrorValue::ErrorNum;
    }
    const uint32_t julianDay = base::JulianDayFromDate(
        static_cast<uint32_t>(month), static_cast<uint32_t>(day), static_cast<uint32_t>(year));
    if (julianDay == 0) return DateTime(result, 0);
    return DateTime(result, static_cast<double>(static_cast<int64_t>(julianDay) -
                                                static_cast<int64_t>(base::SerialEpochDay)));
  }
};

enum class DatePart { Day, Month, Year };

// DAY, MONTH, YEAR: the calendar part of the serial's whole days.
template <CAFId Id, DatePart Part>
class CDatePartFunctionPlugin final : public CFunctionPlugin {
 public:
  CDatePartFunctionPlugin() : CFunctionPlugin(Id) {}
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

using CDayFunctionPlugin = CDatePartFunctionPlugin<0x80211052u, DatePart::Day>;
using CMonthFunctionPlugin = CDatePartFunctionPlugin<0x80211055u, DatePart::Month>;
using CYearFunctionPlugin = CDatePartFunctionPlugin<0x80211059u, DatePart::Year>;

enum class TimePart { Hour, Minute, Second };

// HOUR, MINUTE, SECOND of the serial's fraction; negative serials give negative parts, and
// SECOND keeps fractions of a second.
template <CAFId Id, TimePart Part>
class CTimePartFunctionPlugin final : public CFunctionPlugin {
 public:
  CTimePartFunctionPlugin() : CFunctionPlugin(Id) {}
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

using CHourFunctionPlugin = CTimePartFunctionPlugin<0x80211053u, TimePart::Hour>;
using CMinuteFunctionPlugin = CTimePartFunctionPlugin<0x80211054u, TimePart::Minute>;
using CSecondFunctionPlugin = CTimePartFunctionPlugin<0x80211056u, TimePart::Second>;

class CTimeFunctionPlugin final : public CFunctionPlugin {
 public:
  CTimeFunctionPlugin() : CFunctionPlugin(0x80211057u) {}
  EErrorValue Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                       FormulaValue& result, ArgumentList& arguments) override {
    if (EErrorValue code = CheckDateArguments(arguments, 3, 0); code != EErrorValue::NoError) {
      return code;
    }
    double parts[3] = {0, 0, 0};
    for (size_t i = 0; i < 3; ++i) {
      if (!ResolveRangeArgument(context, formulaCell, arguments[i]).ToDouble(parts[i])) {
        return EErrorValue::ErrorForm;
      }
    }
    return DateTime(result, parts[0] / 24 + parts[1] / 1440 + parts[2] / 86400);
  }
};

class CWeekdayFunctionPlugin final : public CFunctionPlugin {
 public:
  CWeekdayFunctionPlugin() : CFunctionPlugin(0x80211058u) {}
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList& arguments) override {
    if (EErrorValue code = CheckDateArguments(arguments, static_cast<size_t>(GetMinArguments()), 0);
        code != EErrorValue::NoError) {
      return code;
    }
    int32_t type = 1;
    if (arguments.size() == 2) {
      if (!arguments[1].ToInt32(type)) return EErrorValue::ErrorForm;
      const uint32_t asUnsigned = static_cast<uint32_t>(type);
      if (asUnsigned == 0 || asUnsigned > 3) return EErrorValue::ErrorForm;
    }
    int32_t serial = 0;
    if (!arguments[0].ToInt32(serial)) return EErrorValue::ErrorForm;
    auto remainder = [serial](uint32_t k) { return (static_cast<uint32_t>(serial) - k) % 7u; };
    switch (type) {
      case 1:
        return Real(result, remainder(1) + 1);
      case 2:
        return Real(result, remainder(2) + 1);
      default:
        return Real(result, remainder(2));
    }
  }
};

Ptr<IFunctionPlugin> CreateDateFunctionPlugin(CAFId id) {
  switch (id) {
    case 0x80211051u:
      return MakeRef<CDateFunctionPlugin>();
    case 0x80211052u:
      return MakeRef<CDayFunctionPlugin>();
    case 0x80211053u:
      return MakeRef<CHourFunctionPlugin>();
    case 0x80211054u:
      return MakeRef<CMinuteFunctionPlugin>();
    case 0x80211055u:
      return MakeRef<CMonthFunctionPlugin>();
    case 0x80211056u:
      return MakeRef<CSecondFunctionPlugin>();
    case 0x80211057u:
      return MakeRef<CTimeFunctionPlugin>();
    case 0x80211058u:
      return MakeRef<CWeekdayFunctionPlugin>();
    case 0x80211059u:
      return MakeRef<CYearFunctionPlugin>();
    default:
      return nullptr;
  }
}

}  // namespace sheet::formula::functions
