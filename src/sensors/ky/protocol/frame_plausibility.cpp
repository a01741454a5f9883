#include "sensors/ky/protocol/frame_plausibility.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "sensors/ky/protocol/bin_sample_frame.h"

namespace tavo::sensors::ky::wire {
namespace {

constexpr std::string_view kSamplerStopped = "#Sampler stopped";
constexpr std::array<std::string_view, 3> kEventNames = {"&tInStart", "&tADCReadFailure",
                                                         "&uunderflow"};

bool printable(std::uint8_t byte) {
  return static_cast<std::uint8_t>(byte - 0x20) < 0x5F || byte == '\t' || byte == '\r';
}

bool bytes_printable(const std::uint8_t* first, const std::uint8_t* last) {
  for (; first != last; ++first)
    if (!printable(*first)) return false;
  return true;
}

// ASCII text: printable characters, tab and carriage return. It runs over
// every line while binary frames flow, so it looks at eight bytes at a time
// and at single bytes only where a word holds a control character or a byte
// above '~' (tab and carriage return are rare).
bool all_printable(std::span<const std::uint8_t> body) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const std::uint8_t* at = body.data();
  const std::uint8_t* const end = at + body.size();
  for (; end - at >= 8; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    // A byte below 0x20, or one of 0x7F and above, sets its high bit here
    // (a carry or borrow only ever follows such a byte).
    const std::uint64_t below = (word - kOnes * 0x20) & ~word;
    const std::uint64_t above = (word + kOnes) | word;
    if (((below | above) & kHighs) != 0 && !bytes_printable(at, at + 8)) return false;
  }
  return bytes_printable(at, end);
}

// Whether `body` can begin with `prefix`: it does, or it is a start of it.
Plausible matches_prefix(std::span<const std::uint8_t> body, std::string_view prefix, bool whole) {
  const std::size_t n = std::min(body.size(), prefix.size());
  if (!std::equal(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n), prefix.begin()))
    return Plausible::No;
  if (n == prefix.size()) return Plausible::Yes;
  return whole ? Plausible::No : Plausible::NotYet;
}

Plausible known_text(std::span<const std::uint8_t> body, bool whole) {
  switch (body.front()) {
    case '#':
      return matches_prefix(body, kSamplerStopped, whole);
    case '&': {
      Plausible best = Plausible::No;
      for (const auto name : kEventNames) {
        const Plausible verdict = matches_prefix(body, name, whole);
        if (verdict == Plausible::Yes) return verdict;
        if (verdict == Plausible::NotYet) best = verdict;
      }
      return best;
    }
    case '+':
    case '@':
    case '<':
    case '=':
    case '^':
    case '*':
    case 'S':
      return Plausible::Yes;
    default:
      return Plausible::No;
  }
}

}  // namespace

Plausible plausible_line_in_binary_flow(std::span<const std::uint8_t> line, bool whole) {
  if (line.empty()) return Plausible::NotYet;
  const auto body = whole ? line.first(line.size() - 1) : line;
  if (body.empty()) return Plausible::Yes;  // an empty line
  const Plausible known = known_text(body, whole);
  if (known == Plausible::No) return known;
  if (!all_printable(body)) return Plausible::No;
  return whole ? known : Plausible::NotYet;
}

Plausible plausible_text_line(std::span<const std::uint8_t> line, bool whole) {
  const auto body = whole && !line.empty() ? line.first(line.size() - 1) : line;
  if (body.empty()) return whole ? Plausible::No : Plausible::NotYet;
  const Plausible known = known_text(body, whole);
  if (known == Plausible::No) return known;
  if (!all_printable(body)) return Plausible::No;
  return whole ? known : Plausible::NotYet;
}

Plausible plausible_sensor_line(std::span<const std::uint8_t> line, bool whole) {
  constexpr std::string_view kSerialOverrun = "Serial overrun error";
  const auto body = whole && !line.empty() ? line.first(line.size() - 1) : line;
  if (!body.empty() && body.front() == '+') {
    if (body.size() >= 3 && body[2] != ',') return Plausible::No;
    if (whole && body.size() < 3) return Plausible::No;
  }
  if (!body.empty() && body.front() == 'S') {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (whole ? text != kSerialOverrun : !kSerialOverrun.starts_with(text)) return Plausible::No;
  }
  return plausible_text_line(line, whole);
}

bool printable_text(std::span<const std::uint8_t> bytes) { return all_printable(bytes); }

bool plausible_bin_header(std::span<const std::uint8_t> header, std::size_t max_length) {
  return header.size() >= kBinFrameHeaderSize && header[0] == kBinFrameMarker &&
         header[1] == kBinFrameVersion && bin_frame_length(header) <= max_length;
}

bool plausible_frame_start(std::uint8_t byte) {
  constexpr std::string_view kStarts = "~+@#&<=^*S\n";
  return kStarts.find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace tavo::sensors::ky::wire
