// The bridge's logging front: every module logs through the TAVO_* macros.
//
// Records go to one process-wide sink. The application installs the real one
// (files, standard output, clients); tests install a CaptureSink and reset it.
// The level filter is fixed at Info: Debug and Trace records are dropped.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Upper-case name of a level: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level = Level::Info;
  std::string file;  // source path from "src/" on, with '/' separators
  unsigned line = 0;
  std::string message;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread, one record at a time per call; must not log.
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Installs the process-wide sink; nullptr drops every record. Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

constexpr Level kMaxLevel = Level::Info;
constexpr bool enabled(Level level) {
  return static_cast<int>(level) <= static_cast<int>(kMaxLevel);
}

// The part of a source path that log lines show: from the last "src/" on.
std::string_view short_file(std::string_view path);

// A text that came from outside (a client's message, header or name) as log
// lines show it: its first `limit` bytes, cut back to a UTF-8 character
// boundary, then "... [<n> bytes cut]" with the number of bytes left out.
// Shorter texts are kept whole.
inline constexpr std::size_t kClientTextLimit = 300;
std::string clip_client_text(std::string_view text, std::size_t limit = kClientTextLimit);

void write(Level level, std::string_view file, unsigned line, std::string message);
void flush();

// Keeps every record in memory, for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Messages of the records at `level`, in order.
  std::vector<std::string> messages(Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a CaptureSink for the life of the object and restores the previous sink.
class ScopedCapture {
 public:
  ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)) {}
  ~ScopedCapture() { set_sink(previous_); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& operator*() const { return *sink_; }
  CaptureSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace tavo::log

#define TAVO_LOG(level, ...)                                                     \
  do {                                                                           \
    if constexpr (::tavo::log::enabled(level)) {                                 \
      ::tavo::log::write(level, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                            \
  } while (0)

#define TAVO_ERROR(...) TAVO_LOG(::tavo::log::Level::Error, __VA_ARGS__)
#define TAVO_WARN(...) TAVO_LOG(::tavo::log::Level::Warn, __VA_ARGS__)
#define TAVO_INFO(...) TAVO_LOG(::tavo::log::Level::Info, __VA_ARGS__)
#define TAVO_DEBUG(...) TAVO_LOG(::tavo::log::Level::Debug, __VA_ARGS__)
#define TAVO_TRACE(...) TAVO_LOG(::tavo::log::Level::Trace, __VA_ARGS__)
