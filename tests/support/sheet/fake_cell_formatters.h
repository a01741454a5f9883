// Formatters for tests of the record formatter and the memory handler's formatted texts. The
// number formatter accepts "General" and codes that start with '0' and writes "N(code)value";
// the date formatter accepts "General" for kinds 4 to 7 and codes that start with 'd' for any
// kind and writes "D(code,kind)serial". Values are written as integers.
#pragma once

#include <string>
#include <string_view>

#include "storage/cells/cell_formatters.h"

namespace sheet::storage {

class CFakeNumberFormatter final : public base::CReferenceCountImpl<INumberFormatter> {
 public:
  int32_t SetFormat(std::u16string_view code) override {
    ++setFormatCalls;
    if (code != u"General" && !code.starts_with(u'0')) return 1;
    code_ = code;
    return 0;
  }
  std::u16string Format(double value) override {
    return u"N(" + code_ + u")" + Digits(static_cast<long long>(value));
  }
  int32_t GetMinDecimals() override { return -1; }
  int32_t GetAmpersandPlaces() override { return -1; }
  bool HasThousandsSeparator() override { return false; }
  bool IsPercent() override { return false; }
  bool IsExponential() override { return false; }
  bool IsFraction() override { return false; }
  int32_t GetMaxDecimals() override { return -1; }
  std::u16string GetFormat() override { return code_; }

  static std::u16string Digits(long long value) {
    std::u16string out;
    for (const char c : std::to_string(value)) out.push_back(static_cast<char16_t>(c));
    return out;
  }

  int setFormatCalls = 0;

 private:
  std::u16string code_;
};

class CFakeDateFormatter final : public base::CReferenceCountImpl<IDateFormatter> {
 public:
  int32_t SetFormat(std::u16string_view code, int32_t kind) override {
    const bool general = code == u"General" && kind >= 4 && kind <= 7;
    if (!general && !code.starts_with(u'd')) return 1;
    code_ = code;
    kind_ = kind;
    return 0;
  }
  std::u16string Format(double serial) override {
    return u"D(" + code_ + u"," + CFakeNumberFormatter::Digits(kind_) + u")" +
           CFakeNumberFormatter::Digits(static_cast<long long>(serial));
  }
  DateFormatResult FormatWith(std::u16string_view code, double number, double serial) override {
    SetFormat(code, 4);
    return {std::u16string(code), Format(serial), number, 1};
  }

 private:
  std::u16string code_;
  int32_t kind_ = 0;
};

inline CellFormatters MakeFakeCellFormatters() {
  return {base::MakeRef<CFakeNumberFormatter>(), base::MakeRef<CFakeDateFormatter>()};
}

}  // namespace sheet::storage
