// Numeric format patterns: the parsed form of codes such as 0.00, #,##0.00, 0%, 0.00E+00,
// ##0.0E+0, 0 ?/??, &&&& (significant digits) and _, and the display text of a number under one.
// The pattern syntax is fixed ('.' and ','); the text is put in the user's punctuation at the
// end. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sheet::formula {

struct NumberPattern {
  char16_t thousandsSeparator = u',';
  char16_t decimalSeparator = u'.';
  std::u16string text;
  int32_t ampersandPlaces = 0;      // leading '&': significant digits
  int32_t integerZeros = 0;         // '0' in the integer part
  int32_t integerDigits = 0;        // '#' and '0' in the integer part
  int64_t fractionDenominator = 0;  // the largest denominator of a fraction pattern
  bool grouping = false;            // ',' in the integer part
  bool fraction = false;            // a "?/?" pattern
  int32_t minDecimals = 0;          // '0' after the decimal separator
  int32_t maxDecimals = 0;          // '0' and '#' after it
  int32_t exponentDigits = 0;       // '0' after "E+"
  bool percent = false;
};

// The punctuation a rendered number is put in.
struct NumberMarks {
  char16_t decimalPoint = u'.';
  char16_t thousandsSeparator = u',';
  bool grouping = false;  // whether grouped patterns show separators
};

// The user's punctuation: the decimal point and thousands separator of the regional settings;
// digits are grouped only when those settings group and so does the calculator's formatting
// locale, which never does (so grouped patterns show no separators in this program).
NumberMarks UserNumberMarks();

// Parses `text` into `pattern`: 0 accepted, 1 refused (the pattern then holds what was read up
// to the refusal). Characters after what a pattern recognises are ignored.
int32_t ParseNumberPattern(std::u16string_view text, NumberPattern& pattern);

// The display text of a finite x under the pattern, in the given punctuation.
std::u16string FormatNumberWithPattern(const NumberPattern& pattern, double x,
                                       const NumberMarks& marks);

// x as a whole part and the nearest fraction with a denominator of at most `maximumDenominator`
// ("1 1/2", "3/4", "2"); a negative x shows a '-' in front.
std::u16string FormatFraction(double x, int64_t maximumDenominator);

// Numbers in the General form: 10 significant digits ("%.10g"), or with `scientific` the
// exponent form with digits - 1 decimals ("%.4e": 1.0000e-05); the decimal point is given.
std::u16string FormatNumberGeneral(double x, int digits, bool scientific, char16_t decimalPoint);

}  // namespace sheet::formula
