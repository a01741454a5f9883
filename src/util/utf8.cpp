/*
 * Walks a text one decoded sequence at a time: the check stops at the first ill-formed part, while
 * the repair replaces it and goes on.
 */
#include "util/utf8.h"

namespace tavo::util::utf8 {

std::expected<void, Invalid> check(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto decoded = decode(text.substr(pos));
    // The decoder sees only the rest of the text, so the offset in the whole text is added here.
    if (!decoded) return std::unexpected(Invalid{pos, decoded.error()});
    pos += decoded->length;
  }
  return {};
}

bool is_valid(std::string_view text) { return check(text).has_value(); }

std::string make_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = decode(text.substr(pos));
    if (decoded) {
      out.append(text.substr(pos, decoded->length));
      pos += decoded->length;
    } else {
      out.append(kReplacement);
      // Skips only the ill-formed part, so the byte that broke the sequence is decoded anew: F0 9F
      // 98 followed by x gives one U+FFFD and then x.
      pos += decoded.error().length;
    }
  }
  return out;
}

}  // namespace tavo::util::utf8
