// Case mapping and the letter class of single UTF-16 units, in the calculator's own tables
// (never the process locale): ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic map one unit
// to one unit; letters of other scripts count as letters and have no case. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace sheet::formula::functions {

char16_t ToUpperUnit(char16_t c);
char16_t ToLowerUnit(char16_t c);
bool IsLetterUnit(char16_t c);

// Only 'A'..'Z' change (the classic conventions).
constexpr char16_t ToLowerAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

std::u16string ToUpperText(std::u16string_view text);
std::u16string ToLowerText(std::u16string_view text);

}  // namespace sheet::formula::functions
