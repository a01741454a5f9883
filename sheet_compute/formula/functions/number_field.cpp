/*
 * Scans the longest run of characters that can form a number, copies it in one spelling and hands
 * the copy to ParseNumber.
 */
#include "formula/functions/number_field.h"

#include <string>

#include "formula/number_text.h"

namespace sheet::formula::functions {

namespace {
bool IsFieldDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
}  // namespace

NumberField ReadNumberField(std::u16string_view text, size_t& pos, char16_t decimalPoint,
                            double& out) {
  std::u16string field;
  bool mantissaDigits = false, point = false, exponent = false, exponentDigits = false;
  size_t i = pos;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) field.push_back(text[i++]);
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (IsFieldDigit(c)) {
      field.push_back(c);
      (exponent ? exponentDigits : mantissaDigits) = true;
    } else if (c == decimalPoint && !point && !exponent) {
      // The copy gets '.' whatever the caller's decimal point, so 3,5 read with a comma reaches
      // ParseNumber as 3.5.
      field.push_back(u'.');
      point = true;
    } else if ((c == u'e' || c == u'E') && mantissaDigits && !exponent) {
      field.push_back(u'e');
      exponent = true;
      if (i + 1 < text.size() && (text[i + 1] == u'+' || text[i + 1] == u'-')) {
        field.push_back(text[++i]);
      }
    } else {
      break;
    }
  }
  // There is no backing up: 1e+x stops at the x with pos three further on and answers NoNumber,
  // not 1.
  pos = i;
  if (!mantissaDigits || (exponent && !exponentDigits)) return NumberField::NoNumber;
  return ParseNumber(field, out) ? NumberField::Number : NumberField::OutOfRange;
}

}  // namespace sheet::formula::functions
