// Splitting a text at a separator, for the identifiers of USB devices and paths that name them.
#pragma once

#include <string_view>
#include <vector>

namespace tavo::util {

// The pieces between separators, empty ones included: "a::b" gives "a", "", "b"; "" gives one
// empty piece. The pieces point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace tavo::util
