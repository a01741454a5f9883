/*
 * Converts both ways through one table, in which a text's index is its code's distance from
 * base::ErrorForm.
 */
#include "storage/common/error_text.h"

#include <array>

namespace sheet::storage {
namespace {

// The order is part of the mapping: "#DIV/0!" at index 4 is 0x80218007, and moving an entry
// changes its code.
constexpr std::array<std::u16string_view, 10> kErrorTexts = {
    u"#FORM!", u"#FUNC!", u"#CIRC!", u"#REF!",  u"#DIV/0!",
    u"#NULL!", u"#NUM!",  u"#N/A",   u"#NAME?", u"#VALUE!",
};

}  // namespace

EErrorValue ErrorCodeFromText(std::u16string_view text) {
  for (size_t i = 0; i < kErrorTexts.size(); ++i) {
    if (kErrorTexts[i] == text) return static_cast<EErrorValue>(base::ErrorForm + i);
  }
  return base::NoError;
}

std::u16string_view ErrorTextFromCode(EErrorValue code) {
  if (!base::IsErrorValue(code)) return {};
  return kErrorTexts[code - base::ErrorForm];
}

bool WStringEqualsText(std::u16string_view value, const char16_t* text) {
  // A string view must not be built from a null pointer, hence the separate empty case.
  return value == (text == nullptr ? std::u16string_view{} : std::u16string_view(text));
}

}  // namespace sheet::storage
