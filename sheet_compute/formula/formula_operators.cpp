/*
 * Applies the formula operators to a stack of values. EvaluateOperator is the entry: it reads
 * single-cell references as their cells' values, lets error operands through as the status, and
 * then picks arithmetic, concatenation or comparison by the operator code. A unary operator pops
 * its operand and pushes a new value, while a binary one writes its result over the left operand
 * and drops the right. When an operand or the calculation fails, the operands are gone and nothing
 * replaces them, so the returned status is the only trace of the error.
 */
#include "formula/formula_operators.h"

#include <cmath>
#include <locale>

namespace sheet::formula {

namespace {

using T = FormulaValueType;

// Logicals count as integers, so TRUE+TRUE is Integer 2. Empty does not, so dividing an integer
// cell by an empty one goes through doubles and gives inf instead of #DIV/0!.
bool IsIntegral(const FormulaValue& v) { return v.Is(T::Integer) || v.Is(T::Logical); }

EErrorValue Push(ValueStack& stack, FormulaValue value) {
  stack.push_back(std::move(value));
  return EErrorValue::NoError;
}

// Sums, differences and products are formed unsigned and converted back, so overflow wraps (the
// largest integer plus 1 gives the smallest) where signed arithmetic would be undefined.
int64_t Wrap(uint64_t value) { return static_cast<int64_t>(value); }

// The binary operators write their result over the left operand (`target`), once both operands
// have been read; on an error `target` is left as it is.
EErrorValue IntegerArithmetic(OperatorCode code, int64_t l, int64_t r, FormulaValue& target) {
  const uint64_t ul = static_cast<uint64_t>(l), ur = static_cast<uint64_t>(r);
  switch (code) {
    case OperatorCode::Add:
      target.AssignInteger(Wrap(ul + ur));
      break;
    case OperatorCode::Subtract:
      target.AssignInteger(Wrap(ul - ur));
      break;
    case OperatorCode::Multiply:
      target.AssignInteger(Wrap(ul * ur));
      break;
    default:  // Divide
      if (r == 0) return EErrorValue::ErrorDivZero;
      // The smallest integer divided by -1 does not fit and would be undefined, so it stays as it
      // is, as wrapping would leave it. Other quotients are cut toward zero: -7/2 is -3.
      target.AssignInteger(l == INT64_MIN && r == -1 ? INT64_MIN : l / r);
      break;
  }
  return EErrorValue::NoError;
}

// EvaluateOperator passes the same object as left and target, so both operands' values and types
// must be read before anything is assigned.
EErrorValue Arithmetic(OperatorCode code, const FormulaValue& left, const FormulaValue& right,
                       FormulaValue& target) {
  // Power must stay out of the integer path: IntegerArithmetic would take it for a division. It is
  // worked out in doubles, so an integer 2 squared is Real 4.
  if (code != OperatorCode::Power && IsIntegral(left) && IsIntegral(right)) {
    int64_t l = 0, r = 0;
    left.ToInt64(l);
    right.ToInt64(r);
    return IntegerArithmetic(code, l, r, target);
  }
  double l = 0, r = 0;
  if (!left.ToDouble(l) || !right.ToDouble(r)) return EErrorValue::ErrorValue;
  double result = 0;
  switch (code) {
    case OperatorCode::Add:
      result = l + r;
      break;
    case OperatorCode::Subtract:
      result = l - r;
      break;
    case OperatorCode::Multiply:
      result = l * r;
      break;
    case OperatorCode::Divide:
      result = l / r;
      break;
    default:
      result = std::pow(l, r);
      break;
  }
  target.AssignReal(result, GetArithmeticResultType(code, left.valueType, right.valueType));
  return EErrorValue::NoError;
}

EErrorValue Negate(const FormulaValue& v, ValueStack& stack) {
  switch (v.valueType) {
    case T::Integer:
      return Push(stack,
                  FormulaValue::MakeInteger(Wrap(0u - static_cast<uint64_t>(v.integerValue))));
    case T::Logical:
      return Push(stack, FormulaValue::MakeInteger(v.logicalValue ? -1 : 0));
    case T::Real:
    case T::Date:
    case T::TimeSpan:
      return Push(stack, FormulaValue::MakeReal(-v.realValue, v.valueType));
    default:
      // Empty and text end here, so negating an empty cell is #FORM! although adding 1 to it
      // counts it as 0.
      return EErrorValue::ErrorForm;
  }
}

// The result is a plain Real whatever the operand: Integer 2 gives 0.02 and TRUE gives 0.01. Date
// kinds are refused, unlike in Negate.
EErrorValue Percent(const FormulaValue& v, ValueStack& stack) {
  switch (v.valueType) {
    case T::Real:
      return Push(stack, FormulaValue::MakeReal(v.realValue / 100.0));
    case T::Integer:
      return Push(stack, FormulaValue::MakeReal(static_cast<double>(v.integerValue) / 100.0));
    case T::Logical:
      return Push(stack, FormulaValue::MakeReal(v.logicalValue ? 0.01 : 0.0));
    default:
      return EErrorValue::ErrorForm;
  }
}

// ASCII letters are converted without a locale; other characters follow the program's global
// locale, so whether two of them match can depend on it. Works on single UTF-16 units and keeps
// the unit if its capital needs more than 16 bits.
char16_t UpperInGlobalLocale(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
  const wchar_t upper = ctype.toupper(static_cast<wchar_t>(c));
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

char16_t LowerClassic(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

// Units are mapped one to one, so texts of different lengths cannot match. Testing for identical
// units first spares the locale lookup.
bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && UpperInGlobalLocale(a[i]) != UpperInGlobalLocale(b[i])) return false;
  }
  return true;
}

std::u16string LowerCased(std::u16string text) {
  for (char16_t& c : text) c = LowerClassic(c);
  return text;
}

// Turns a three-way order into the comparison's truth value.
bool Decide(OperatorCode code, int order) {
  switch (code) {
    case OperatorCode::Equal:
      return order == 0;
    case OperatorCode::NotEqual:
      return order != 0;
    case OperatorCode::Greater:
      return order > 0;
    case OperatorCode::Less:
      return order < 0;
    case OperatorCode::GreaterEqual:
      return order >= 0;
    default:  // LessEqual
      return order <= 0;
  }
}

// Two values of which neither is smaller come out as equal, and NaN would too, so doubles must not
// be ordered through this.
template <class N>
int Order(N l, N r) {
  return l < r ? -1 : (r < l ? 1 : 0);
}

// The comparison's truth value, from the operands' values.
EErrorValue Compare(OperatorCode code, const FormulaValue& left, const FormulaValue& right,
                    bool& truth) {
  // The order of the checks is the rule: logicals first, then text, then the type of the left
  // operand. Swapping the operands can therefore change the answer: 0=A4 with an empty A4 is TRUE,
  // but A4=0 is FALSE.
  const bool leftLogical = left.Is(T::Logical), rightLogical = right.Is(T::Logical);
  if (leftLogical && rightLogical) {
    truth = Decide(code, Order<int>(left.logicalValue, right.logicalValue));
    return EErrorValue::NoError;
  }
  if (leftLogical || rightLogical) {
    // A logical against another type is false for every operator, NotEqual included: TRUE=1 and
    // TRUE<>1 are both FALSE.
    truth = false;
    return EErrorValue::NoError;
  }

  if (left.Is(T::Text) || right.Is(T::Text)) {
    std::u16string l, r;
    if (!left.ToText(l) || !right.ToText(r)) return EErrorValue::ErrorForm;
    switch (code) {
      case OperatorCode::Equal:
        truth = EqualIgnoringCase(l, r);
        break;
      case OperatorCode::NotEqual:
        truth = !EqualIgnoringCase(l, r);
        break;
      case OperatorCode::Greater:
      case OperatorCode::Less:
        // Greater and Less compare by code unit with case, while the other operators ignore case.
        // So "abc"<"ABC" is FALSE, as a (97) comes after A (65), yet "abc">="ABC" is TRUE because
        // both are lowered first.
        truth = Decide(code, l.compare(r));
        break;
      default:
        truth = Decide(code, LowerCased(std::move(l)).compare(LowerCased(std::move(r))));
        break;
    }
    return EErrorValue::NoError;
  }

  if (left.Is(T::Real)) {
    double r = 0;
    if (!right.ToDouble(r)) return EErrorValue::ErrorValue;
    const double l = left.realValue;
    switch (code) {  // every comparison with NaN is false, so NotEqual is true
      case OperatorCode::Equal:
        truth = l == r;
        break;
      case OperatorCode::NotEqual:
        truth = !(l == r);
        break;
      case OperatorCode::Greater:
        truth = l > r;
        break;
      case OperatorCode::Less:
        truth = l < r;
        break;
      case OperatorCode::GreaterEqual:
        truth = l >= r;
        break;
      default:
        truth = l <= r;
        break;
    }
    return EErrorValue::NoError;
  }

  if (left.Is(T::Integer)) {
    // The right operand is truncated to an integer; a real beyond the int64 range has no such
    // integer (the conversion would give the smallest one) and orders past every integer.
    double real = 0;
    // For an integer 2 against 1E+19 the order is -1, so Less is true. NaN skips this branch,
    // since it has no side to fall on.
    if (!right.Is(T::Integer) && right.ToDouble(real) && !std::isnan(real) && !FitsInt64(real)) {
      truth = Decide(code, real > 0 ? -1 : 1);
      return EErrorValue::NoError;
    }
    int64_t r = 0;
    if (!right.ToInt64(r)) return EErrorValue::ErrorForm;
    truth = Decide(code, Order<int64_t>(left.integerValue, r));
    return EErrorValue::NoError;
  }

  const bool leftEmpty = left.Is(T::Empty), rightEmpty = right.Is(T::Empty);
  // What reaches this point on the left is Empty or a type not handled above, such as a date. Two
  // dates cannot be compared (=A6=A6 is #FORM!), but 5>A6 can, because a Real on the left converts
  // the date to a number.
  if (!leftEmpty && !rightEmpty) return EErrorValue::ErrorForm;
  // Empty equals only Empty and sorts below any other value left here, even below 0 and negative
  // numbers.
  if (leftEmpty) {
    switch (code) {
      case OperatorCode::Equal:
      case OperatorCode::GreaterEqual:
        truth = rightEmpty;
        break;
      case OperatorCode::NotEqual:
        truth = !rightEmpty;
        break;
      case OperatorCode::Greater:
        truth = false;
        break;
      case OperatorCode::Less:
        truth = !rightEmpty;
        break;
      default:  // LessEqual
        truth = true;
        break;
    }
  } else {
    switch (code) {
      case OperatorCode::Equal:
      case OperatorCode::NotEqual:
        return EErrorValue::ErrorForm;
      case OperatorCode::Greater:
      case OperatorCode::Less:
      case OperatorCode::GreaterEqual:
        truth = true;
        break;
      default:  // LessEqual
        truth = false;
        break;
    }
  }
  return EErrorValue::NoError;
}

bool IsUnary(OperatorCode code) {
  return code == OperatorCode::Negate || code == OperatorCode::Percent;
}

}  // namespace

// An empty stack yields an error value, so the caller handles it like any operand holding an
// error. With resolve false a reference is returned as a reference, for callers that need the
// range itself.
FormulaValue PopOperandValue(ValueStack& stack, IFormulaContext* context, const CellAddress& base,
                             bool resolve) {
  if (stack.empty()) return FormulaValue::MakeError(EErrorValue::ErrorForm);
  FormulaValue value = std::move(stack.back());
  stack.pop_back();
  if (resolve) value.ResolveRange(context, base);
  return value;
}

// Decides only the type; the number is computed by the caller. A Date plus a Real stays a Date
// (43831 + 1 is Date 43832), and a difference of two equal date kinds is a TimeSpan. Integer does
// not count as plain, so a date plus an integer cell gives Real.
FormulaValueType GetArithmeticResultType(OperatorCode code, FormulaValueType left,
                                         FormulaValueType right) {
  const bool leftDate = IsDateKind(left), rightDate = IsDateKind(right);
  const bool leftPlain = left == T::Real || left == T::TimeSpan;
  const bool rightPlain = right == T::Real || right == T::TimeSpan;
  switch (code) {
    case OperatorCode::Add:
      if (leftDate && rightPlain) return left;
      if (rightDate && leftPlain) return right;
      return T::Real;
    case OperatorCode::Subtract:
      if (leftDate && rightPlain) return left;
      if (leftDate && left == right) return T::TimeSpan;
      return T::Real;
    case OperatorCode::Multiply:
      if ((left == T::TimeSpan && right == T::Real) || (left == T::Real && right == T::TimeSpan)) {
        return T::TimeSpan;
      }
      return T::Real;
    case OperatorCode::Divide:
    case OperatorCode::Power:
      return (left == T::TimeSpan && right == T::Real) ? T::TimeSpan : T::Real;
    default:
      return T::Real;
  }
}

EErrorValue EvaluateOperator(OperatorCode code, ValueStack& stack, IFormulaContext* context,
                             const CellAddress& base) {
  // Must come before the dispatch, where an unknown code would end up in Compare and be taken for
  // LessEqual. The stack is left untouched.
  if (static_cast<int32_t>(code) < 0 || static_cast<int32_t>(code) > 13) {
    return EErrorValue::ErrorForm;
  }
  if (IsUnary(code)) {
    FormulaValue operand = PopOperandValue(stack, context, base, true);
    if (operand.Is(T::Error)) return operand.errorCode;
    return code == OperatorCode::Negate ? Negate(operand, stack) : Percent(operand, stack);
  }
  // The operands are read in place: right first, then left, each a single-cell reference read as
  // its cell's value; the result takes the left operand's slot.
  if (stack.size() < 2) {
    stack.clear();
    return EErrorValue::ErrorForm;
  }
  // These references point into the stack's storage, so nothing may be pushed while they are in
  // use: growth could move the elements.
  FormulaValue& right = stack.back();
  right.ResolveRange(context, base);
  FormulaValue& left = stack[stack.size() - 2];
  left.ResolveRange(context, base);
  EErrorValue status = EErrorValue::NoError;
  // The left error wins when both operands hold one: #N/A+#DIV/0! is #N/A.
  if (left.Is(T::Error)) {
    status = left.errorCode;
  } else if (right.Is(T::Error)) {
    status = right.errorCode;
  } else {
    switch (code) {
      case OperatorCode::Add:
      case OperatorCode::Subtract:
      case OperatorCode::Multiply:
      case OperatorCode::Divide:
      case OperatorCode::Power:
        status = Arithmetic(code, left, right, left);
        break;
      case OperatorCode::Concatenate: {
        // The left text is taken, not copied: in a chain (="a"&"b"&"c"...) it is the text built
        // so far, and copying it at every step would make a long chain quadratic.
        std::u16string l, r;
        if (left.Is(T::Text) || left.Is(T::FormulaText)) {
          l = std::move(left.textValue);
        } else if (!left.ToText(l)) {
          status = EErrorValue::ErrorForm;
          break;
        }
        if (!right.ToText(r)) {
          status = EErrorValue::ErrorForm;
          break;
        }
        // The first test keeps the unsigned subtraction in the second from wrapping below zero.
        // With a limit of 10, texts of 8 and 3 fail because 3 exceeds 10 - 8 = 2.
        if (l.size() > kMaxTextLength || r.size() > kMaxTextLength - l.size()) {
          status = EErrorValue::ErrorValue;
          break;
        }
        l += r;
        left = FormulaValue::MakeText(std::move(l));
        break;
      }
      default: {
        bool truth = false;
        status = Compare(code, left, right, truth);
        if (status == EErrorValue::NoError) left.AssignLogical(truth);
        break;
      }
    }
  }
  if (status != EErrorValue::NoError) {
    // Removes both operands, including a left text that concatenation may already have moved out.
    stack.resize(stack.size() - 2);
    return status;
  }
  stack.pop_back();
  return EErrorValue::NoError;
}

}  // namespace sheet::formula
