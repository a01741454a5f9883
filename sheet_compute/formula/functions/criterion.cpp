/*
 * Reads a criterion once, in the constructor, into a text, an operator and a number, and then
 * tests cells against those stored parts. Text cells are compared with the whole criterion text,
 * numeric cells with the operator and number, so the constructor prepares both sides without
 * knowing which cells will come.
 */
#include "formula/functions/criterion.h"

#include "formula/functions/number_field.h"

namespace sheet::formula::functions {

namespace {

CriterionTest::Comparison ComparisonOf(std::u16string_view op) {
  using C = CriterionTest::Comparison;
  if (op == u"<>") return C::NotEqual;
  if (op == u">=") return C::GreaterEqual;
  if (op == u"<=") return C::LessEqual;
  if (op == u">") return C::Greater;
  if (op == u"<") return C::Less;
  // Any other run of signs, such as "=>" or no sign at all, means equality.
  return C::Equal;
}

}  // namespace

CriterionTest::CriterionTest(const FormulaValue& criterion,
                             const TextReadingConventions& conventions) {
  hasText_ = criterion.ToText(text_);
  if (!criterion.Is(FormulaValueType::Text)) {
    hasNumber_ = criterion.ToDouble(number_);
    return;
  }
  const std::u16string_view text = criterion.textValue;
  size_t pos = 0;
  std::u16string op;
  // Blanks between the signs are skipped, so "> = 5" collects ">=" and leaves pos at the 5.
  while (true) {
    while (pos < text.size() && IsStreamSpace(text[pos])) ++pos;
    if (pos >= text.size()) break;
    const char16_t c = text[pos];
    if (c != u'<' && c != u'=' && c != u'>') break;
    op.push_back(c);
    ++pos;
  }
  while (pos < text.size() && IsStreamSpace(text[pos])) ++pos;
  if (ReadNumberField(text, pos, conventions.decimalPoint, number_) != NumberField::Number) {
    number_ = 0;
  }
  comparison_ = ComparisonOf(op);
  // Set even when no number was read, so a criterion like "abc" compares numeric cells with 0.
  hasNumber_ = true;
}

bool CriterionTest::MatchesCriteria(IFormulaCell& cell) const {
  const int32_t kind = cell.HasValue() ? cell.GetValueType() : 0;
  if (kind == 1) return hasText_ && cell.GetText() == text_;
  // Leaving before the switch keeps cells without a value from matching "<>".
  if (kind == 0 || !hasNumber_) return false;
  const double v = kind == 2 ? static_cast<double>(cell.GetInteger()) : cell.GetNumber();
  switch (comparison_) {
    case Comparison::NotEqual:
      return v != number_;
    case Comparison::GreaterEqual:
      return v >= number_;
    case Comparison::LessEqual:
      return v <= number_;
    case Comparison::Greater:
      return v > number_;
    case Comparison::Less:
      return v < number_;
    case Comparison::Equal:
      break;
  }
  return v == number_;
}

}  // namespace sheet::formula::functions
