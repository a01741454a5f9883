/*
 * Writes what crosses a simulated cable to a file as JSON lines. `open` creates the shared
 * transcript, `tap_for` hands a cable a callback bound to one device name, and each call of it
 * reaches `record`, which formats through `line` and appends the result. Cables share one file and
 * one mutex.
 */
#include "sim/core_sim/transcript.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace sim::core_sim {

namespace {

// `text` as the inside of a JSON string.
std::string json_escaped(std::string_view text) {
  std::string out;
  // The unsigned copy keeps UTF-8 bytes from 0x80 up out of the control character branch, where a
  // negative char would land.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\')
      out += {'\\', c};
    else if (byte < 0x20)
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
    else
      out += c;
  }
  return out;
}

}  // namespace

std::expected<std::shared_ptr<Transcript>, std::string> Transcript::open(
    const std::filesystem::path& path, tavo::util::Clock::TimePoint start) {
  // "a" keeps what earlier runs wrote; "e" closes the descriptor in programs started by exec.
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (!file)
    return std::unexpected(
        fmt::format("cannot open the transcript file {}: {}", path.string(), std::strerror(errno)));
  // The constructor is private, so `make_shared` cannot reach it.
  return std::shared_ptr<Transcript>(new Transcript(file, start));
}

Transcript::~Transcript() { std::fclose(file_); }

std::string Transcript::line(std::int64_t ms, std::string_view device, CableDirection direction,
                             std::span<const std::uint8_t> bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const auto byte : bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return fmt::format(R"({{"ms": {}, "device": "{}", "dir": "{}", "hex": "{}"}})", ms,
                     json_escaped(device), direction == CableDirection::ToDevice ? "out" : "in",
                     hex);
}

void Transcript::record(std::string_view device, CableDirection direction,
                        std::span<const std::uint8_t> bytes, tavo::util::Clock::TimePoint at) {
  // Truncates to whole milliseconds, 12.9 ms giving 12; times before `start_` are written as 0.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count();
  const std::string text = line(since < 0 ? 0 : since, device, direction, bytes) + "\n";
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

CableTap Transcript::tap_for(std::string device) {
  // `shared_from_this` needs a shared owner, which `open` provides.
  return [self = shared_from_this(), device = std::move(device)](
             CableDirection direction, std::span<const std::uint8_t> bytes,
             tavo::util::Clock::TimePoint at) { self->record(device, direction, bytes, at); };
}

}  // namespace sim::core_sim
