// The mathematical functions: FALSE, TRUE, PI, RAND, the functions of one number (ABS ... TANH,
// COSH), of two numbers (ATAN2, CEILING, FLOOR, MOD, ROUND, ROUNDDOWN, ROUNDUP) and LOG. Each
// plug-in is built from its row of the function table.
#pragma once

#include <cmath>
#include <cstdint>

#include "formula/function_families.h"
#include "formula/functions/function_results.h"

namespace sheet::formula::functions {

// RAND's generator: one linear congruential state per thread, starting at 1. Each call advances
// the calling thread's state and answers 0..32767.
uint32_t NextRandomValue();
// Puts the calling thread's state back to its start (tests).
void ResetRandomGenerator();

// ---------------------------------------------------------------- no parameter

class CFalseFunctionPlugin final : public CNoParameterFunctionPlugin {
 public:
  using CNoParameterFunctionPlugin::CNoParameterFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList&) override {
    return Logical(result, false);
  }
};

class CTrueFunctionPlugin final : public CNoParameterFunctionPlugin {
 public:
  using CNoParameterFunctionPlugin::CNoParameterFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList&) override {
    return Logical(result, true);
  }
};

class CPiFunctionPlugin final : public CNoParameterFunctionPlugin {
 public:
  using CNoParameterFunctionPlugin::CNoParameterFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList&) override;
};

class CRandFunctionPlugin final : public CNoParameterFunctionPlugin {
 public:
  using CNoParameterFunctionPlugin::CNoParameterFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList&) override {
    return Real(result, NextRandomValue() / 32767.0);
  }
};

// ---------------------------------------------------------------- one number

// A function of one number without an integer form and without a domain test.
template <double (*Function)(double)>
class CPlainSingleNumberPlugin final : public CSingleNumberFunctionPlugin {
 public:
  using CSingleNumberFunctionPlugin::CSingleNumberFunctionPlugin;
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    return Real(result, Function(x));
  }
};

// The formulas of the plain functions and of LN and LOG10.
double Acos(double x);
double Asin(double x);
double Asinh(double x);
double Atan(double x);
double Atanh(double x);
double Cos(double x);
double Cosh(double x);
double Exp(double x);
double Sin(double x);
double Sinh(double x);
double Tan(double x);
double Tanh(double x);
double Ln(double x);
double Log10(double x);

using CACosFunctionPlugin = CPlainSingleNumberPlugin<Acos>;
using CASinFunctionPlugin = CPlainSingleNumberPlugin<Asin>;
using CASinHFunctionPlugin = CPlainSingleNumberPlugin<Asinh>;
using CATanFunctionPlugin = CPlainSingleNumberPlugin<Atan>;
using CATanHFunctionPlugin = CPlainSingleNumberPlugin<Atanh>;
using CCosFunctionPlugin = CPlainSingleNumberPlugin<Cos>;
using CCosHFunctionPlugin = CPlainSingleNumberPlugin<Cosh>;
using CExpFunctionPlugin = CPlainSingleNumberPlugin<Exp>;
using CSinFunctionPlugin = CPlainSingleNumberPlugin<Sin>;
using CSinHFunctionPlugin = CPlainSingleNumberPlugin<Sinh>;
using CTanFunctionPlugin = CPlainSingleNumberPlugin<Tan>;
using CTanHFunctionPlugin = CPlainSingleNumberPlugin<Tanh>;

class CAbsFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  using CSingleNumberFunctionPlugin::CSingleNumberFunctionPlugin;
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    return Real(result, std::fabs(x));
  }
  EErrorValue EvaluateInteger(FormulaValue& result, int64_t v) override {
    return Integer(result, v < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v);
  }
};

class CACosHFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  using CSingleNumberFunctionPlugin::CSingleNumberFunctionPlugin;
  EErrorValue EvaluateReal(FormulaValue& result, double x) override;
};

// EVEN and ODD: away from zero to the next even, respectively odd, whole number.
template <bool Even>
class CParityFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  using CSingleNumberFunctionPlugin::CSingleNumberFunctionPlugin;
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
using CEvenFunctionPlugin = CParityFunctionPlugin<true>;
using COddFunctionPlugin = CParityFunctionPlugin<false>;

class CFactFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  using CSingleNumberFunctionPlugin::CSingleNumberFunctionPlugin;
  EErrorValue EvaluateReal(FormulaValue& result, double x) override;
};

// INT answers an Integer; a whole number beyond the int64 range (or an infinity or NaN) has no
// Integer and stays the Real it is, instead of collapsing to the smallest int64.
class CIntFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  using CSingleNumberFunctionPlugin::CSingleNumberFunctionPlugin;
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    const double whole = std::floor(x);
    if (!FitsInt64(whole)) return Real(result, whole);
    return Integer(result, TruncateToInt64(whole));
  }
  EErrorValue EvaluateInteger(FormulaValue& result, int64_t v) override {
    return Integer(result, v);
  }
};

// LN and LOG10: positive arguments only.
template <double (*Function)(double)>
class CLogarithmFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  using CSingleNumberFunctionPlugin::CSingleNumberFunctionPlugin;
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    if (x <= 0) return EErrorValue::ErrorNum;
    return Real(result, Function(x));
  }
};
using CLnFunctionPlugin = CLogarithmFunctionPlugin<Ln>;
using CLog10FunctionPlugin = CLogarithmFunctionPlugin<Log10>;

class CSignFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  using CSingleNumberFunctionPlugin::CSingleNumberFunctionPlugin;
  EErrorValue EvaluateReal(FormulaValue& result, double x) override {
    return Real(result, x < 0 ? -1.0 : (x == 0 ? 0.0 : 1.0));
  }
  EErrorValue EvaluateInteger(FormulaValue& result, int64_t v) override {
    return Integer(result, v < 0 ? -1 : (v == 0 ? 0 : 1));
  }
};

class CSqrtFunctionPlugin final : public CSingleNumberFunctionPlugin {
 public:
  using CSingleNumberFunctionPlugin::CSingleNumberFunctionPlugin;
  EErrorValue EvaluateReal(FormulaValue& result, double x) override;
};

// ---------------------------------------------------------------- two numbers

// ATAN2 always answers a Real angle: truncating the angle of two integer arguments to an
// Integer would lose it.
class CAtan2FunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  using CTwoNumberFunctionPlugin::CTwoNumberFunctionPlugin;
  EErrorValue Compute(FormulaValue& result, double x, double y) override {
    return Real(result, std::atan2(y, x));
  }

 protected:
  bool TruncatesIntegerPairs() const override { return false; }
};

class CCeilingFunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  using CTwoNumberFunctionPlugin::CTwoNumberFunctionPlugin;
  EErrorValue Compute(FormulaValue& result, double x, double y) override;
};

class CFloorFunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  using CTwoNumberFunctionPlugin::CTwoNumberFunctionPlugin;
  EErrorValue Compute(FormulaValue& result, double x, double y) override;
};

class CModFunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  using CTwoNumberFunctionPlugin::CTwoNumberFunctionPlugin;
  EErrorValue Compute(FormulaValue& result, double x, double y) override;
};

class CRoundFunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  using CTwoNumberFunctionPlugin::CTwoNumberFunctionPlugin;
  EErrorValue Compute(FormulaValue& result, double x, double y) override;
};

// ROUNDDOWN and ROUNDUP cut x toward zero to a multiple of the step 10^-digits (digits need not
// be whole); ROUNDUP then adds one step unless x already was such a multiple, so a negative x
// moves toward +infinity. The scaling is done by exact powers of ten where possible and a
// product within a few units in the last place of a whole number counts as that number, so
// decimal inputs such as 0.3 or 1.1 stay exact multiples of their step.
double RoundToStep(double x, double digits, bool up);

template <bool Up>
class CRoundToStepFunctionPlugin final : public CTwoNumberFunctionPlugin {
 public:
  using CTwoNumberFunctionPlugin::CTwoNumberFunctionPlugin;
  EErrorValue Compute(FormulaValue& result, double x, double y) override {
    return Real(result, RoundToStep(x, y, Up));
  }
};
using CRoundDownFunctionPlugin = CRoundToStepFunctionPlugin<false>;
using CRoundUpFunctionPlugin = CRoundToStepFunctionPlugin<true>;

// ---------------------------------------------------------------- LOG

// LOG takes numbers only, no references.
class CLogFunctionPlugin final : public CFunctionPlugin {
 public:
  using CFunctionPlugin::CFunctionPlugin;
  EErrorValue Evaluate(IFormulaContext*, const CellAddress&, FormulaValue& result,
                       ArgumentList& arguments) override;
};

}  // namespace sheet::formula::functions
