#include "formula/functions/math_functions.h"

#include <cfloat>
#include <cmath>
#include <numbers>

namespace sheet::formula::functions {

namespace {

thread_local uint32_t randomState = 1;

}  // namespace

uint32_t NextRandomValue() {
  randomState = randomState * 214013u + 2531011u;
  return (randomState >> 16) & 0x7FFFu;
}

void ResetRandomGenerator() { randomState = 1; }

// ---------------------------------------------------------------- no parameter

EErrorValue CPiFunctionPlugin::Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                                        ArgumentList&) {
  return Real(result, std::numbers::pi);
}

// ---------------------------------------------------------------- one number

double Acos(double x) { return std::acos(x); }
double Asin(double x) { return std::asin(x); }
// The inverse hyperbolic functions come from the library: written out as logarithms
// (ln(sqrt(x*x + 1) + x) and the like) they lose every digit near 0 and overflow or cancel to an
// infinity for large |x|, where the true value is a modest number.
double Asinh(double x) { return std::asinh(x); }
double Atan(double x) { return std::atan(x); }
double Atanh(double x) { return std::atanh(x); }
double Cos(double x) { return std::cos(x); }
double Cosh(double x) { return std::cosh(x); }
double Exp(double x) { return std::exp(x); }
double Sin(double x) { return std::sin(x); }
double Sinh(double x) { return std::sinh(x); }
double Tan(double x) { return std::tan(x); }
double Tanh(double x) { return std::tanh(x); }
double Ln(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }

EErrorValue CACosHFunctionPlugin::EvaluateReal(FormulaValue& result, double x) {
  if (x < 1) return EErrorValue::ErrorNum;
  return Real(result, std::acosh(x));
}

EErrorValue CFactFunctionPlugin::EvaluateReal(FormulaValue& result, double x) {
  if (x < 0 || std::isnan(x)) return EErrorValue::ErrorNum;
  if (x < 20) {
    int64_t product = 1;
    for (int64_t n = 1; n <= x; ++n) product *= n;
    return Integer(result, product);
  }
  if (x >= 171) return Real(result, HUGE_VAL);
  double product = 1;
  for (int n = 1; n <= x; ++n) product *= n;
  return Real(result, product);
}

EErrorValue CSqrtFunctionPlugin::EvaluateReal(FormulaValue& result, double x) {
  if (x < 0) return EErrorValue::ErrorNum;
  return Real(result, std::sqrt(x));
}

// ---------------------------------------------------------------- two numbers

// The quotients of CEILING, FLOOR and MOD pass through int64 only where they fit (FitsInt64):
// beyond that range (or NaN) the conversion would give the smallest int64 and a result of the
// wrong sign and size.

namespace {

// CEILING (away from zero) and FLOOR (toward zero): x moved to a multiple of y of the same sign.
EErrorValue RoundToMultiple(FormulaValue& result, double x, double y, bool awayFromZero) {
  if (y == 0) return EErrorValue::ErrorDivZero;
  if (x == 0) return Integer(result, 0);
  if (x * y < 0) return EErrorValue::ErrorNum;
  const double q = x / y;
  if (!FitsInt64(q)) return Real(result, x);  // x already is a multiple of y at this size
  int64_t n = TruncateToInt64(q);
  if (awayFromZero && x - std::floor(q) * y != 0) n = WrapAdd(n, 1);
  return Real(result, static_cast<double>(n) * y);
}

}  // namespace

EErrorValue CCeilingFunctionPlugin::Compute(FormulaValue& result, double x, double y) {
  return RoundToMultiple(result, x, y, true);
}

EErrorValue CFloorFunctionPlugin::Compute(FormulaValue& result, double x, double y) {
  return RoundToMultiple(result, x, y, false);
}

EErrorValue CModFunctionPlugin::Compute(FormulaValue& result, double x, double y) {
  if (y == 0) return EErrorValue::ErrorValue;
  const double quotient = std::floor(x / y);
  if (!FitsInt64(quotient)) {
    // x - f * y loses every digit of the remainder here: take it exactly, with y's sign.
    double remainder = std::fmod(x, y);
    if (remainder != 0 && (remainder < 0) != (y < 0)) remainder += y;
    return Real(result, remainder);
  }
  const double f = static_cast<double>(TruncateToInt64(quotient));
  return Real(result, x - f * y);
}

EErrorValue CRoundFunctionPlugin::Compute(FormulaValue& result, double x, double y) {
  const uint32_t k = static_cast<uint32_t>(static_cast<uint64_t>(TruncateToInt64(y)));
  if (k > 20) return EErrorValue::ErrorValue;
  if (x == 0) return Real(result, 0.0);
  const double r = std::fabs(x);
  double rounded = 0;
  if (k == 0) {
    rounded = std::floor(r + 0.5);
  } else {
    const double p = std::pow(10.0, static_cast<double>(k));
    // A number so large that r * p overflows has no digits at that place: it is its own
    // rounding (r * p would make it an infinity).
    if (std::isinf(r * p) && std::isfinite(r)) return Real(result, x);
    rounded = std::floor(r * p + 0.5) / p;
  }
  return Real(result, x < 0 ? -rounded : rounded);
}

double RoundToStep(double x, double digits, bool up) {
  if (std::isnan(digits)) return digits;
  if (!std::isfinite(x)) return x;
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool whole = digits == std::trunc(digits) && std::fabs(digits) <= 22;
  const double power =
      whole ? kPowers[static_cast<int>(std::fabs(digits))] : std::pow(10.0, std::fabs(digits));
  const bool scaleUp = digits >= 0;
  if (power == 0 || std::isinf(power)) {
    if (scaleUp) return x;  // a step far below x's precision: x is already a multiple
    if (x == 0) return 0.0;
    return up ? HUGE_VAL : 0.0;  // a step far above |x|
  }
  double scaled = scaleUp ? x * power : x / power;
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 4503599627370496.0) return x;  // 2^52
  const double nearest = std::nearbyint(scaled);
  if (std::fabs(scaled - nearest) <= 4 * DBL_EPSILON * std::fabs(scaled)) scaled = nearest;
  double cut = std::trunc(scaled);
  if (up && cut != scaled) cut += 1;
  const double value = scaleUp ? cut / power : cut * power;
  return value + 0.0;  // no negative zero
}

// ---------------------------------------------------------------- LOG

namespace {
bool LiteralNumber(const FormulaValue& argument, double& out) {
  if (IsNumberKind(argument.valueType)) {
    out = argument.realValue;
    return true;
  }
  if (argument.Is(FormulaValueType::Integer)) {
    out = static_cast<double>(argument.integerValue);
    return true;
  }
  return false;
}
}  // namespace

EErrorValue CLogFunctionPlugin::Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                                         ArgumentList& arguments) {
  if (arguments.empty()) return EErrorValue::ErrorForm;
  double base = 10.0, x = 0;
  if (arguments.size() >= 2 && !LiteralNumber(arguments[1], base)) return EErrorValue::ErrorForm;
  if (!LiteralNumber(arguments[0], x)) return EErrorValue::ErrorForm;
  if (x <= 0 || base <= 0) return EErrorValue::ErrorNum;
  return Real(result, std::log(x) / std::log(base));
}

}  // namespace sheet::formula::functions
