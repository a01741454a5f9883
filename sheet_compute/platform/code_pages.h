// Text conversion between UTF-16 and the narrow code pages: UTF-8 and the ANSI code page, which
// is Windows-1252 (the US English default). Never depends on the process locale.
#pragma once

#include <string>
#include <string_view>

namespace sheet::platform {

// UTF-8 to UTF-16. Malformed or overlong sequences, encoded surrogates and code points above
// U+10FFFF each become U+FFFD; code points above U+FFFF become surrogate pairs.
std::u16string Utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8. A surrogate pair forms one code point; a high surrogate that is the last unit
// is dropped; any other lone surrogate is written as its own 3-byte sequence.
std::string Utf16ToUtf8(std::u16string_view utf16);

// Windows-1252 to UTF-16; the five bytes that code page leaves undefined map to the same units.
std::u16string AnsiToUtf16(std::string_view ansi);

// UTF-16 to Windows-1252; a unit without a byte becomes '?'.
std::string Utf16ToAnsi(std::u16string_view utf16);

}  // namespace sheet::platform
