/*
 * Builds reading conventions from English defaults and the regional settings, and holds the set in
 * use. That set sits behind one atomic shared pointer: installing swaps the pointer, and readers
 * keep the object they loaded. Objects are const once published, so they need no lock.
 */
#include "formula/functions/text_reading_conventions.h"

#include <atomic>

#include "base/locale_info.h"

namespace sheet::formula::functions {

namespace {

std::vector<std::u16string> Names(std::initializer_list<const char16_t*> names) {
  return std::vector<std::u16string>(names.begin(), names.end());
}

// Being a local static, the slot is filled on first use, and the language makes that
// initialisation safe between threads.
std::atomic<std::shared_ptr<const TextReadingConventions>>& ActiveSlot() {
  static std::atomic<std::shared_ptr<const TextReadingConventions>> slot{
      std::make_shared<const TextReadingConventions>(
          ConventionsFromLocale(base::LocaleInfo::Instance()))};
  return slot;
}

}  // namespace

TextReadingConventions UsEnglishConventions() {
  TextReadingConventions c;
  // Names lie in pairs, so an index halved gives the day: "Monday" at 3 gives 1.
  c.dayNames = Names({u"Sun", u"Sunday", u"Mon", u"Monday", u"Tue", u"Tuesday", u"Wed",
                      u"Wednesday", u"Thu", u"Thursday", u"Fri", u"Friday", u"Sat", u"Saturday"});
  // "May" stands twice to keep the pairs aligned.
  c.monthNames =
      Names({u"Jan", u"January",   u"Feb", u"February", u"Mar", u"March",    u"Apr", u"April",
             u"May", u"May",       u"Jun", u"June",     u"Jul", u"July",     u"Aug", u"August",
             u"Sep", u"September", u"Oct", u"October",  u"Nov", u"November", u"Dec", u"December"});
  return c;
}

std::shared_ptr<const TextReadingConventions> ActiveConventions() { return ActiveSlot().load(); }

void InstallConventions(TextReadingConventions conventions) {
  ActiveSlot().store(std::make_shared<const TextReadingConventions>(std::move(conventions)));
}

void ResetConventions() {
  InstallConventions(ConventionsFromLocale(base::LocaleInfo::Instance()));
}

TextReadingConventions ConventionsFromLocale(const base::LocaleInfo& info) {
  TextReadingConventions c = UsEnglishConventions();
  if (info.decimalSeparator[0] == 0) return c;  // the settings could not be read
  c.decimalPoint = info.decimalSeparator[0];
  // An empty separator keeps the default '/'.
  if (info.dateSeparator[0] != 0) c.dateSeparator = info.dateSeparator[0];
  c.amDesignator = info.amDesignator;
  c.pmDesignator = info.pmDesignator;
  c.amPmBeforeTime = info.amPmBeforeTime;
  // Collects each field letter once, at its first place: "dd/MM/yyyy" gives "dMy". Lower-case 'm'
  // is not counted as a month.
  std::u16string order;
  for (char16_t unit : info.shortDateFormat.View()) {
    const char16_t letter = unit == u'D' ? u'd' : unit == u'Y' ? u'y' : unit;
    if ((letter == u'd' || letter == u'M' || letter == u'y') &&
        order.find(letter) == std::u16string::npos) {
      order.push_back(letter);
    }
  }
  // A picture without all three fields matches none of these and keeps month-day-year.
  if (order == u"dMy") c.dateOrder = DateOrder::DayMonthYear;
  if (order == u"Mdy") c.dateOrder = DateOrder::MonthDayYear;
  if (order == u"yMd") c.dateOrder = DateOrder::YearMonthDay;
  if (order == u"ydM") c.dateOrder = DateOrder::YearDayMonth;
  return c;
}

}  // namespace sheet::formula::functions
