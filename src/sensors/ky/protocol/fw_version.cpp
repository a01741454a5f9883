/*
 * Turns firmware versions into `FWVersion` values and back into text. A reported text is split
 * into parts that are read by position, with a fallback for a missing or unreadable one, while an
 * image header brings numbers whose release field packs three values. Both ways end in the same
 * record, which the text function prints in a short form for releases and a long form for other
 * stages. No state is kept between calls.
 */
#include "sensors/ky/protocol/fw_version.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "sensors/ky/protocol/decimal.h"
#include "util/debug_text.h"
#include "util/log.h"
#include "util/utf8.h"

namespace tavo::sensors::ky::wire {

namespace {

// Doubles as the fallback for a text without a stage part and as the value that selects the short
// form in fw_version_text.
constexpr std::uint8_t kReleaseStage = 4;

// The parts are views into `text`, so they must not outlive it. Two separators in a row give an
// empty part, which keeps the later parts from moving to a wrong index: "1..2" becomes "1", "",
// "2".
std::vector<std::string_view> version_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final part, which no separator
  // follows, is stored too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == '.') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::uint8_t number_part(const std::vector<std::string_view>& parts, std::size_t index) {
  if (index >= parts.size()) return 0;
  // A number too large for a byte reads 0 instead of wrapping: "1.4.400" gives release 0.
  return parse_decimal<std::uint8_t>(parts[index]).value_or(0);
}

std::uint8_t stage_of(const std::vector<std::string_view>& parts) {
  // The empty check also protects front() below, which is undefined on an empty view.
  if (parts.size() < 4 || parts[3].empty()) return kReleaseStage;
  switch (parts[3].front()) {
    case 'A':
    case 'a':
      return 1;
    case 'B':
    case 'b':
      return 2;
    case 'F':
    case 'f':
      return 3;
    case 'R':
    case 'r':
      return kReleaseStage;
    default:
      return 0;
  }
}

// The release stage has no name here because fw_version_text returns before asking for it;
// "unknown" is reached by stages 5 to 9 of an image header.
std::string_view stage_name(std::uint8_t stage) {
  switch (stage) {
    case 0:
      return "dev";
    case 1:
      return "alpha";
    case 2:
      return "beta";
    case 3:
      return "fc";
    default:
      return "unknown";
  }
}

}  // namespace

protocol::FWVersion parse_fw_version(std::string_view text,
                                     std::optional<std::string_view> pack_time) {
  // Must come before the split: "none" has fewer than four parts, so stage_of would call it a
  // release, whereas the default record has stage 0.
  if (text.empty() || text == "None" || text == "none" || text == "^No application image") {
    TAVO_WARN("Received {} firmware version string, defaulting to 0.0.0", text);
    return {};
  }
  const auto parts = version_parts(text);
  protocol::FWVersion version;
  version.maj = number_part(parts, 0);
  version.min = number_part(parts, 1);
  version.release = number_part(parts, 2);
  version.stage = stage_of(parts);
  version.build = number_part(parts, 4);
  if (pack_time) {
    std::string_view kept = *pack_time;
    while (!kept.empty() && kept.back() == '\0') kept.remove_suffix(1);
    if (!kept.empty()) version.pack_time = std::string(kept);
  }
  return version;
}

protocol::FWVersion fw_version_from_header(std::uint8_t maj, std::uint8_t min,
                                           std::uint16_t release,
                                           std::span<const std::uint8_t> pack_time) {
  protocol::FWVersion version;
  version.maj = maj;
  version.min = min;
  // For 2400 this gives release 2, stage 4 and build 0. The casts lose nothing, as the largest
  // field, 65535, splits into 65, 5 and 35.
  version.release = static_cast<std::uint8_t>(release / 1000);
  version.stage = static_cast<std::uint8_t>(release % 1000 / 100);
  version.build = static_cast<std::uint8_t>(release % 100);
  std::string text = util::utf8::make_valid(
      std::string_view(reinterpret_cast<const char*>(pack_time.data()), pack_time.size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  version.pack_time = std::move(text);
  return version;
}

std::string fw_version_text(const protocol::FWVersion& v) {
  // The build and pack time of a release are left out, so "1.4.0 R 12" is shown as "1.4.0".
  if (v.stage == kReleaseStage) return fmt::format("{}.{}.{}", v.maj, v.min, v.release);
  std::string text =
      fmt::format("{}.{}.{} {} {}", v.maj, v.min, v.release, stage_name(v.stage), v.build);
  if (v.pack_time) {
    text += ' ';
    text += *v.pack_time;
  }
  return text;
}

}  // namespace tavo::sensors::ky::wire
