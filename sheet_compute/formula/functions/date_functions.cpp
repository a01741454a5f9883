/*
 * Turns function arguments into date serials, or a serial into a weekday number. Each Evaluate
 * calls CheckDateArguments first, which also makes the later indexing into the argument list
 * valid. Only after that are the values converted, and a failed conversion ends the call with an
 * error code before the result is written. No state is kept between calls.
 */
#include "formula/functions/date_functions.h"

namespace sheet::formula::functions {

EErrorValue CheckDateArguments(const ArgumentList& arguments, size_t minimum, size_t maximum) {
  if (arguments.size() < minimum) return EErrorValue::ErrorForm;
  if (maximum != 0 && arguments.size() > maximum) return EErrorValue::ErrorForm;
  // The loop also covers arguments the function never uses, and the first faulty one decides the
  // code: an empty fourth argument makes DATE answer ErrorNum.
  for (const FormulaValue& argument : arguments) {
    FormulaValueType type;
    if (!argument.GetScalarType(type)) return EErrorValue::ErrorForm;
    if (type == FormulaValueType::Empty) return EErrorValue::ErrorNum;
  }
  return EErrorValue::NoError;
}

FormulaValue ResolveRangeArgument(IFormulaContext* context, const CellAddress& formulaCell,
                                  const FormulaValue& argument) {
  // An argument that can't be resolved goes back unchanged, which leaves it to the caller's
  // conversion to accept or refuse it.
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

EErrorValue CDateFunctionPlugin::Evaluate(IFormulaContext*, const CellAddress&,
                                          FormulaValue& result, ArgumentList& arguments) {
  if (EErrorValue code = CheckDateArguments(arguments, 3, 0); code != EErrorValue::NoError) {
    return code;
  }
  int32_t year = 0, month = 0, day = 0;
  // An unreadable part is ErrorNum here, while TIME and WEEKDAY answer ErrorForm for theirs.
  if (!arguments[0].ToInt32(year) || !arguments[1].ToInt32(month) || !arguments[2].ToInt32(day)) {
    return EErrorValue::ErrorNum;
  }
  // The parts are passed as month, day, year, not in the formula's order. A negative part becomes
  // a huge unsigned number, which is refused like any other impossible date.
  const uint32_t julianDay = base::JulianDayFromDate(
      static_cast<uint32_t>(month), static_cast<uint32_t>(day), static_cast<uint32_t>(year));
  // Day 0 marks a refused date; without this test the subtraction below would turn it into a large
  // negative serial.
  if (julianDay == 0) return DateTime(result, 0);
  // Subtracting in 64 signed bits lets dates before the epoch go negative: 1899-12-29 gives -1,
  // where unsigned arithmetic would wrap.
  return DateTime(result, static_cast<double>(static_cast<int64_t>(julianDay) -
                                              static_cast<int64_t>(base::SerialEpochDay)));
}

EErrorValue CTimeFunctionPlugin::Evaluate(IFormulaContext* context, const CellAddress& formulaCell,
                                          FormulaValue& result, ArgumentList& arguments) {
  if (EErrorValue code = CheckDateArguments(arguments, 3, 0); code != EErrorValue::NoError) {
    return code;
  }
  double parts[3] = {0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    if (!ResolveRangeArgument(context, formulaCell, arguments[i]).ToDouble(parts[i])) {
      return EErrorValue::ErrorForm;
    }
  }
  // Nothing wraps at midnight: 25 hours give 25 / 24 = 1.0416..., a day and an hour.
  return DateTime(result, parts[0] / 24 + parts[1] / 1440 + parts[2] / 86400);
}

EErrorValue CWeekdayFunctionPlugin::Evaluate(IFormulaContext*, const CellAddress&,
                                             FormulaValue& result, ArgumentList& arguments) {
  if (EErrorValue code = CheckDateArguments(arguments, static_cast<size_t>(GetMinArguments()), 0);
      code != EErrorValue::NoError) {
    return code;
  }
  int32_t type = 1;
  // The type is read only when there are exactly two arguments; with three it stays 1.
  if (arguments.size() == 2) {
    if (!arguments[1].ToInt32(type)) return EErrorValue::ErrorForm;
    // As unsigned, a negative type becomes very large, so the one upper bound refuses it too.
    const uint32_t asUnsigned = static_cast<uint32_t>(type);
    if (asUnsigned == 0 || asUnsigned > 3) return EErrorValue::ErrorForm;
  }
  int32_t serial = 0;
  if (!arguments[0].ToInt32(serial)) return EErrorValue::ErrorForm;
  // For 2020-01-01, serial 43831, type 1 gives 43830 % 7 + 1 = 4 (Sunday is 1), type 2 gives 43829
  // % 7 + 1 = 3 (Monday is 1) and type 3 gives 2 (Monday is 0).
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

}  // namespace sheet::formula::functions
