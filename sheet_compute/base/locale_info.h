// LocaleInfo: the user's regional conventions for the formatters and the date-text reader, read
// once from the regional settings (US English by default), and the formatting locale built from
// them: the classic locale with numeric facets that use the user's decimal point and never group.
// The locale is an object handed to streams (OStringStream imbues it); the process-wide locale
// and the C runtime's locale are never changed, so conversions on other threads are unaffected.
//
// NumberPunctuation: the decimal point, thousands separator and grouping of the user's settings
// for the number formatter.
//
// Both are made on first use, thread-safely, and then only read.
#pragma once

#include <cstdint>
#include <locale>
#include <optional>
#include <ostream>
#include <vector>

#include "base/ovm_string.h"
#include "platform/regional_settings.h"

namespace sheet::base {

class LocaleInfo {
 public:
  // nullopt settings: the failure is reported on `messages` (the message-box texts) and the
  // conventions stay empty; the formatting locale then uses '.' and ','.
  explicit LocaleInfo(const std::optional<platform::RegionalSettings>& settings,
                      std::ostream* messages = nullptr);
  virtual ~LocaleInfo() = default;

  static const LocaleInfo& Instance();
  static void EnsureInstance() { Instance(); }
  // Makes the next Instance() read the settings again. Tests only; no reference to the old
  // instance may be in use.
  static void ResetForTesting();

  const std::locale& Locale() const { return locale_; }

  char decimalSeparatorNarrow[8] = {};
  char16_t decimalSeparator[8] = {};
  char16_t thousandsSeparator[8] = {};
  char16_t timeSeparator[8] = {};
  char16_t dateSeparator[8] = {};
  char16_t listSeparator[8] = {};
  char16_t amDesignator[16] = {};
  char16_t pmDesignator[16] = {};
  OVMString timeFormat;
  OVMString shortDateFormat;
  OVMString longDateFormat;
  std::uint16_t oemCodePage = 0;
  bool is24Hour = false;
  bool amPmBeforeTime = false;
  bool localeInstalled = false;

 private:
  std::locale locale_;
};

class NumberPunctuation {
 public:
  explicit NumberPunctuation(const platform::RegionalSettings& settings);

  static const NumberPunctuation& Instance();
  static void ResetForTesting();

  char16_t DecimalPoint() const { return decimalPoint_; }
  char16_t ThousandsSeparator() const { return thousandsSeparator_; }
  bool HasGrouping() const { return hasGrouping_; }
  const std::vector<int>& GroupSizes() const { return groupSizes_; }

 private:
  char16_t decimalPoint_ = u'.';
  bool hasGrouping_ = false;
  char16_t thousandsSeparator_ = u',';
  std::vector<int> groupSizes_;
};

// A copy of a number text in the user's conventions: every '.' becomes the decimal separator;
// every ',' becomes the decimal separator too when `commaIsDecimal` is set, else the list
// separator. Conventions that could not be read leave the character unchanged.
OVMString LocalizeNumberText(const OVMString& text, bool commaIsDecimal,
                             const LocaleInfo& info = LocaleInfo::Instance());

}  // namespace sheet::base
