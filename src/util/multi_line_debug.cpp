/*
 * Rewrites a one-line debug text in a single pass that looks one character ahead and one back. Two
 * pieces of state steer it: the nesting depth, which sets the indent, and whether the scan is
 * inside quotes, where characters are copied unchanged.
 */
#include "util/multi_line_debug.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavo::util {

std::string multi_line_debug(std::string_view text) {
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(4 * std::max(depth, 0)), ' ');
  };
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      out.push_back(c);
      // An escaped character is copied with its backslash, so \" does not end the quoted part.
      if (c == '\\' && i + 1 < text.size())
        out.push_back(text[++i]);
      else if (c == '"')
        quoted = false;
      continue;
    }
    const char following = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '"') {
      quoted = true;
      out.push_back(c);
    } else if ((c == '{' || c == '(' || c == '[') &&
               !(following == '}' || following == ')' || following == ']')) {
      // Only a bracket with content gets here; an empty pair such as [] stays on one line.
      out.push_back(c);
      ++depth;
      newline();
      if (following == ' ') ++i;
    } else if (c == ' ' && following == '}') {
      // " }" closes a record: handled with the brace.
    } else if ((c == '}' || c == ')' || c == ']') && i > 0 &&
               !(text[i - 1] == '{' || text[i - 1] == '(' || text[i - 1] == '[')) {
      // The last field has no comma in the input, so it gets one here. The depth drops before the
      // line break so that the bracket aligns with the line that opened it.
      out.push_back(',');
      --depth;
      newline();
      out.push_back(c);
    } else if (c == ',' && following == ' ') {
      out.push_back(',');
      newline();
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tavo::util
