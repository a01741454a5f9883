// Names of plain enumerations whose values index a table of names.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavo::protocol {

// The name of `value` in `names`, or `fallback` for a value outside the table.
template <typename E, std::size_t N>
constexpr std::string_view enum_name(const std::array<std::string_view, N>& names, E value,
                                     std::string_view fallback) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : fallback;
}

// Debug text of `value`: its name, or "<type_name>(<number>)" outside the table.
template <typename E, std::size_t N>
void append_enum_debug(std::string& out, const std::array<std::string_view, N>& names, E value,
                       std::string_view type_name) {
  const auto index = static_cast<std::size_t>(value);
  if (index < N) {
    out.append(names[index]);
  } else {
    out.append(type_name);
    out.push_back('(');
    out.append(std::to_string(index));
    out.push_back(')');
  }
}

}  // namespace tavo::protocol
