#include "formula/number_pattern.h"

#include <cmath>
#include <cstdio>
#include <locale>
#include <string>

#include "base/locale_info.h"

namespace sheet::formula {

namespace {

// printf in the C conventions (the calculator never changes the C runtime's locale).
template <class... Args>
std::string Printf(const char* format, Args... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

std::u16string Widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The exact significant digits of v > 0 and the place of its decimal point: v = 0.D x 10^point.
// A double has at most 767 significant digits, so "%.800e" writes them all.
void ExactDigits(double v, std::string& digits, int& point) {
  const std::string text = Printf("%.800e", v);
  const std::size_t e = text.find('e');
  digits.clear();
  for (std::size_t i = 0; i < e; ++i) {
    if (IsDigit(text[i])) digits.push_back(text[i]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  point = std::stoi(text.substr(e + 1)) + 1;
}

// Adds one unit in the last digit of `text`, carrying leftwards over any '.'.
void IncrementLastDigit(std::string& text) {
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == '.') continue;
    if (text[i] != '9') {
      ++text[i];
      return;
    }
    text[i] = '0';
  }
  text.insert(text.begin(), '1');
}

// `places` significant digits of 0.D x 10^point, the last rounded half up from the next digit;
// integer positions beyond them are zeros, and digits after the decimal point are written only
// when the integer part holds fewer than `places` digits and a fraction remains.
std::string SignificantDigits(const std::string& digits, int point, int places) {
  const auto digitAt = [&](long long i) {
    return i >= 0 && i < static_cast<long long>(digits.size()) ? digits[static_cast<std::size_t>(i)]
                                                               : '0';
  };
  std::string out;
  long long next = 0;  // index in `digits` of the digit that rounds the last one written
  if (point >= places) {
    for (int i = 0; i < places; ++i) out.push_back(digitAt(i));
    next = places;
    const bool up = digitAt(next) >= '5';
    if (up) IncrementLastDigit(out);
    out.append(static_cast<std::size_t>(point - places), '0');
    return out;
  }
  int counted = 0;
  if (point > 0) {
    for (int i = 0; i < point; ++i) out.push_back(digitAt(i));
    counted = point;
    if (static_cast<long long>(digits.size()) <= point) return out;  // no fraction remains
  } else {
    out.push_back('0');
  }
  out.push_back('.');
  for (int i = point; i < 0; ++i) out.push_back('0');  // zeros before the first digit
  next = point > 0 ? point : 0;
  for (; counted < places; ++counted) out.push_back(digitAt(next++));
  if (digitAt(next) >= '5') IncrementLastDigit(out);
  return out;
}

// Fixed or exponent digits of v >= 0 with the pattern's decimals: `maxDecimals` digits, correctly
// rounded, then trailing zeros down to `minDecimals`, then integer zeros in front.
std::string PatternDigits(const NumberPattern& p, double v, int* exponent) {
  std::string text;
  if (p.exponentDigits > 0) {
    const std::string scientific = Printf("%.*e", p.maxDecimals, v);
    const std::size_t e = scientific.find('e');
    text = scientific.substr(0, e);
    *exponent = std::stoi(scientific.substr(e + 1));
  } else {
    text = Printf("%.*f", p.maxDecimals, v);
  }
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos) {
    std::size_t decimals = text.size() - dot - 1;
    while (decimals > static_cast<std::size_t>(p.minDecimals) && text.back() == '0') {
      text.pop_back();
      --decimals;
    }
    if (text.back() == '.') text.pop_back();
  }
  std::size_t integerLength = text.find('.');
  if (integerLength == std::string::npos) integerLength = text.size();
  if (integerLength < static_cast<std::size_t>(p.integerZeros)) {
    text.insert(0, static_cast<std::size_t>(p.integerZeros) - integerLength, '0');
  }
  return text;
}

// Inserts ',' every three digits leftwards from the decimal point (or the end); a sign in front
// never gets a separator after it.
void InsertGroupSeparators(std::string& text) {
  std::size_t end = text.find('.');
  if (end == std::string::npos) end = text.size();
  std::size_t start = 0;
  while (start < end && !IsDigit(text[start])) ++start;
  while (end - start > 3) {
    end -= 3;
    text.insert(end, 1, ',');
  }
}

}  // namespace

NumberMarks UserNumberMarks() {
  const base::NumberPunctuation& punctuation = base::NumberPunctuation::Instance();
  const std::locale& locale = base::LocaleInfo::Instance().Locale();
  const bool localeGroups = !std::use_facet<std::numpunct<wchar_t>>(locale).grouping().empty();
  return {punctuation.DecimalPoint(), punctuation.ThousandsSeparator(),
          punctuation.HasGrouping() && localeGroups};
}

int32_t ParseNumberPattern(std::u16string_view text, NumberPattern& pattern) {
  pattern = NumberPattern{};
  pattern.text = std::u16string(text);
  const std::size_t n = text.size();
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> char16_t { return i < n ? text[i] : u'\0'; };

  // Integer part, with the characters since the last ',' counted.
  bool separatorSeen = false;
  int32_t sinceSeparator = 0;
  const auto counted = [&] {
    ++p;
    if (at(p) == pattern.thousandsSeparator) {
      ++p;
      separatorSeen = true;
      sinceSeparator = 0;
    } else {
      ++sinceSeparator;
    }
  };
  if (at(0) == u'&') {
    while (at(p) == u'&') {
      ++pattern.ampersandPlaces;
      counted();
    }
    const char16_t after = at(p);
    if (after == u'#' || after == u'0' || after == pattern.decimalSeparator) return 1;
  }
  while (at(p) == u'#') {
    ++pattern.integerDigits;
    counted();
  }
  while (at(p) == u'0') {
    ++pattern.integerZeros;
    ++pattern.integerDigits;
    counted();
  }
  if (at(p) == u'#' || at(p) == u'&') return 1;
  if (separatorSeen) {
    if (sinceSeparator != 3) return 1;
    pattern.grouping = true;
  }

  while (at(p) == u' ') ++p;

  // Fraction: a run of '?' and '/' that ends the text.
  {
    std::size_t i = p;
    bool slash = false;
    int64_t denominator = 1;
    while (at(i) == u'?' || at(i) == u'/') {
      if (at(i) == u'/') {
        slash = true;
      } else if (slash && denominator < 1'000'000'000'000'000'000LL) {
        denominator *= 10;
      }
      ++i;
    }
    if (slash && i == n) {
      pattern.fraction = true;
      pattern.fractionDenominator = denominator;
      return 0;
    }
  }

  if (at(p) == pattern.decimalSeparator) {
    ++p;
    while (at(p) == u'0') {
      ++pattern.minDecimals;
      ++pattern.maxDecimals;
      ++p;
    }
    while (at(p) == u'#') {
      ++pattern.maxDecimals;
      ++p;
    }
    if (at(p) == u'0' || at(p) == u'&') return 1;
  }

  if (pattern.integerDigits > pattern.integerZeros && !pattern.grouping && !pattern.fraction &&
      at(p) != u'E') {
    return 1;
  }

  if (at(p) == u'E' || at(p) == u'e') {
    ++p;
    if (at(p) != u'+') return 1;
    ++p;
    while (at(p) == u'0') {
      ++pattern.exponentDigits;
      ++p;
    }
    if (pattern.exponentDigits == 0) return 1;
  } else if (at(p) == u'%') {
    pattern.percent = true;
  }
  return pattern.exponentDigits > 0 && pattern.grouping ? 1 : 0;
}

std::u16string FormatNumberWithPattern(const NumberPattern& p, double x, const NumberMarks& marks) {
  const bool negative = x < 0;
  double v = std::fabs(x);
  if (p.percent) {
    v *= 100;
    if (std::isinf(v)) return u"#NUM!";  // a finite value beyond the range as a percentage
  } else if (p.exponentDigits == 0 && p.fraction) {
    return FormatFraction(x, p.fractionDenominator);
  }

  std::string text;
  int exponent = 0;
  if (p.ampersandPlaces > 0) {
    if (v == 0) {
      text = "0";
    } else {
      std::string digits;
      int point = 0;
      ExactDigits(v, digits, point);
      if (p.exponentDigits > 0) {
        exponent = point - 1;
        point = 1;
      }
      text = SignificantDigits(digits, point, p.ampersandPlaces);
    }
  } else {
    text = PatternDigits(p, v, &exponent);
  }

  // A value that shows as zero carries no sign.
  if (negative && text.find_first_of("123456789") != std::string::npos) text.insert(0, 1, '-');
  if (p.grouping && marks.grouping) InsertGroupSeparators(text);
  if (p.percent) {
    text.push_back('%');
  } else if (p.exponentDigits > 0) {
    const std::string magnitude = std::to_string(std::abs(exponent));
    text.push_back('E');
    text.push_back(exponent < 0 ? '-' : '+');
    if (magnitude.size() < static_cast<std::size_t>(p.exponentDigits)) {
      text.append(static_cast<std::size_t>(p.exponentDigits) - magnitude.size(), '0');
    }
    text += magnitude;
  }

  std::u16string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '.') {
      out.push_back(marks.decimalPoint);
    } else if (c == ',') {
      if (marks.grouping) out.push_back(marks.thousandsSeparator);
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::u16string FormatFraction(double x, int64_t maximumDenominator) {
  constexpr double kTolerance = 1e-14;
  const double magnitude = std::fabs(x);
  double whole = std::trunc(magnitude + kTolerance);
  const double f = std::fabs(magnitude - whole);

  // Continued-fraction convergents p/q of f, the denominators rounded from p / f.
  double numerator = 0;
  double denominator = 0;
  if (f > kTolerance && maximumDenominator > 0) {
    const double maximum = static_cast<double>(maximumDenominator);
    double remainder = f;
    double threshold = kTolerance;
    double p = 1;
    double previousP = 0;
    bool found = false;
    for (int step = 0; step < 100; ++step) {
      const double a = std::trunc(1 / remainder + threshold);
      if (step > 0) {
        const double next = a * p + previousP;
        previousP = p;
        p = next;
      }
      const double q = std::round(p / f);
      if (q > maximum) break;
      numerator = p;
      denominator = q;
      found = true;
      const double error = std::fabs(p / q - f);
      if (error <= kTolerance) break;
      remainder = 1 / remainder - a;
      threshold = kTolerance / error;
      if (remainder < threshold) break;
    }
    if (!found && std::fabs(1 / maximum - f) <= f) {
      numerator = 1;
      denominator = maximum;
    }
    if (denominator != 0 && numerator == denominator) {
      whole += 1;
      denominator = 0;
    }
  }

  std::string text;
  if (whole != 0) text = Printf("%.0f", whole);
  if (denominator != 0) {
    if (!text.empty()) text.push_back(' ');
    text += Printf("%.0f/%.0f", numerator, denominator);
  }
  if (text.empty()) return u"0";
  if (x < 0) text.insert(0, 1, '-');
  return Widen(text);
}

std::u16string FormatNumberGeneral(double x, int digits, bool scientific, char16_t decimalPoint) {
  if (std::isnan(x)) return u"#NUM!";
  if (std::isinf(x)) return u"#DIV/0!";
  const std::string text = scientific ? Printf("%.*e", digits - 1, x) : Printf("%.*g", digits, x);
  std::u16string out = Widen(text);
  for (char16_t& c : out) {
    if (c == u'.') c = decimalPoint;
  }
  return out;
}

}  // namespace sheet::formula
