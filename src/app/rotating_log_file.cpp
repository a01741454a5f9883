#include "app/rotating_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "app/local_time.h"

namespace tavo::app {

namespace {

constexpr std::string_view kCurrentTag = "_rCURRENT.log";

// The bytes written; the disk may refuse the rest, which is then lost (the
// program goes on).
std::size_t write_all(int fd, std::string_view data) {
  std::size_t written = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    written += static_cast<std::size_t>(n);
  }
  return written;
}

// "<stem>_r" + 19-character stamp + optional "_<digits>" + ".log"
bool is_rotated_name(std::string_view name, std::string_view stem) {
  const std::string prefix = std::string(stem) + "_r";
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return false;
  auto rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (rest.size() < 19) return false;
  const std::string_view stamp = rest.substr(0, 19);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
    if (separator ? (stamp[i] != (i == 10 ? '_' : '-'))
                  : !std::isdigit(static_cast<unsigned char>(stamp[i])))
      return false;
  }
  rest.remove_prefix(19);
  if (rest.empty()) return true;
  if (rest[0] != '_' || rest.size() < 2) return false;
  return std::all_of(rest.begin() + 1, rest.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Orders stamped names by stamp, then by repeat number ("_r<stamp>.log" first).
std::pair<std::string, unsigned long> rotated_key(const std::filesystem::path& path,
                                                  std::size_t stem_size) {
  const auto name = path.filename().string();
  const auto stamp = name.substr(stem_size + 2, 19);
  const auto rest = name.substr(stem_size + 2 + 19);
  unsigned long repeat = 0;
  if (rest.size() > 5) {
    const auto digits = rest.substr(1, rest.size() - 5);
    std::from_chars(digits.data(), digits.data() + digits.size(), repeat);
    ++repeat;
  }
  return {stamp, repeat};
}

}  // namespace

RotatingLogFile::RotatingLogFile(std::filesystem::path folder, std::string stem, std::size_t kept,
                                 std::size_t max_bytes)
    : folder_(std::move(folder)), stem_(std::move(stem)), kept_(kept), max_bytes_(max_bytes) {}

std::expected<std::unique_ptr<RotatingLogFile>, std::string> RotatingLogFile::open(
    std::filesystem::path folder, std::string stem, std::size_t kept, bool flush_thread,
    std::size_t max_bytes) {
  std::unique_ptr<RotatingLogFile> file(
      new RotatingLogFile(std::move(folder), std::move(stem), kept, max_bytes));
  if (auto opened = file->open_current(std::chrono::system_clock::now()); !opened)
    return std::unexpected(opened.error());
  if (flush_thread) file->flusher_ = std::thread([raw = file.get()] { raw->flush_loop(); });
  return file;
}

RotatingLogFile::~RotatingLogFile() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard lock(mutex_);
  write_buffer_locked();
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RotatingLogFile::current_path() const {
  return folder_ / (stem_ + std::string(kCurrentTag));
}

std::expected<void, std::string> RotatingLogFile::open_current(SystemTime now) {
  const auto path = current_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return std::unexpected("Cannot open log file " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  file_start_ = now;
  file_size_ = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    file_size_ = static_cast<std::size_t>(st.st_size);
    // A file from an earlier run belongs to the day it was last written.
    file_start_ = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    file_start_ = std::chrono::time_point_cast<std::chrono::system_clock::duration>(file_start_);
  }
  fd_ = fd;
  return {};
}

void RotatingLogFile::append(std::string_view line, SystemTime time) {
  std::lock_guard lock(mutex_);
  // Only a later day rotates: a record stamped just before midnight that reaches
  // the file after one stamped just after it stays in the new file.
  if (rotation_enabled_ &&
      (local_day(time) > local_day(file_start_) || over_size_locked(line.size() + 1)))
    rotate_locked(time);
  buffer_.append(line);
  buffer_.push_back('\n');
}

bool RotatingLogFile::over_size_locked(std::size_t line_size) const {
  if (max_bytes_ == 0) return false;
  const std::size_t held = file_size_ + buffer_.size();
  return held > 0 && held + line_size > max_bytes_;
}

void RotatingLogFile::flush() {
  std::lock_guard lock(mutex_);
  write_buffer_locked();
}

void RotatingLogFile::enable_rotation() {
  {
    std::lock_guard lock(mutex_);
    rotation_enabled_ = true;
    cleanup_due_ = true;
  }
  wake_.notify_all();
}

void RotatingLogFile::write_buffer_locked() {
  if (buffer_.empty()) return;
  if (fd_ < 0) reopen_locked();
  if (fd_ >= 0) file_size_ += write_all(fd_, buffer_);
  buffer_.clear();  // lines that cannot be written are dropped, never hoarded
}

void RotatingLogFile::reopen_locked() {
  fd_ =
      ::open(current_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) file_size_ = static_cast<std::size_t>(st.st_size);
}

void RotatingLogFile::rotate_locked(SystemTime now) {
  write_buffer_locked();
  const std::string stamp = file_stamp(file_start_);
  std::filesystem::path target = folder_ / (stem_ + "_r" + stamp + ".log");
  for (int n = 1; std::filesystem::exists(target) && n < 1000; ++n)
    target = folder_ / (stem_ + "_r" + stamp + "_" + std::to_string(n) + ".log");

  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  std::filesystem::rename(current_path(), target, ec);
  // Even if the rename failed, go on writing (appending) to the current name.
  if (!open_current(now)) fd_ = -1;
  // A failed rename is tried again only after another max_bytes, not on every line.
  if (ec) file_size_ = 0;
  file_start_ = now;
  cleanup_due_ = true;
  wake_.notify_all();
}

std::vector<std::filesystem::path> RotatingLogFile::rotated_files() const {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (is_rotated_name(name, stem_) && it->is_regular_file(ec)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    return rotated_key(a, stem_.size()) < rotated_key(b, stem_.size());
  });
  return found;
}

void RotatingLogFile::remove_old_files() {
  auto files = rotated_files();
  if (files.size() <= kept_) return;
  std::error_code ec;
  for (std::size_t i = 0; i + kept_ < files.size(); ++i) std::filesystem::remove(files[i], ec);
}

void RotatingLogFile::flush_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kFlushInterval);
    write_buffer_locked();
    if (cleanup_due_ && rotation_enabled_) {
      cleanup_due_ = false;
      lock.unlock();
      remove_old_files();
      lock.lock();
    }
  }
}

}  // namespace tavo::app
