// Numeric punctuation facets of the calculator's formatting locale: the given decimal point and
// thousands separator, and an empty grouping, so numbers are never grouped.
#pragma once

#include <locale>
#include <string>

namespace sheet::base {

template <class CharT>
class NoThousandsSep : public std::numpunct<CharT> {
 public:
  NoThousandsSep(CharT decimalPoint, CharT thousandsSep, std::size_t refs = 0)
      : std::numpunct<CharT>(refs), decimalPoint_(decimalPoint), thousandsSep_(thousandsSep) {}

 protected:
  CharT do_decimal_point() const override { return decimalPoint_; }
  CharT do_thousands_sep() const override { return thousandsSep_; }
  std::string do_grouping() const override { return {}; }

 private:
  CharT decimalPoint_;
  CharT thousandsSep_;
};

// The wide facet made with the user's decimal and thousands characters when the runtime's own
// conventions cannot be used.
using CRTBug_UserRadix_NoThousandsSep = NoThousandsSep<wchar_t>;

}  // namespace sheet::base
