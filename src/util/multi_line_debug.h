// The multi-line form of a debug text (debug_text.h), as log lines show a
// record over several lines. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavo::util {

// The multi-line debug form of a single-line debug text: every record, tuple
// and list opened on its own line, one field per line indented by four spaces,
// each followed by a comma.
std::string multi_line_debug(std::string_view debug_text);

}  // namespace tavo::util
