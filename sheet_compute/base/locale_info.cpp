/*
 * Turns the user's regional settings into two read-only objects, LocaleInfo and NumberPunctuation,
 * each kept in its own Singleton slot and built at the first Instance() call. LocaleInfo copies
 * the texts into fixed fields and builds a formatting locale from the separators.
 * LocalizeNumberText then uses those fields to rewrite finished number texts.
 */
#include "base/locale_info.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>

#include "base/locale_facets.h"
#include "platform/code_pages.h"
#include "platform/string_table.h"

namespace sheet::base {

namespace {

template <std::size_t N>
void CopyField(char16_t (&field)[N], const std::u16string& text) {
  // Text that does not fit is cut so that the terminator always has room: an 8-unit field keeps at
  // most 7 units.
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, field);
  field[n] = 0;
}

// Singleton storage with a reset hook for tests.
template <class T>
struct Singleton {
  std::mutex mutex;
  std::atomic<T*> instance{nullptr};
  std::unique_ptr<T> owner;

  template <class Make>
  const T& Get(Make make) {
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished object and needs no lock.
    if (T* p = instance.load(std::memory_order_acquire)) return *p;
    const std::lock_guard lock(mutex);
    // Checked again under the lock because another thread may have built the object meanwhile. If
    // make throws, owner stays empty and the next call tries again.
    if (!owner) {
      owner = make();
      instance.store(owner.get(), std::memory_order_release);
    }
    return *owner;
  }
  void Reset() {
    const std::lock_guard lock(mutex);
    // The pointer is cleared before the object is destroyed, so a later Get() cannot pick up a
    // dead instance.
    instance.store(nullptr, std::memory_order_release);
    owner.reset();
  }
};

Singleton<LocaleInfo>& LocaleInfoSlot() {
  static Singleton<LocaleInfo> slot;
  return slot;
}

Singleton<NumberPunctuation>& PunctuationSlot() {
  static Singleton<NumberPunctuation> slot;
  return slot;
}

}  // namespace

LocaleInfo::LocaleInfo(const std::optional<platform::RegionalSettings>& settings,
                       std::ostream* messages) {
  char16_t decimal = u'.';
  char16_t thousands = u',';
  if (settings) {
    const std::string narrow = platform::Utf16ToAnsi(settings->decimalSeparator);
    // At most 7 of the 8 zero-initialised bytes are filled, which leaves the text terminated.
    const std::size_t n = std::min<std::size_t>(narrow.size(), 7);
    std::copy_n(narrow.data(), n, decimalSeparatorNarrow);
    CopyField(decimalSeparator, settings->decimalSeparator);
    CopyField(thousandsSeparator, settings->thousandsSeparator);
    CopyField(timeSeparator, settings->timeSeparator);
    CopyField(dateSeparator, settings->dateSeparator);
    CopyField(listSeparator, settings->listSeparator);
    CopyField(amDesignator, settings->amDesignator);
    CopyField(pmDesignator, settings->pmDesignator);
    is24Hour = settings->timeClock == 1;
    amPmBeforeTime = settings->timeMarkPosition != 0;
    oemCodePage = settings->oemCodePage;
    timeFormat = OVMString::FromWString(settings->timeFormat);
    longDateFormat = OVMString::FromWString(settings->longDateFormat);
    shortDateFormat = OVMString::FromWString(settings->shortDateFormat);
    // The fallback applies to the formatting locale only; an empty separator field stays empty.
    if (decimalSeparator[0] != 0) decimal = decimalSeparator[0];
    if (thousandsSeparator[0] != 0) thousands = thousandsSeparator[0];
    localeInstalled = true;
  } else if (messages != nullptr) {
    const auto& strings = platform::ProgramStrings();
    *messages << OVMString::LoadResource(&strings, 20007).ToUtf8() << ": "
              << OVMString::LoadResource(&strings, 20008).ToUtf8() << '\n';
  }
  std::locale base = std::locale::classic();
  // The locale owns the facet, which is created with a reference count of 0 and deleted with the
  // last locale using it. A separator outside ASCII does not fit one char: with U+00A0 for
  // thousands the narrow facet uses ',' while the wide one below keeps the real character.
  base = std::locale(
      base, new NoThousandsSep<char>(decimal < 0x80 ? static_cast<char>(decimal) : '.',
                                     thousands < 0x80 ? static_cast<char>(thousands) : ','));
  // Wide streams look up their own numpunct facet, so the narrow one alone would not affect them.
  locale_ = std::locale(base, new CRTBug_UserRadix_NoThousandsSep(static_cast<wchar_t>(decimal),
                                                                  static_cast<wchar_t>(thousands)));
}

const LocaleInfo& LocaleInfo::Instance() {
  return LocaleInfoSlot().Get([] {
    return std::make_unique<LocaleInfo>(platform::ReadUserRegionalSettings(), &std::cerr);
  });
}

void LocaleInfo::ResetForTesting() { LocaleInfoSlot().Reset(); }

NumberPunctuation::NumberPunctuation(const platform::RegionalSettings& settings) {
  if (!settings.decimalSeparator.empty()) decimalPoint_ = settings.decimalSeparator[0];
  if (!settings.thousandsSeparator.empty()) thousandsSeparator_ = settings.thousandsSeparator[0];
  for (const char size : settings.grouping) groupSizes_.push_back(static_cast<unsigned char>(size));
  // The first byte is judged as signed, so 0xFF counts as -1 and turns grouping off, although the
  // list above stores it as 255.
  hasGrouping_ = !settings.grouping.empty() && static_cast<signed char>(settings.grouping[0]) > 0;
  // With equal characters a reader could not tell a group break from the decimal point.
  if (decimalPoint_ == thousandsSeparator_) hasGrouping_ = false;
}

const NumberPunctuation& NumberPunctuation::Instance() {
  return PunctuationSlot().Get([] {
    // When the settings cannot be read, defaults are used silently; only LocaleInfo reports the
    // failure.
    return std::make_unique<NumberPunctuation>(
        platform::ReadUserRegionalSettings().value_or(platform::RegionalSettings{}));
  });
}

void NumberPunctuation::ResetForTesting() { PunctuationSlot().Reset(); }

OVMString LocalizeNumberText(const OVMString& text, bool commaIsDecimal, const LocaleInfo& info) {
  // Conventions that could not be read leave '.' and ',' as they are; a zero unit would cut the
  // text short.
  const char16_t decimal = info.decimalSeparator[0] != 0 ? info.decimalSeparator[0] : u'.';
  const char16_t list = info.listSeparator[0] != 0 ? info.listSeparator[0] : u',';
  OVMString result = text;
  if (text.IsEmpty()) return result;
  char16_t* units = result.GetBuffer(text.Length());
  const std::u16string_view source = text.View();
  for (std::size_t i = 0; i < source.size(); ++i) {
    char16_t u = source[i];
    if (u == u'.') {
      u = decimal;
    } else if (u == u',') {
      // With ',' as decimal and ';' as list separator, "1,234.5" becomes "1;234,5", or "1,234,5"
      // when commaIsDecimal is set.
      u = commaIsDecimal ? decimal : list;
    }
    // Each unit is replaced by exactly one, the first of its separator, so the length never
    // changes and the terminator lands right after the text.
    units[i] = u;
  }
  units[source.size()] = 0;
  result.SyncLength();
  return result;
}

}  // namespace sheet::base
