// Automation strings (BSTR): UTF-16 text with a 32-bit byte-length prefix and a terminating
// zero unit. A null BSTR is the empty text. The caller owns what SysAlloc* returns and frees it
// with SysFreeString.
#pragma once

#include <cstdint>
#include <string_view>

namespace sheet::platform {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// Copies `length` units of `text` (zeros included); `text` may be null to get a zeroed buffer.
BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t length);
// Copies a zero-terminated text; null gives null.
BSTR SysAllocString(const OLECHAR* text);
// Copies `bytes` bytes; the length prefix holds `bytes`, so an odd count leaves half a unit.
BSTR SysAllocStringByteLen(const char* data, std::uint32_t bytes);
void SysFreeString(BSTR text);
// Units in the text (the prefix divided by two); 0 for null.
std::uint32_t SysStringLen(const BSTR text);
std::uint32_t SysStringByteLen(const BSTR text);

inline std::u16string_view BstrView(const BSTR text) {
  return text == nullptr ? std::u16string_view{} : std::u16string_view(text, SysStringLen(text));
}

}  // namespace sheet::platform
