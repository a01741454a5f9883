/*
 * Runs EvaluateOperator on small value stacks and compares the outcome with short texts such as
 * "Integer 5" or "Error #N/A". Tables of rows give an operator, its operands from left to right
 * and the expected text; Apply builds a fresh stack for each row, so no row depends on another.
 * Apply also checks what is left on the stack, which covers the operand handling for every row.
 * Properties that the text can't show, such as the sign of zero, a text's length or its buffer
 * address, are checked by calling EvaluateOperator directly. Only the reference test supplies a
 * context with cells.
 */
#include "formula/formula_operators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sheet/fake_formula_context.h"
#include "sheet/formula_test_support.h"

namespace sheet::formula {
namespace {

using testing::DescribeStatus;
using testing::FakeFormulaContext;
using O = OperatorCode;
using V = FormulaValue;
using T = FormulaValueType;

V Int(int64_t i) { return V::MakeInteger(i); }
// Dates, times and time spans are doubles like plain numbers and differ only in the kind passed
// here, so Real(1) and Real(1, T::TimeSpan) can lead to different results.
V Real(double d, T kind = T::Real) { return V::MakeReal(d, kind); }
V Text(const char16_t* t) { return V::MakeText(t); }
V Bool(bool b) { return V::MakeLogical(b); }
V Err(EErrorValue e) { return V::MakeError(e); }
V Empty() { return V::MakeEmpty(); }

// Operands are pushed in written order, so the last one is on top and is popped first, as the
// right operand. The null context is enough for rows without references.
std::string Apply(O code, std::vector<V> operands, IFormulaContext* context = nullptr) {
  ValueStack stack(operands.begin(), operands.end());
  const EErrorValue status = EvaluateOperator(code, stack, context, {0, 0, 0});
  if (status == EErrorValue::NoError) {
    // Exactly one value must remain, which catches an operator that leaves an operand behind or
    // pushes twice.
    EXPECT_EQ(stack.size(), 1u);
    return DescribeStatus(status, stack.back());
  }
  // A failure must still have consumed every operand. For 1 + #DIV/0! the right operand already
  // decides the error, yet the left one has to be gone too.
  EXPECT_TRUE(stack.empty());
  return DescribeStatus(status, V());
}

// One case: operands run from left to right, and expected is the result's kind followed by its
// value, or "Error" followed by the error's literal.
struct OperatorRow {
  O code;
  std::vector<V> operands;
  const char* expected;
};

// Integers and logicals stay in int64 arithmetic, with TRUE as 1, and division drops the fraction
// towards zero: -7 / 2 gives -3. A zero divisor is an error only there; once either side is Real,
// IEEE rules apply and 1.0 / 0.0 is inf. An Empty counts as 0 but makes the result Real, and Power
// gives Real even for two integers.
TEST(FormulaOperatorsTest, Arithmetic) {
  // The limits pin down wrapping, as signed overflow is undefined in C++. The quotient kMin / -1
  // would be 2^63, one more than int64 holds, and is expected to come back as kMin.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // When both operands are errors the left one wins, although the right is popped first: #N/A +
  // #DIV/0! ends in #N/A.
  const OperatorRow rows[] = {
      {O::Add, {Int(2), Int(3)}, "Integer 5"},
      {O::Add, {Int(kMax), Int(1)}, "Integer -9223372036854775808"},  // wraps
      {O::Subtract, {Int(kMin), Int(1)}, "Integer 9223372036854775807"},
      {O::Multiply, {Bool(true), Int(7)}, "Integer 7"},
      {O::Add, {Bool(true), Bool(true)}, "Integer 2"},
      {O::Divide, {Int(7), Int(2)}, "Integer 3"},
      {O::Divide, {Int(-7), Int(2)}, "Integer -3"},
      {O::Divide, {Int(7), Int(0)}, "Error #DIV/0!"},
      {O::Divide, {Int(7), Bool(false)}, "Error #DIV/0!"},
      {O::Divide, {Int(kMin), Int(-1)}, "Integer -9223372036854775808"},
      {O::Divide, {Real(7), Real(2)}, "Real 3.5"},
      {O::Divide, {Real(1), Real(0)}, "Real inf"},
      {O::Divide, {Real(-1), Int(0)}, "Real -inf"},
      {O::Multiply, {Bool(true), Real(2.5)}, "Real 2.5"},
      {O::Add, {Int(1), Empty()}, "Real 1"},
      {O::Add, {Text(u"a"), Int(1)}, "Error #VALUE!"},
      {O::Add, {Int(1), Text(u"1")}, "Error #VALUE!"},
      {O::Power, {Int(2), Int(3)}, "Real 8"},
      {O::Power, {Real(2), Real(0.5)}, "Real 1.4142135623730951"},
      {O::Power, {Text(u"2"), Int(1)}, "Error #VALUE!"},
      {O::Add, {Err(EErrorValue::ErrorNA), Err(EErrorValue::ErrorDivZero)}, "Error #N/A"},
      {O::Add, {Int(1), Err(EErrorValue::ErrorDivZero)}, "Error #DIV/0!"},
      {O::Add, {Int(1)}, "Error #FORM!"},  // missing operand
      {O::Add, {}, "Error #FORM!"},
  };
  // The operator's number is printed on failure because the compared texts show only results, not
  // which row they came from.
  for (const OperatorRow& row : rows) {
    EXPECT_EQ(Apply(row.code, row.operands), row.expected) << static_cast<int>(row.code);
  }
}

// The kind depends on the operand order as well as on the operator. A TimeSpan survives *, / and ^
// as the left operand, so a TimeSpan of 1 divided by 2 is a TimeSpan of 0.5, while 2 divided by
// that TimeSpan is Real. A Date minus a Time falls back to Real, and only the kind is lost: 43832
// - 0.5 is still 43831.5.
TEST(FormulaOperatorsTest, DateKindsSurviveWhereTheyMakeSense) {
  const OperatorRow rows[] = {
      {O::Add, {Real(43831, T::Date), Real(1)}, "Date 43832"},
      {O::Add, {Real(1), Real(43831, T::Date)}, "Date 43832"},
      {O::Add, {Real(43831, T::Date), Int(1)}, "Real 43832"},  // an Integer is no plain number here
      {O::Subtract, {Real(43832, T::Date), Real(43831, T::Date)}, "TimeSpan 1"},
      {O::Subtract, {Real(43832, T::Date), Real(1, T::TimeSpan)}, "Date 43831"},
      {O::Subtract, {Real(43832, T::Date), Real(0.5, T::Time)}, "Real 43831.5"},
      {O::Multiply, {Real(0.5, T::TimeSpan), Real(2)}, "TimeSpan 1"},
      {O::Multiply, {Real(2), Real(43831, T::Date)}, "Real 87662"},
      {O::Divide, {Real(1, T::TimeSpan), Real(2)}, "TimeSpan 0.5"},
      {O::Divide, {Real(2), Real(1, T::TimeSpan)}, "Real 2"},
      {O::Power, {Real(1, T::TimeSpan), Real(2)}, "TimeSpan 1"},
  };
  for (const OperatorRow& row : rows) EXPECT_EQ(Apply(row.code, row.operands), row.expected);
}

// Unary operators refuse unsuitable kinds with #FORM!, where binary arithmetic answers #VALUE! for
// a text. Negate keeps Date and TimeSpan but refuses Time and Empty; Percent takes only plain
// numbers and logicals and gives Real, so Integer 3 becomes 0.03 without integer division.
TEST(FormulaOperatorsTest, NegateAndPercent) {
  const OperatorRow rows[] = {
      {O::Negate, {Int(5)}, "Integer -5"},
      {O::Negate, {Int(std::numeric_limits<int64_t>::min())}, "Integer -9223372036854775808"},
      {O::Negate, {Bool(true)}, "Integer -1"},
      {O::Negate, {Bool(false)}, "Integer 0"},
      {O::Negate, {Real(2.5)}, "Real -2.5"},
      {O::Negate, {Real(3, T::Date)}, "Date -3"},
      {O::Negate, {Real(3, T::TimeSpan)}, "TimeSpan -3"},
      {O::Negate, {Real(3, T::Time)}, "Error #FORM!"},
      {O::Negate, {Text(u"x")}, "Error #FORM!"},
      {O::Negate, {Empty()}, "Error #FORM!"},
      {O::Negate, {Err(EErrorValue::ErrorNum)}, "Error #NUM!"},
      {O::Negate, {}, "Error #FORM!"},
      {O::Percent, {Real(50)}, "Real 0.5"},
      {O::Percent, {Int(3)}, "Real 0.03"},
      {O::Percent, {Bool(true)}, "Real 0.01"},
      {O::Percent, {Real(3, T::Date)}, "Error #FORM!"},
      {O::Percent, {Text(u"x")}, "Error #FORM!"},
      {O::Percent, {Empty()}, "Error #FORM!"},
  };
  for (const OperatorRow& row : rows) EXPECT_EQ(Apply(row.code, row.operands), row.expected);
  // Since -0.0 == 0.0 is true, only the sign bit tells them apart. Negating by computing 0 - x
  // would give +0.0 and fail here.
  ValueStack stack{Real(0.0)};
  ASSERT_EQ(EvaluateOperator(O::Negate, stack, nullptr, {0, 0, 0}), EErrorValue::NoError);
  EXPECT_TRUE(std::signbit(stack.back().realValue));  // 0.0 gives -0.0
}

// Reals are written with six significant digits, so 1.0 / 3 becomes 0.333333 and 1234567 becomes
// 1.23457e+06. An Empty adds no characters, and an error operand ends the formula with its own
// code.
TEST(FormulaOperatorsTest, Concatenation) {
  const OperatorRow rows[] = {
      {O::Concatenate, {Text(u"a"), Int(1)}, "Text a1"},
      {O::Concatenate, {Real(1.0 / 3), Text(u"")}, "Text 0.333333"},
      {O::Concatenate, {Bool(true), Empty()}, "Text TRUE"},
      {O::Concatenate, {Real(1234567), Int(-2)}, "Text 1.23457e+06-2"},
      {O::Concatenate, {Text(u"a"), Err(EErrorValue::ErrorRef)}, "Error #REF!"},
  };
  for (const OperatorRow& row : rows) EXPECT_EQ(Apply(row.code, row.operands), row.expected);
}

// The limit is inclusive: a result of exactly kMaxTextLength characters is kept, and one more
// gives #VALUE! instead of a shortened text.
TEST(FormulaOperatorsTest, ConcatenationStopsAtTheTextLimit) {
  // The two halves add up to the limit only while kMaxTextLength is even; an odd limit would make
  // the size check below fail.
  const std::u16string half(kMaxTextLength / 2, u'x');
  ValueStack stack{V::MakeText(half), V::MakeText(half)};
  ASSERT_EQ(EvaluateOperator(O::Concatenate, stack, nullptr, {0, 0, 0}), EErrorValue::NoError);
  ASSERT_EQ(stack.size(), 1u);
  EXPECT_EQ(stack.back().textValue.size(), kMaxTextLength);

  const std::u16string full(kMaxTextLength, u'x');
  const std::u16string over(kMaxTextLength + 1, u'x');
  // Each row ends up one character over the limit, with the excess on either side. The last row
  // appends nothing, so the total has to be checked even when the right operand is empty.
  const OperatorRow rows[] = {
      {O::Concatenate, {V::MakeText(half), V::MakeText(half + u"y")}, "Error #VALUE!"},
      {O::Concatenate, {V::MakeText(full), Int(1)}, "Error #VALUE!"},
      {O::Concatenate, {Int(1), V::MakeText(full)}, "Error #VALUE!"},
      {O::Concatenate, {V::MakeText(over), Text(u"")}, "Error #VALUE!"},
  };
  for (const OperatorRow& row : rows) EXPECT_EQ(Apply(row.code, row.operands), row.expected);
  // This case stands outside the table because its expected text is built at run time, and
  // OperatorRow holds only a pointer that would not keep it alive.
  EXPECT_EQ(Apply(O::Concatenate, {Empty(), V::MakeText(full)}),
            "Text " + std::string(kMaxTextLength, 'x'));
}

// A chain of "&" appends every part to the text built so far, in place: copying that text at
// each step made a formula of many short parts take minutes.
TEST(FormulaOperatorsTest, ConcatenationAppendsToTheLeftTextInPlace) {
  std::u16string left(u"ab");
  // Spare room lets the append of "7" happen without reallocation. It also puts the text on the
  // heap in the common standard libraries, so that moving the string carries the buffer along; a
  // short text stored inside the string object would change address.
  left.reserve(64);
  const char16_t* buffer = left.data();
  ValueStack stack;
  // Pushed one by one because a braced initializer list would copy its elements, and the copy
  // would have another buffer.
  stack.push_back(V::MakeText(std::move(left)));
  stack.push_back(Int(7));
  ASSERT_EQ(EvaluateOperator(O::Concatenate, stack, nullptr, {0, 0, 0}), EErrorValue::NoError);
  ASSERT_EQ(stack.size(), 1u);
  EXPECT_EQ(stack.back().textValue, u"ab7");
  EXPECT_EQ(stack.back().textValue.data(), buffer);
}

// The left operand mostly picks the rule, so swapping sides can change the answer: 0 = Empty is
// TRUE but Empty = 0 is FALSE. A logical against a number is neither equal nor unequal. If either
// side is a text, both compare as texts. Equality ignores case, but order goes by character code,
// so "Z" < "a"; "abc" <= "ABC" holds through equality although "abc" < "ABC" does not.
TEST(FormulaOperatorsTest, Comparisons) {
  // With an Integer on the left the right side is cut to an integer, so 2 = 2.9 is TRUE.
  // Converting a double outside the int64 range is undefined in C++, hence the rows with 1e300,
  // -1e19 and infinity; -2^63 itself is still in range and must equal the smallest integer.
  const OperatorRow rows[] = {
      // logicals
      {O::Less, {Bool(false), Bool(true)}, "Logical TRUE"},
      {O::Equal, {Bool(true), Bool(true)}, "Logical TRUE"},
      {O::Equal, {Bool(true), Int(1)}, "Logical FALSE"},
      {O::NotEqual, {Bool(true), Int(1)}, "Logical FALSE"},
      {O::NotEqual, {Int(1), Bool(true)}, "Logical FALSE"},
      // texts
      {O::Equal, {Text(u"abc"), Text(u"ABC")}, "Logical TRUE"},
      {O::NotEqual, {Text(u"abc"), Text(u"ABC")}, "Logical FALSE"},
      {O::Less, {Text(u"abc"), Text(u"ABC")}, "Logical FALSE"},
      {O::Greater, {Text(u"abc"), Text(u"ABC")}, "Logical TRUE"},
      {O::GreaterEqual, {Text(u"abc"), Text(u"ABC")}, "Logical TRUE"},
      {O::LessEqual, {Text(u"abc"), Text(u"ABC")}, "Logical TRUE"},
      {O::Less, {Text(u"ab"), Text(u"abc")}, "Logical TRUE"},
      {O::Less, {Text(u"Z"), Text(u"a")}, "Logical TRUE"},
      {O::LessEqual, {Text(u"a"), Text(u"Z")}, "Logical TRUE"},
      {O::Equal, {Real(5), Text(u"5")}, "Logical TRUE"},
      {O::Less, {Int(1), Text(u"a")}, "Logical TRUE"},
      {O::Equal, {Empty(), Text(u"")}, "Logical TRUE"},
      {O::Equal, {Real(0.5), Text(u"0.5")}, "Logical TRUE"},
      // numbers: the left operand decides
      {O::Greater, {Real(2.5), Int(2)}, "Logical TRUE"},
      {O::Equal, {Real(0), Empty()}, "Logical TRUE"},
      {O::Equal, {Int(2), Real(2.9)}, "Logical TRUE"},  // the right is truncated
      {O::Less, {Int(2), Real(2.9)}, "Logical FALSE"},
      // a real past the int64 range orders past every integer
      {O::Greater, {Int(7), Real(1e300)}, "Logical FALSE"},
      {O::Less, {Int(7), Real(1e300)}, "Logical TRUE"},
      {O::Greater, {Int(-7), Real(-1e19)}, "Logical TRUE"},
      {O::Equal,
       {Int(std::numeric_limits<int64_t>::min()), Real(-9223372036854775808.0)},
       "Logical TRUE"},
      {O::Less, {Int(std::numeric_limits<int64_t>::max()), Real(HUGE_VAL)}, "Logical TRUE"},
      {O::Equal, {Real(std::nan("")), Real(std::nan(""))}, "Logical FALSE"},
      {O::NotEqual, {Real(std::nan("")), Real(1)}, "Logical TRUE"},
      {O::Greater, {Real(5), Real(43831, T::Date)}, "Logical FALSE"},
      {O::Equal, {Real(43831, T::Date), Real(43831, T::Date)}, "Error #FORM!"},
      {O::Greater, {Real(43831, T::Date), Empty()}, "Logical TRUE"},
      // empties
      {O::Equal, {Empty(), Empty()}, "Logical TRUE"},
      {O::Equal, {Empty(), Real(0)}, "Logical FALSE"},
      {O::NotEqual, {Empty(), Empty()}, "Logical FALSE"},
      {O::NotEqual, {Empty(), Real(0)}, "Logical TRUE"},
      {O::Greater, {Empty(), Real(-1)}, "Logical FALSE"},
      {O::Less, {Empty(), Empty()}, "Logical FALSE"},
      {O::Less, {Empty(), Real(-1)}, "Logical TRUE"},
      {O::GreaterEqual, {Empty(), Empty()}, "Logical TRUE"},
      {O::GreaterEqual, {Empty(), Real(1)}, "Logical FALSE"},
      {O::LessEqual, {Empty(), Real(-1)}, "Logical TRUE"},
      {O::Equal, {Real(1, T::Date), Empty()}, "Error #FORM!"},
      {O::Less, {Real(1, T::Date), Empty()}, "Logical TRUE"},
      {O::LessEqual, {Real(1, T::Date), Empty()}, "Logical FALSE"},
      {O::Equal, {Real(1, T::Date), Real(1)}, "Error #FORM!"},
      // errors
      {O::Equal, {Err(EErrorValue::ErrorNA), Err(EErrorValue::ErrorRef)}, "Error #N/A"},
      {O::Equal, {Real(1), Err(EErrorValue::ErrorRef)}, "Error #REF!"},
      {O::Equal, {Real(1), Text(u"x")}, "Logical FALSE"},
      {O::Equal, {Real(1)}, "Error #FORM!"},
  };
  for (const OperatorRow& row : rows) {
    EXPECT_EQ(Apply(row.code, row.operands), row.expected)
        << static_cast<int>(row.code) << " " << row.expected;
  }
}

TEST(FormulaOperatorsTest, SingleCellReferencesAreReadAndRangesAreNot) {
  FakeFormulaContext context;
  // Only A1 and A2 are set. A3 and A4 read as Empty, which is why "t" & A3 is "t" and A3 = A4 is
  // TRUE.
  context.SetInteger({0, 0, 0}, 6);  // A1
  context.SetText({0, 0, 1}, u"t");  // A2
  auto ref = [&](const char16_t* text) {
    return V::FromRangeSet(context.ParseRangeSet(text, {0, 0, 0}, false));
  };
  EXPECT_EQ(Apply(O::Multiply, {ref(u"A1"), Int(2)}, &context), "Integer 12");
  EXPECT_EQ(Apply(O::Concatenate, {ref(u"A2"), ref(u"A3")}, &context), "Text t");
  EXPECT_EQ(Apply(O::Equal, {ref(u"A3"), ref(u"A4")}, &context), "Logical TRUE");
  // A range of several cells is never reduced to one value, and the error depends on the operator:
  // #VALUE! from Add, #FORM! from Negate and Less.
  EXPECT_EQ(Apply(O::Add, {ref(u"A1:A2"), Int(1)}, &context), "Error #VALUE!");
  EXPECT_EQ(Apply(O::Negate, {ref(u"A1:A2")}, &context), "Error #FORM!");
  EXPECT_EQ(Apply(O::Less, {ref(u"A1:A2"), Int(1)}, &context), "Error #FORM!");
}

// Both operands are valid, so the error can come only from the code. Apply is avoided because it
// would also demand an empty stack, which is not required here.
TEST(FormulaOperatorsTest, UnknownCodeIsAFormError) {
  ValueStack stack{Int(1), Int(2)};
  EXPECT_EQ(EvaluateOperator(static_cast<O>(14), stack, nullptr, {0, 0, 0}),
            EErrorValue::ErrorForm);
}

}  // namespace
}  // namespace sheet::formula
