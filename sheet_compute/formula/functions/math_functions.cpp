#include "formula/functions/math_functions.h"

#include <cfloat>
#include <cmath>
#include <numbers>

#include "formula/function_families.h"
#include "formula/functions/function_results.h"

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

class CFalseFunctionPlugin final : public CNoParameterFunctionPlugin {
 public:
  CFalseFunctionPlugin() : CNoParameterFunctionPlugin(0x80211001u) {}
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList&) override {
    return Logical(result, false);
  }
};

class CTrueFunctionPlugin final : public CNoParameterFunctionPlugin {
 public:
  CTrueFunctionPlugin() : CNoParameterFunctionPlugin(0x80211002u) {}
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList&) override {
    return Logical(result, true);
  }
};

class CPiFunctionPlugin final : public CNoParameterFunctionPlugin {
 public:
  CPiFunctionPlugin() : CNoParameterFunctionPlugin(0x80211003u) {}
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList&) override {
    return Real(result, std::numbers::pi);
  }
};

class CRandFunctionPlugin final : public CNoParameterFunctionPlugin {
 public:
  CRandFunctionPlugin() : CNoParameterFunctionPlugin(0x80211004u) {}
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList&) override {
    return Real(result, NextRandomValue() / 32767.0);
  }
};

// ---------------------------------------------------------------- one number

// A function of one number without an integer form and without a domain test.
template <CAFId Id, double (*Function)(double)>
class CPlainSingleNumberPlugin final : public CSingleNumberFunctionPlugin {
 public:
  CPlainSingleNumberPlugin() : CSingleNumberFunctionPlugin(Id) {}
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    return Real(result, Function(x));
  }
};

namespace {
double Acos(double x) { return std::acos(x); }
double Asin(double x) { return std::asin(x); }
double Asinh(double x) { return std::log(std::sqrt(x * x + 1) + x); }
double Atan(double x) { return std::atan(x); }
double Atanh(double x) { return 0.5 * std::log((x + 1) / (1 - x)); }
double Cos(double x) { return std::cos(x); }
double Cosh(double x) { return std::cosh(x); }
double Exp(double x) { return std::exp(x); }
double Sin(double x) { return std::sin(x); }
double Sinh(double x) { return std::sinh(x); }
double Tan(double x) { return std::tan(x); }
double Tanh(double x) { return std::tanh(x); }
double Ln(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }
}  // namespace

using CACosFunctionPlugin = CPlainSingleNumberPlugin<0x80211006u, Acos>;
using CASinFunctionPlugin = CPlainSingleNumberPlugin<0x80211008u, Asin>;
using CASinHFunctionPlugin = CPlainSingleNumberPlugin<0x80211009u, Asinh>;
using CATanFunctionPlugin = CPlainSingleNumberPlugin<0x8021100Au, Atan>;
using CATanHFunctionPlugin = CPlainSingleNumberPlugin<0x8021100Bu, Atanh>;
using CCosFunctionPlugin = CPlainSingleNumberPlugin<0x8021100Cu, Cos>;
using CCosHFunctionPlugin = CPlainSingleNumberPlugin<0x8021105Cu, Cosh>;
using CExpFunctionPlugin = CPlainSingleNumberPlugin<0x8021100Eu, Exp>;
using CSinFunctionPlugin = CPlainSingleNumberPlugin<0x80211015u, Sin>;
using CSinHFunctionPlugin = CPlainSingleNumberPlugin<0x80211016u, Sinh>;
using CTanFunctionPlugin = CPlainSingleNumberPlugin<0x80211018u, Tan>;
using CTanHFunctionPlugin = CPlainSingleNumberPlugin<0x80211019u, Tanh>;

class CAbsFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  CAbsFunctionPlugin() : CSingleNumberFunctionPlugin(0x80211005u) {}
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    return Real(result, std::fabs(x));
  }
  EErrorValue EvaluateInteger(FormulaValue& result, int64_t v) override {
    return Integer(result, v < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v);
  }
};

class CACosHFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  CACosHFunctionPlugin() : CSingleNumberFunctionPlugin(0x80211007u) {}
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    if (x < 1) return EErrorValue::ErrorNum;
    return Real(result, std::log(std::sqrt(x * x - 1) + x));
  }
};

// EVEN and ODD: away from zero to the next even, respectively odd, whole number.
template <CAFId Id, bool Even>
class CParityFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  CParityFunctionPlugin() : CSingleNumberFunctionPlugin(Id) {}
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    const double a = x >= 0 ? std::ceil(x) : std::floor(x);
    const bool odd = (static_cast<uint64_t>(TruncateToInt64(a)) & 1) != 0;
    const double step = x >= 0 ? 1.0 : -1.0;
    return Real(result, odd == Even ? a + step : a);
  }
  EErrorValue EvaluateInteger(FormulaValue& result, int64_t v) override {
    const bool odd = (static_cast<uint64_t>(v) & 1) != 0;
    return Integer(result, odd == Even ? WrapAdd(v, v >= 0 ? 1 : -1) : v);
  }
};
using CEvenFunctionPlugin = CParityFunctionPlugin<0x8021100Du, true>;
using COddFunctionPlugin = CParityFunctionPlugin<0x80211013u, false>;

class CFactFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  CFactFunctionPlugin() : CSingleNumberFunctionPlugin(0x8021100Fu) {}
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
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
};

class CIntFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  CIntFunctionPlugin() : CSingleNumberFunctionPlugin(0x80211010u) {}
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    return Integer(result, TruncateToInt64(std::floor(x)));
  }
  EErrorValue EvaluateInteger(FormulaValue& result, int64_t v) override {
    return Integer(result, v);
  }
};

// LN and LOG10: positive arguments only.
template <CAFId Id, double (*Function)(double)>
class CLogarithmFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  CLogarithmFunctionPlugin() : CSingleNumberFunctionPlugin(Id) {}
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    if (x <= 0) return EErrorValue::ErrorNum;
    return Real(result, Function(x));
  }
};
using CLnFunctionPlugin = CLogarithmFunctionPlugin<0x80211011u, Ln>;
using CLog10FunctionPlugin = CLogarithmFunctionPlugin<0x80211012u, Log10>;

class CSignFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  CSignFunctionPlugin() : CSingleNumberFunctionPlugin(0x80211014u) {}
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    return Real(result, x < 0 ? -1.0 : (x == 0 ? 0.0 : 1.0));
  }
  EErrorValue EvaluateInteger(FormulaValue& result, int64_t v) override {
    return Integer(result, v < 0 ? -1 : (v == 0 ? 0 : 1));
  }
};

class CSqrtFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  CSqrtFunctionPlugin() : CSingleNumberFunctionPlugin(0x80211017u) {}
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    if (x < 0) return EErrorValue::ErrorNum;
    return Real(result, std::sqrt(x));
  }
};

// ---------------------------------------------------------------- two numbers

// ATAN2 always answers a Real angle: truncating the angle of two integer arguments to an
// Integer would lose it.
class CAtan2FunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  CAtan2FunctionPlugin() : CTwoNumberFunctionPlugin(0x8021101Au) {}
  EErrorValue Compute(FormulaValue& result, double x, double y) override {
    return Real(result, std::atan2(y, x));
  }

 protected:
  bool TruncatesIntegerPairs() const override { return false; }
};

namespace {
// Within the int64 range, where the quotients of CEILING, FLOOR and MOD pass through int64;
// beyond it (or NaN) that conversion would give the smallest int64 and a result of the wrong
// sign and size.
bool FitsInt64(double value) {
  return value > -9223372036854775808.0 && value < 9223372036854775808.0;
}
}  // namespace

class CCeilingFunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  CCeilingFunctionPlugin() : CTwoNumberFunctionPlugin(0x8021105Du) {}
  EErrorValue Compute(FormulaValue& result, double x, double y) override {
    if (y == 0) return EErrorValue::ErrorDivZero;
    if (x == 0) return Integer(result, 0);
    if (x * y < 0) return EErrorValue::ErrorNum;
    const double q = x / y;
    if (!FitsInt64(q)) return Real(result, x);  // x already is a multiple of y at this size
    int64_t n = TruncateToInt64(q);
    if (x - std::floor(q) * y != 0) n = WrapAdd(n, 1);
    return Real(result, static_cast<double>(n) * y);
  }
};

class CFloorFunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  CFloorFunctionPlugin() : CTwoNumberFunctionPlugin(0x8021101Bu) {}
  EErrorValue Compute(FormulaValue& result, double x, double y) override {
    if (y == 0) return EErrorValue::ErrorDivZero;
    if (x == 0) return Integer(result, 0);
    if (x * y < 0) return EErrorValue::ErrorNum;
    const double q = x / y;
    if (!FitsInt64(q)) return Real(result, x);  // x already is a multiple of y at this size
    return Real(result, static_cast<double>(TruncateToInt64(q)) * y);
  }
};

class CModFunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  CModFunctionPlugin() : CTwoNumberFunctionPlugin(0x8021101Cu) {}
  EErrorValue Compute(FormulaValue& result, double x, double y) override {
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
};

class CRoundFunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  CRoundFunctionPlugin() : CTwoNumberFunctionPlugin(0x8021101Eu) {}
  EErrorValue Compute(FormulaValue& result, double x, double y) override {
    const uint32_t k = static_cast<uint32_t>(static_cast<uint64_t>(TruncateToInt64(y)));
    if (k > 20) return EErrorValue::ErrorValue;
    if (x == 0) return Real(result, 0.0);
    const double r = std::fabs(x);
    double rounded = 0;
    if (k == 0) {
      rounded = std::floor(r + 0.5);
    } else {
      const double p = std::pow(10.0, static_cast<double>(k));
      rounded = std::floor(r * p + 0.5) / p;
    }
    return Real(result, x < 0 ? -rounded : rounded);
  }
};

// ROUNDDOWN and ROUNDUP cut x toward zero to a multiple of the step 10^-digits (digits need not
// be whole); ROUNDUP then adds one step unless x already was such a multiple, so a negative x
// moves toward +infinity. The scaling is done by exact powers of ten where possible and a
// product within a few units in the last place of a whole number counts as that number, so
// decimal inputs such as 0.3 or 1.1 stay exact multiples of their step.
namespace {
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
}  // namespace

template <CAFId Id, bool Up>
class CRoundToStepFunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  CRoundToStepFunctionPlugin() : CTwoNumberFunctionPlugin(Id) {}
  EErrorValue Compute(FormulaValue& result, double x, double y) override {
    return Real(result, RoundToStep(x, y, Up));
  }
};
using CRoundDownFunctionPlugin = CRoundToStepFunctionPlugin<0x8021101Fu, false>;
using CRoundUpFunctionPlugin = CRoundToStepFunctionPlugin<0x80211020u, true>;

// ---------------------------------------------------------------- LOG

class CLogFunctionPlugin final : public CFunctionPlugin {
 public:
  CLogFunctionPlugin() : CFunctionPlugin(0x8021101Du) {}
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList& arguments) override {
    if (arguments.empty()) return EErrorValue::ErrorForm;
    double base = 10.0, x = 0;
    if (arguments.size() >= 2 && !LiteralNumber(arguments[1], base)) return EErrorValue::ErrorForm;
    if (!LiteralNumber(arguments[0], x)) return EErrorValue::ErrorForm;
    if (x <= 0 || base <= 0) return EErrorValue::ErrorNum;
    return Real(result, std::log(x) / std::log(base));
  }

 private:
  // LOG takes numbers only, no references.
  static bool LiteralNumber(const FormulaValue& argument, double& out) {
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
};

// ---------------------------------------------------------------- factory

Ptr<IFunctionPlugin> CreateMathFunctionPlugin(CAFId id) {
  switch (id) {
    case 0x80211001u:
      return MakeRef<CFalseFunctionPlugin>();
    case 0x80211002u:
      return MakeRef<CTrueFunctionPlugin>();
    case 0x80211003u:
      return MakeRef<CPiFunctionPlugin>();
    case 0x80211004u:
      return MakeRef<CRandFunctionPlugin>();
    case 0x80211005u:
      return MakeRef<CAbsFunctionPlugin>();
    case 0x80211006u:
      return MakeRef<CACosFunctionPlugin>();
    case 0x80211007u:
      return MakeRef<CACosHFunctionPlugin>();
    case 0x80211008u:
      return MakeRef<CASinFunctionPlugin>();
    case 0x80211009u:
      return MakeRef<CASinHFunctionPlugin>();
    case 0x8021100Au:
      return MakeRef<CATanFunctionPlugin>();
    case 0x8021100Bu:
      return MakeRef<CATanHFunctionPlugin>();
    case 0x8021100Cu:
      return MakeRef<CCosFunctionPlugin>();
    case 0x8021100Du:
      return MakeRef<CEvenFunctionPlugin>();
    case 0x8021100Eu:
      return MakeRef<CExpFunctionPlugin>();
    case 0x8021100Fu:
      return MakeRef<CFactFunctionPlugin>();
    case 0x80211010u:
      return MakeRef<CIntFunctionPlugin>();
    case 0x80211011u:
      return MakeRef<CLnFunctionPlugin>();
    case 0x80211012u:
      return MakeRef<CLog10FunctionPlugin>();
    case 0x80211013u:
      return MakeRef<COddFunctionPlugin>();
    case 0x80211014u:
      return MakeRef<CSignFunctionPlugin>();
    case 0x80211015u:
      return MakeRef<CSinFunctionPlugin>();
    case 0x80211016u:
      return MakeRef<CSinHFunctionPlugin>();
    case 0x80211017u:
      return MakeRef<CSqrtFunctionPlugin>();
    case 0x80211018u:
      return MakeRef<CTanFunctionPlugin>();
    case 0x80211019u:
      return MakeRef<CTanHFunctionPlugin>();
    case 0x8021101Au:
      return MakeRef<CAtan2FunctionPlugin>();
    case 0x8021101Bu:
      return MakeRef<CFloorFunctionPlugin>();
    case 0x8021101Cu:
      return MakeRef<CModFunctionPlugin>();
    case 0x8021101Du:
      return MakeRef<CLogFunctionPlugin>();
    case 0x8021101Eu:
      return MakeRef<CRoundFunctionPlugin>();
    case 0x8021101Fu:
      return MakeRef<CRoundDownFunctionPlugin>();
    case 0x80211020u:
      return MakeRef<CRoundUpFunctionPlugin>();
    case 0x8021105Cu:
      return MakeRef<CCosHFunctionPlugin>();
    case 0x8021105Du:
      return MakeRef<CCeilingFunctionPlugin>();
    default:
      return nullptr;
  }
}

}  // namespace sheet::formula::functions
