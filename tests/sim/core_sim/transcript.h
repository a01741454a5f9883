// The byte transcript of a simulated bridge: one JSON object a line for every
// transfer or report that moved bytes on a simulated device's cable,
//   {"ms": 12, "device": "KY-WOK-00001", "dir": "out", "hex": "3f6465762f747970650a"}
// with the whole milliseconds since the start, the device's serial number,
// "out" for host to device and "in" for device to host, and the bytes as
// lower-case hex. Lines are appended to the file and flushed one by one; any
// thread may write (a mutex keeps lines whole and in order).
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "sim/device_model.h"
#include "util/clock.h"

namespace sim::core_sim {

class Transcript : public std::enable_shared_from_this<Transcript> {
 public:
  // Opens `path` for appending; times count from `start`.
  static std::expected<std::shared_ptr<Transcript>, std::string> open(
      const std::filesystem::path& path, tavo::util::Clock::TimePoint start);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  void record(std::string_view device, CableDirection direction,
              std::span<const std::uint8_t> bytes, tavo::util::Clock::TimePoint at);
  // A tap for the cable of `device` that records into this transcript (and
  // keeps it open).
  CableTap tap_for(std::string device);

  // The line `record` writes, without its newline.
  static std::string line(std::int64_t ms, std::string_view device, CableDirection direction,
                          std::span<const std::uint8_t> bytes);

 private:
  Transcript(std::FILE* file, tavo::util::Clock::TimePoint start) : file_(file), start_(start) {}

  std::mutex mutex_;
  std::FILE* file_;
  tavo::util::Clock::TimePoint start_;
};

}  // namespace sim::core_sim
