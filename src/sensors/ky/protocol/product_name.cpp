/*
 * Cuts a Ky serial number at its dashes and joins two neighbouring parts again with one dash. The
 * parts are views into the caller's text; the joined result is a string of its own.
 */
#include "sensors/ky/protocol/product_name.h"

#include <vector>

namespace tavo::sensors::ky::wire {

namespace {

// The first `count` parts of `text` cut at every '-' (empty parts count).
std::vector<std::string_view> leading_parts(std::string_view text, std::size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() < count) {
    const auto dash = text.find('-');
    parts.push_back(text.substr(0, dash));
    // The part just stored was the last one. Without this stop, dash + 1 would wrap to 0, nothing
    // would be removed and the same part would be stored again.
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  return parts;
}

std::string joined(std::string_view first, std::string_view second) {
  std::string out;
  out.reserve(first.size() + 1 + second.size());
  out.append(first).push_back('-');
  out.append(second);
  return out;
}

}  // namespace

std::string product_name_from_serial(std::string_view serial_number) {
  const auto parts = leading_parts(serial_number, 3);
  if (parts.size() < 2) return "Unknown";
  if (serial_number.starts_with("ZRN-")) {
    // "ZRN-" is cut into "ZRN" and an empty part, so it passes the first check and ends here.
    if (parts.size() < 3) return "Unknown";
    return joined(parts[1], parts[2]);
  }
  return joined(parts[0], parts[1]);
}

}  // namespace tavo::sensors::ky::wire
