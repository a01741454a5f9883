/*
 * Hands log records to the one installed sink. write and flush copy the shared pointer under the
 * slot's mutex and call the sink after releasing it, so a slow sink does not block set_sink, and a
 * replaced one lives until the call ends.
 */
#include "util/log.h"

namespace tavo::log {

namespace {

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
};

// A function-local static is built on first use, so the slot is ready even for calls made during
// static initialisation.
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

std::string clip_client_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] is the first byte left out; while it is a continuation byte, the cut moves back.
  // Bytes 61 C3 A9 with limit 2 end at cut 1, with 2 bytes cut.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... [{} bytes cut]", text.substr(0, cut), text.size() - cut);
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
