// The mathematical functions: constants, RAND's sequence, one-number and two-number families
// with their argument kinds, domain errors and integer forms, LOG, and rounding to steps.
#include "formula/functions/math_functions.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <thread>

#include "sheet/function_test_support.h"

namespace sheet::formula::functions {
namespace {

using namespace testing;  // NOLINT: the table's literal helpers

class MathFunctionsTest : public ::testing::Test {
 protected:
  MathFunctionsTest() {
    // A1 stays empty.
    context_.SetInteger({0, 0, 1}, 7);                 // A2
    context_.SetNumber({0, 0, 2}, 2.5);                // A3
    context_.SetText({0, 0, 3}, u"1");                 // A4
    context_.SetNumber({0, 0, 4}, 43831, 4);           // A5, a date
    context_.SetInteger({0, 0, 5}, 2);                 // A6
    context_.SetFormulaNumber({0, 0, 6}, u"=1+2", 3);  // A7
  }

  std::string Call(const CallRow& row) { return CallFunction(context_, row.name, row.args).value; }

  FakeFormulaContext context_;
};

TEST_F(MathFunctionsTest, Table) {
  const std::vector<CallRow> rows = {
      // no parameter
      {"TRUE", {}, "Logical TRUE"},
      {"FALSE", {R(1)}, "Logical FALSE"},
      {"PI", {}, "Real 3.141592653589793"},
      // single number: argument kinds
      {"ABS", {R(-2.5)}, "Real 2.5"},
      {"ABS", {I(-3)}, "Integer 3"},
      {"ABS", {I(INT64_MIN)}, "Integer -9223372036854775808"},
      {"ABS", {Ref("A1")}, "Integer 0"},
      {"ABS", {Ref("A2")}, "Integer 7"},
      {"ABS", {Ref("A3")}, "Real 2.5"},
      {"ABS", {Ref("A5")}, "Error #FORM!"},  // a referenced date-kind cell
      {"ABS", {D(-43831)}, "Real 43831"},    // a computed date value is a number
      {"ABS", {Ref("A4")}, "Error #FORM!"},
      {"ABS", {Ref("A7")}, "Real 3"},
      {"ABS", {Ref("A1:A2")}, "Error #REF!"},
      {"ABS", {T("1")}, "Error #FORM!"},
      {"ABS", {B(true)}, "Error #FORM!"},
      {"ABS", {E(EErrorValue::ErrorNA)}, "Error #FORM!"},
      {"ABS", {}, "Error #FORM!"},
      {"ABS", {R(1), R(2)}, "Real 1"},
      // single number: values and domains
      {"INT", {R(-2.5)}, "Integer -3"},
      {"INT", {R(2.9999)}, "Integer 2"},
      {"INT", {R(-9223372036854775808.0)}, "Integer -9223372036854775808"},
      // beyond the int64 range the whole number stays a Real
      {"INT", {R(9223372036854775808.0)}, "Real 9.223372036854776e+18"},
      {"INT", {R(1e20)}, "Real 1e+20"},
      {"INT", {R(-1e20)}, "Real -1e+20"},
      {"INT", {R(INFINITY)}, "Real inf"},
      {"EVEN", {R(1.5)}, "Real 2"},
      {"EVEN", {R(3)}, "Real 4"},
      {"EVEN", {R(-1)}, "Real -2"},
      {"EVEN", {R(0)}, "Real 0"},
      {"EVEN", {I(3)}, "Integer 4"},
      {"ODD", {R(0)}, "Real 1"},
      {"ODD", {R(2)}, "Real 3"},
      {"ODD", {R(-2)}, "Real -3"},
      {"ODD", {I(-2)}, "Integer -3"},
      {"FACT", {R(5)}, "Integer 120"},
      {"FACT", {R(5.9)}, "Integer 120"},
      {"FACT", {R(0)}, "Integer 1"},
      {"FACT", {R(-1)}, "Error #NUM!"},
      {"FACT", {R(19)}, "Integer 121645100408832000"},
      {"FACT", {R(20)}, "Real 2.43290200817664e+18"},
      {"FACT", {R(171)}, "Real inf"},
      {"FACT", {R(1e10)}, "Real inf"},
      {"SQRT", {R(-1)}, "Error #NUM!"},
      {"SQRT", {I(9)}, "Real 3"},
      {"LN", {R(0)}, "Error #NUM!"},
      {"LOG10", {R(-5)}, "Error #NUM!"},
      {"LOG10", {R(1000)}, "Real 3"},
      {"ACOSH", {R(0.5)}, "Error #NUM!"},
      {"ACOSH", {R(1)}, "Real 0"},
      {"ACOSH", {R(2)}, "Real 1.3169578969248166"},
      {"ACOS", {R(2)}, "Real nan"},
      {"ATANH", {R(1)}, "Real inf"},
      {"ATANH", {R(-1)}, "Real -inf"},
      {"ATANH", {R(0.5)}, "Real 0.5493061443340548"},
      // the inverse hyperbolic functions keep their digits near 0 and stay finite far out
      {"ASINH", {R(1e-10)}, "Real 1e-10"},
      {"ATANH", {R(1e-10)}, "Real 1e-10"},
      {"ASINH", {R(-1e10)}, "Real -23.7189981105004"},
      {"ASINH", {R(1e300)}, "Real 691.4686750787736"},
      {"ACOSH", {R(1e300)}, "Real 691.4686750787736"},
      {"SIGN", {R(-0.0)}, "Real 0"},
      {"SIGN", {R(-3.5)}, "Real -1"},
      {"SIGN", {I(-7)}, "Integer -1"},
      {"SIGN", {R(NAN)}, "Real 1"},
      {"COS", {R(0)}, "Real 1"},
      {"COSH", {R(0)}, "Real 1"},
      {"EXP", {R(0)}, "Real 1"},
      // two numbers
      {"ATAN2", {R(1), R(1)}, "Real 0.7853981633974483"},
      {"ATAN2", {I(1), I(1)}, "Real 0.7853981633974483"},  // stays a real angle
      {"ATAN2", {Ref("A6"), I(0)}, "Real 0"},
      {"ATAN2", {Ref("A1"), R(1)}, "Error #VALUE!"},
      {"CEILING", {R(2.5), R(1)}, "Real 3"},
      {"CEILING", {R(-2.5), R(-1)}, "Real -3"},
      {"CEILING", {R(2.5), R(-1)}, "Error #NUM!"},
      {"CEILING", {R(2), R(0)}, "Error #DIV/0!"},
      {"CEILING", {R(0), R(5)}, "Integer 0"},
      {"FLOOR", {R(2.5), R(1)}, "Real 2"},
      {"FLOOR", {R(-2.5), R(-1)}, "Real -2"},
      {"FLOOR", {R(7), R(0)}, "Error #DIV/0!"},
      // quotients beyond the int64 range keep the size and sign of x
      {"CEILING", {R(1e300), R(1e-300)}, "Real 1e+300"},
      {"FLOOR", {R(-1e300), R(-1e-300)}, "Real -1e+300"},
      {"FLOOR", {R(1e20), R(1)}, "Real 1e+20"},
      {"MOD", {R(1e20), R(3)}, "Real 1"},
      {"MOD", {R(-1e20), R(3)}, "Real 2"},
      {"MOD", {R(1e20), R(-3)}, "Real -2"},
      {"MOD", {R(7), R(3)}, "Real 1"},
      {"MOD", {R(-7), R(3)}, "Real 2"},
      {"MOD", {R(7), R(-3)}, "Real -2"},
      {"MOD", {R(-7), R(2)}, "Real 1"},
      {"MOD", {R(5), R(0)}, "Error #VALUE!"},
      {"MOD", {I(7), I(2)}, "Integer 1"},
      {"MOD", {R(7), R(2)}, "Real 1"},
      {"MOD", {Ref("A2"), Ref("A6")}, "Integer 1"},
      {"MOD", {R(7), Ref("A4")}, "Error #VALUE!"},
      {"MOD", {T("7"), Ref("A4")}, "Error #FORM!"},  // the first failure wins
      {"MOD", {R(7)}, "Error #FORM!"},
      {"ROUND", {R(2.5), R(0)}, "Real 3"},
      {"ROUND", {R(-2.5), R(0)}, "Real -3"},
      {"ROUND", {R(1.005), R(2)}, "Real 1"},
      {"ROUND", {R(3.14159), R(2)}, "Real 3.14"},
      {"ROUND", {R(123), R(-1)}, "Error #VALUE!"},
      {"ROUND", {R(1), R(21)}, "Error #VALUE!"},
      {"ROUND", {R(1), R(20)}, "Real 1"},
      {"ROUND", {R(0), R(2)}, "Real 0"},
      // too large to have digits at that place: unchanged, not an infinity
      {"ROUND", {R(1e300), R(20)}, "Real 1e+300"},
      {"ROUND", {R(-1e299), R(10)}, "Real -1e+299"},
      {"ROUND", {R(INFINITY), R(2)}, "Real inf"},
      // ROUNDDOWN and ROUNDUP: exact multiples stay, negative numbers move toward +infinity
      {"ROUNDDOWN", {R(1234), R(-1)}, "Real 1230"},
      {"ROUNDDOWN", {R(0.3), R(1)}, "Real 0.3"},
      {"ROUNDDOWN", {R(3.99), R(1)}, "Real 3.9"},
      {"ROUNDDOWN", {R(-3.99), R(1)}, "Real -3.9"},
      {"ROUNDDOWN", {R(-0.3), R(0)}, "Real 0"},
      {"ROUNDDOWN", {R(1.1), R(1)}, "Real 1.1"},
      {"ROUNDUP", {R(2), R(0)}, "Real 2"},
      {"ROUNDUP", {R(2.1), R(0)}, "Real 3"},
      {"ROUNDUP", {R(1.1), R(1)}, "Real 1.1"},
      {"ROUNDUP", {R(0.3), R(1)}, "Real 0.3"},
      {"ROUNDUP", {R(1.11), R(1)}, "Real 1.2"},
      {"ROUNDUP", {R(-3.14159), R(2)}, "Real -3.13"},
      {"ROUNDUP", {R(-3.14), R(2)}, "Real -3.14"},
      {"ROUNDUP", {R(1234), R(-2)}, "Real 1300"},
      {"ROUNDUP", {R(1200), R(-2)}, "Real 1200"},
      {"ROUNDUP", {R(0.000123456), R(5)}, "Real 0.00013"},
      {"ROUNDUP", {R(5), R(400)}, "Real 5"},
      {"ROUNDDOWN", {R(5), R(-400)}, "Real 0"},
      {"ROUNDUP", {I(2), I(0)}, "Integer 2"},
      // LOG
      {"LOG", {R(100)}, "Real 2"},
      {"LOG", {R(8), R(2)}, "Real 3"},
      {"LOG", {I(8), I(2)}, "Real 3"},
      {"LOG", {Ref("A2")}, "Error #FORM!"},
      {"LOG", {R(8), Ref("A6")}, "Error #FORM!"},
      {"LOG", {R(-1)}, "Error #NUM!"},
      {"LOG", {R(10), R(-2)}, "Error #NUM!"},
      {"LOG", {R(5), R(1)}, "Real inf"},
      {"LOG", {}, "Error #FORM!"},
  };
  for (const CallRow& row : rows) {
    EXPECT_EQ(Call(row), row.expected) << ::testing::PrintToString(row);
  }
}

TEST_F(MathFunctionsTest, RandFollowsThePerThreadGenerator) {
  ResetRandomGenerator();
  CallOutcome first = CallFunction(context_, "RAND", {});
  ASSERT_EQ(first.result.valueType, FormulaValueType::Real);
  EXPECT_DOUBLE_EQ(first.result.realValue, 41 / 32767.0);
  EXPECT_EQ(first.result.realValue, 0.0012512588885158849);
  // The next values follow the same generator: 18467, 6334 ...
  EXPECT_EQ(CallFunction(context_, "RAND", {}).result.realValue, 18467 / 32767.0);
  EXPECT_EQ(NextRandomValue(), 6334u);

  // Another thread starts its own sequence at the same place.
  uint32_t otherFirst = 0;
  std::thread([&] { otherFirst = NextRandomValue(); }).join();
  EXPECT_EQ(otherFirst, 41u);

  for (int i = 0; i < 1000; ++i) {
    const double r = CallFunction(context_, "RAND", {}).result.realValue;
    ASSERT_GE(r, 0.0);
    ASSERT_LE(r, 1.0);
  }
}

TEST_F(MathFunctionsTest, RoundingToStepsIsExactForDecimalInputs) {
  // Every two-decimal value stays unchanged by rounding it to two decimals, either way.
  for (int cents = -500; cents <= 500; ++cents) {
    const double x = cents / 100.0;
    for (const char* name : {"ROUNDUP", "ROUNDDOWN"}) {
      const CallOutcome outcome = CallFunction(context_, name, {R(x), R(2)});
      ASSERT_EQ(outcome.result.realValue, x) << name << "(" << x << ", 2)";
    }
  }
}

}  // namespace
}  // namespace sheet::formula::functions
