#include "app/cell_text.h"

#include <fmt/format.h>
#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sheet::app {

namespace {

// A C locale object of our own: conversions with it never see a process locale change.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

}  // namespace

std::string JsonValueText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return {};
    case Json::intValue:
      return fmt::format("{}", value.asLargestInt());
    case Json::uintValue:
      return fmt::format("{}", value.asLargestUInt());
    case Json::realValue: {
      char buffer[32];
      const int n = std::snprintf(buffer, sizeof(buffer), "%.16g", value.asDouble());
      std::string text(buffer, static_cast<std::size_t>(n));
      for (char& c : text) {
        if (c == ',') c = '.';
      }
      return text;
    }
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    default:
      return value.asString();  // texts; arrays and objects raise the conversion error
  }
}

std::optional<double> ParseNumberText(std::u16string_view text) {
  // Units outside ASCII (and zero units) can never be part of a number: they become a byte that
  // stops the conversion.
  std::string narrow(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    narrow[i] = (u == 0 || u >= 0x80) ? '\x01' : static_cast<char>(u);
  }
  // The locale first: its one-time set-up (or waiting on another thread's) may leave errno set,
  // which must not count as the conversion's range error.
  const locale_t c = CLocale();
  errno = 0;
  char* end = nullptr;
  const double value = strtod_l(narrow.c_str(), &end, c);
  const bool range_error = errno != 0;
  std::size_t pos = static_cast<std::size_t>(end - narrow.c_str());
  if (pos == 0) return std::nullopt;
  while (pos < narrow.size() && (narrow[pos] == '\r' || narrow[pos] == '\n')) ++pos;
  if (range_error || pos != narrow.size()) return std::nullopt;
  return value;
}

}  // namespace sheet::app
