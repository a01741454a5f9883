/*
 * Builds the program's log sink and installs it globally. Each record that passes the level check
 * goes to the rotating file, the console and the event writer, as far as these are set up. The
 * writer turns records into client events and applies a level limit of its own. The handle
 * returned by init shares the sink and reaches the file through it.
 */
#include "app/logger.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "app/local_time.h"

namespace tavo::app::logger {

namespace {

// Line and newline go out in a single fwrite, so lines from several threads do not mix.
void write_stdout(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

class AppSink final : public log::Sink {
 public:
  AppSink(Options options, std::unique_ptr<RotatingLogFile> file)
      : options_(std::move(options)), file_(std::move(file)) {
    if (!options_.console) options_.console = write_stdout;
  }

  void write(const log::Record& record) override {
    // A higher number means a less severe level, so this drops what is more detailed than the
    // configured level.
    if (static_cast<int>(record.level) > static_cast<int>(options_.level)) return;
    const bool to_files = file_ != nullptr;
    const bool console_only = !to_files && !options_.writer;
    // With a log file and duplicate_all off, an Info record goes to the file alone and a Warn
    // record also to the console. With neither file nor writer, every record that passed the level
    // check goes to the console.
    const bool copy = options_.duplicate_all || record.level == log::Level::Error ||
                      record.level == log::Level::Warn;
    if (to_files || copy || console_only) {
      const auto line = format_line(record);
      if (to_files) file_->append(line, record.time);
      if (copy || console_only) options_.console(line);
    }
    if (options_.writer) options_.writer->write(record);
  }

  void flush() override {
    if (file_) file_->flush();
  }

  RotatingLogFile* file() const { return file_.get(); }

 private:
  Options options_;
  std::unique_ptr<RotatingLogFile> file_;
};

}  // namespace

std::string format_line(const log::Record& record) {
  return fmt::format("[{}] {} {}:{}: {}", log_time_text(record.time), log::level_name(record.level),
                     record.file.empty() ? std::string("<unnamed>") : record.file, record.line,
                     record.message);
}

LogEventFields log_event_fields(const log::Record& record) {
  return LogEventFields{rfc3339_local(record.time), std::string(log::level_name(record.level)),
                        record.file.empty() ? std::string("<NoFile>") : record.file,
                        std::to_string(record.line), record.message};
}

void ChannelLogWriter::write(const log::Record& record) {
  // Debug records stop here even when the sink's own level lets them through to the file.
  if (static_cast<int>(record.level) > static_cast<int>(log::Level::Info)) return;
  // Held during the publish call too, so events go out one at a time.
  std::lock_guard lock(mutex_);
  if (publish_) (void)publish_(log_event_fields(record));
}

LogEventPublisher event_channel_publisher(util::Sender<protocol::ClientEvent> events) {
  // The sender lives inside the returned function, so the channel keeps a sender for as long as a
  // copy of that function exists.
  return [events = std::move(events)](LogEventFields f) {
    return events
        .send(protocol::ClientEvent::log(std::move(f.timestamp), std::move(f.level),
                                         std::move(f.file), std::move(f.line),
                                         std::move(f.message)))
        .has_value();
  };
}

std::shared_ptr<ChannelLogWriter> channel_writer(util::Sender<protocol::ClientEvent> events) {
  return channel_writer(event_channel_publisher(std::move(events)));
}

std::shared_ptr<ChannelLogWriter> channel_writer(LogEventPublisher publish) {
  return std::make_shared<ChannelLogWriter>(std::move(publish));
}

void LoggerHandle::enable_rotation() {
  if (auto* f = file()) f->enable_rotation();
}

void LoggerHandle::flush() {
  if (sink_) sink_->flush();
}

// Null without a sink, and also when the sink writes no files.
RotatingLogFile* LoggerHandle::file() const {
  auto* sink = dynamic_cast<AppSink*>(sink_.get());
  return sink ? sink->file() : nullptr;
}

std::expected<LoggerHandle, std::string> init(Options options) {
  std::unique_ptr<RotatingLogFile> file;
  if (options.folder) {
    std::error_code ec;
    std::filesystem::create_directories(*options.folder, ec);
    if (ec) {
      // Written directly because the new sink does not exist yet. A folder that cannot be created
      // only costs the log files, whereas a file that cannot be opened makes init fail.
      write_stdout(fmt::format("Failed to create log directory: {}. Error: {}",
                               options.folder->string(), ec.message()));
    } else {
      auto opened = RotatingLogFile::open(*options.folder, options.stem, options.kept_files,
                                          options.flush_thread, options.max_file_bytes);
      if (!opened) return std::unexpected(opened.error());
      file = std::move(*opened);
    }
  }
  // Taken before options is moved into the sink; empty when no file was opened.
  const auto folder = file ? options.folder : std::nullopt;
  LoggerHandle handle;
  handle.sink_ = std::make_shared<AppSink>(std::move(options), std::move(file));
  log::set_sink(handle.sink_);
  // Logged after set_sink so that the line reaches the new sink.
  if (folder) TAVO_DEBUG("Logging to directory: \"{}\"", folder->string());
  return handle;
}

std::string program_stem() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Falls back to a fixed name when the link cannot be read or yields no stem.
  if (ec || exe.stem().empty()) return "tavo_core";
  return exe.stem().string();
}

}  // namespace tavo::app::logger
