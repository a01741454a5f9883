// System message texts for status codes (the FormatMessage system table): US English texts of
// the common system errors, each ending in CR LF as the system gives them. Codes of facility 7
// (Win32) are looked up by their low 16 bits. Unknown codes give the empty text.
#pragma once

#include <cstdint>
#include <string>

namespace sheet::platform {

std::u16string SystemMessageText(std::uint32_t code);

}  // namespace sheet::platform
