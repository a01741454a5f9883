#include "util/log.h"

namespace tavo::log {

namespace {

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
};

SinkSlot& slot() {
  static SinkSlot instance;
  return instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(slot().mutex);
  slot().sink.swap(sink);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(slot().mutex);
  return slot().sink;
}

std::string_view short_file(std::string_view path) {
  const auto at = path.rfind("src/");
  if (at == std::string_view::npos) return path;
  return path.substr(at);
}

void write(Level level, std::string_view file, unsigned line, std::string message) {
  auto sink = current_sink();
  if (!sink) return;
  Record record{level, std::string(short_file(file)), line, std::move(message),
                std::chrono::system_clock::now()};
  sink->write(record);
}

void flush() {
  if (auto sink = current_sink()) sink->flush();
}

}  // namespace tavo::log
