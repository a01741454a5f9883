// The ten formula error texts and their codes ("#DIV/0!" <-> ErrorDivZero). Pure functions.
#pragma once

#include <string_view>

#include "base/error_value.h"

namespace sheet::storage {

using base::EErrorValue;

// The error value whose text equals `text` exactly (case-sensitive), else NoError.
EErrorValue ErrorCodeFromText(std::u16string_view text);
// The text of an error value 0x80218003..0x8021800C; empty for any other code. The view refers
// to static storage.
std::u16string_view ErrorTextFromCode(EErrorValue code);
// Same length and same UTF-16 units as the NUL-terminated `text` (null reads as empty).
bool WStringEqualsText(std::u16string_view value, const char16_t* text);

}  // namespace sheet::storage
