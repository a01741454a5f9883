/*
 * Reads one event line by cutting it into words, choosing the event by the first and parsing the
 * second with parse_decimal. Words after the second are ignored. Each failure returns a fault that
 * tells an unknown line from a malformed underflow.
 */
#include "sensors/ky/protocol/event_line.h"

#include <vector>

#include "sensors/ky/protocol/decimal.h"

namespace tavo::sensors::ky::wire {

namespace {

// Pieces between every occurrence of a byte of `separators`; empty ones included.
std::vector<std::string_view> pieces(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end to close the last piece, so "a b\n" gives "a", "b" and an empty
  // piece. The end test must come first, as text[i] is not valid there.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::expected<KyEvent, EventLineFault> parse_event_line(std::string_view text) {
  const auto words = pieces(text, " \n");
  if (words.size() < 2) return std::unexpected(EventLineFault::Unrecognised);
  const std::string_view name = words[0];
  if (name == "&tADCReadFailure") {
    const auto at = parse_decimal<std::uint64_t>(words[1]);
    // An unreadable number does not discard the event: the failure is still reported, only without
    // its position.
    return AdcReadFailure{at ? std::optional<std::uint64_t>(*at) : std::nullopt};
  }
  if (name == "&tInStart") {
    const auto uptime = parse_decimal<std::uint64_t>(words[1]);
    if (!uptime) return std::unexpected(EventLineFault::Unrecognised);
    return SamplerStart{*uptime};
  }
  if (name == "&uunderflow") {
    const auto args = pieces(words[1], ",");
    if (args.size() < 2) return std::unexpected(EventLineFault::UnderflowFormat);
    // Skips everything before the first digit, so "ch3" becomes "3". Without any digit the text
    // ends up empty and fails as UnderflowChannel.
    std::string_view channel_text = args[0];
    while (!channel_text.empty() && (channel_text.front() < '0' || channel_text.front() > '9'))
      channel_text.remove_prefix(1);
    const auto channel = parse_decimal<std::uint8_t>(channel_text);
    if (!channel) return std::unexpected(EventLineFault::UnderflowChannel);
    // Words are cut only at spaces and newlines, so a tab or carriage return can still cling to
    // the index.
    const auto index = parse_decimal<std::uint64_t>(trim_space(args[1]));
    if (!index) return std::unexpected(EventLineFault::UnderflowIndex);
    return OutputUnderflow{*channel, *index};
  }
  return std::unexpected(EventLineFault::Unrecognised);
}

}  // namespace tavo::sensors::ky::wire
