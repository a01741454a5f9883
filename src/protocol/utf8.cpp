/*
 * Checks and repairs UTF-8 one sequence at a time. The lead byte gives the expected length and the
 * range of the second byte, and a prefix count then shows how far the bytes keep to it. A full
 * count means a valid sequence; a shorter one is the stretch that one replacement character
 * covers. The loops step over ASCII bytes themselves before they ask for a sequence.
 */
#include "protocol/utf8.h"

namespace tavo::protocol::utf8 {

namespace {

// The allowed range of the second byte after a lead byte, and the sequence length.
struct LeadInfo {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

// The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4). Bytes that cannot lead, such as 80 or C0, get length 0.
LeadInfo lead_info(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3, 0x80, 0xBF};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4, 0x80, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// Number of bytes at the start of `s` that belong to a (possibly cut-off) well-formed sequence.
std::size_t valid_prefix(std::string_view s, const LeadInfo& info) {
  // The lead byte is already accepted, so the result is at least 1. For E2 82 41 the 82 passes and
  // 41 stops the loop, giving 2 of 3.
  std::size_t i = 1;
  for (; i < info.length && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char low = i == 1 ? info.low : 0x80;
    const unsigned char high = i == 1 ? info.high : 0xBF;
    if (b < low || b > high) break;
  }
  return i;
}

}  // namespace

std::size_t sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const LeadInfo info = lead_info(static_cast<unsigned char>(s[0]));
  if (info.length == 0) return 0;
  return valid_prefix(s, info) == info.length ? info.length : 0;
}

std::size_t invalid_length(std::string_view s) {
  if (s.empty()) return 0;
  const LeadInfo info = lead_info(static_cast<unsigned char>(s[0]));
  // Counting a byte that cannot lead as one keeps make_valid moving forward.
  if (info.length == 0) return 1;
  return valid_prefix(s, info);
}

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string make_valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const std::size_t n = sequence_length(s.substr(i));
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += invalid_length(s.substr(i));
    }
  }
  return out;
}

}  // namespace tavo::protocol::utf8
