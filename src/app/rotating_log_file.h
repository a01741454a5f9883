// The log files of one program in one folder:
//   "<stem>_rCURRENT.log"              the file being written
//   "<stem>_r<%Y-%m-%d_%H-%M-%S>.log"  earlier days, stamped with their start
//                                      ("_<n>" before ".log" when a stamp repeats)
// Lines are buffered and written out by a flush thread once a second, or by
// `flush`. A current file left by an earlier run is appended to.
//
// Rotation is off until `enable_rotation`: a process that has not yet proven it
// is the only instance appends but never renames or deletes another process's
// files. With rotation on, the first line of a new local day moves the current
// file to its stamped name and starts a fresh one, and so does a line that would
// take the current file beyond `max_bytes` (a line longer than that still gets a
// file of its own); only the `kept` newest stamped files stay (older ones are
// deleted by the flush thread), so the folder holds at most about
// (kept + 1) x max_bytes.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavo::app {

class RotatingLogFile {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  static constexpr auto kFlushInterval = std::chrono::seconds(1);

  // Opens (creating if needed) the current file. `flush_thread` false leaves
  // flushing to explicit calls (tests). `max_bytes` 0: no size limit.
  static std::expected<std::unique_ptr<RotatingLogFile>, std::string> open(
      std::filesystem::path folder, std::string stem, std::size_t kept, bool flush_thread = true,
      std::size_t max_bytes = 0);
  ~RotatingLogFile();

  // Appends one line (the line end is added). `time` decides the day.
  void append(std::string_view line, SystemTime time);
  void flush();
  void enable_rotation();
  // Deletes stamped files beyond the newest `kept`; also run by the flush thread.
  void remove_old_files();

  std::filesystem::path current_path() const;
  // The stamped files, oldest first.
  std::vector<std::filesystem::path> rotated_files() const;

 private:
  RotatingLogFile(std::filesystem::path folder, std::string stem, std::size_t kept,
                  std::size_t max_bytes);
  bool over_size_locked(std::size_t line_size) const;
  std::expected<void, std::string> open_current(SystemTime now);
  void rotate_locked(SystemTime now);
  void write_buffer_locked();
  // After a failed open: tries the current file again, keeping its day.
  void reopen_locked();
  void flush_loop();

  const std::filesystem::path folder_;
  const std::string stem_;
  const std::size_t kept_;
  const std::size_t max_bytes_;

  mutable std::mutex mutex_;
  int fd_ = -1;
  SystemTime file_start_{};
  std::size_t file_size_ = 0;  // bytes in the current file, not counting the buffer
  std::string buffer_;
  bool rotation_enabled_ = false;
  bool cleanup_due_ = false;

  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread flusher_;
};

}  // namespace tavo::app
