// The calculator's log lines: "VRELDEBUG, " + UTC time + ": " + message + line feed, written to
// one stream and flushed at once. The time is always English and UTC, whatever the locale.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace sheet::app {

using UtcClock = std::function<std::chrono::system_clock::time_point()>;

// "%a, %d %b %Y %H:%M:%S GMT" in whole seconds, `minutes` added to `now`.
std::string LogTimestamp(std::chrono::system_clock::time_point now, int minutes);

// Writes log lines from any thread (the main thread and the engine's worker); each line is
// written and flushed whole, under a mutex.
class LogWriter {
 public:
  explicit LogWriter(std::ostream& out, UtcClock clock = std::chrono::system_clock::now)
      : out_(out), clock_(std::move(clock)) {}
  void Write(std::string_view message);

 private:
  std::mutex mutex_;  // guards out_ and clock_
  std::ostream& out_;
  UtcClock clock_;
};

}  // namespace sheet::app
