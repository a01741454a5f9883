// The bridge's real log sinks behind util/log.h: daily log files (also rotated
// by size), copies of Error and Warn lines on standard output, and the channel
// writer that turns Error, Warn and Info records into `Log` events for the clients.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/rotating_log_file.h"
#include "protocol/client_event.h"
#include "util/channel.h"
#include "util/log.h"

namespace tavo::app::logger {

// "[2024-03-05 14:07:09.042 +13:00] WARN src/server/x.cpp:12: message" (no line end).
std::string format_line(const log::Record& record);

// The five texts of a `Log` event.
struct LogEventFields {
  std::string timestamp;  // RFC 3339, local time, milliseconds: 2024-03-05T14:07:09.042+13:00
  std::string level;      // "ERROR", "WARN" or "INFO"
  std::string file;       // "<NoFile>" when the record has none
  std::string line;       // decimal, "0" when the record has none
  std::string message;
};
LogEventFields log_event_fields(const log::Record& record);

// Sends one Log event; false when the event channel is closed.
using LogEventPublisher = std::function<bool(LogEventFields)>;

// Feeds Error, Warn and Info records to the clients, in the order written.
// Never fails: a closed channel drops the record.
class ChannelLogWriter {
 public:
  explicit ChannelLogWriter(LogEventPublisher publish) : publish_(std::move(publish)) {}
  void write(const log::Record& record);
  void flush() {}

 private:
  std::mutex mutex_;
  LogEventPublisher publish_;
};

// `logger::channel_writer`: the shared writer for `init`, sending `Log` events
// (ClientEvent::log) on the event channel through a clone of `events`.
std::shared_ptr<ChannelLogWriter> channel_writer(util::Sender<protocol::ClientEvent> events);
std::shared_ptr<ChannelLogWriter> channel_writer(LogEventPublisher publish);
// The publisher behind the first form.
LogEventPublisher event_channel_publisher(util::Sender<protocol::ClientEvent> events);

struct Options {
  log::Level level = log::Level::Info;
  std::size_t kept_files = 30;
  // A log file that reaches this size is rotated like one of an earlier day, so
  // the folder holds at most about (kept_files + 1) x max_file_bytes.
  std::size_t max_file_bytes = std::size_t{8} << 20;
  bool duplicate_all = false;  // every level on standard output, not only Error and Warn
  std::shared_ptr<ChannelLogWriter> writer;
  // The log folder (none: no files); the file stem (the program's name).
  std::optional<std::filesystem::path> folder;
  std::string stem = "tavo_core";
  // Where the console copies go (tests); standard output when null.
  std::function<void(std::string_view line)> console;
  bool flush_thread = true;
};

// Keeps the installed sinks alive; the program holds it until it ends.
class LoggerHandle {
 public:
  // Turns on rotation and clean-up of old files (once this is the only instance).
  void enable_rotation();
  // Writes buffered lines to the file now.
  void flush();
  RotatingLogFile* file() const;

 private:
  friend std::expected<LoggerHandle, std::string> init(Options options);
  std::shared_ptr<log::Sink> sink_;
};

// Sets up and installs the process-wide sink (log::set_sink). Prints
// "Failed to create log directory: ..." on standard output and goes on without
// files when the folder cannot be made.
std::expected<LoggerHandle, std::string> init(Options options);

// The program's file stem: the executable's name without its extension.
std::string program_stem();

}  // namespace tavo::app::logger
