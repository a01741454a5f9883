/*
 * Turns a device path into an exclusive `flock` on a file of its own, inside a folder that is
 * checked before use. `create` derives the file name, opens the folder and then opens the file
 * relative to that folder's descriptor; the lock is taken only later, by `try_acquire`, or for a
 * moment by `is_available`. A `DeviceLock` owns its descriptor and gives up both lock and file
 * when destroyed. The folder override is the state shared between calls, and a mutex guards it.
 */
#include "device_lock/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "device_lock/lock_names.h"
#include "device_lock/os_error.h"
#include "util/log.h"

namespace tavo::device_lock {

namespace {

std::mutex folder_mutex;
std::optional<std::filesystem::path> folder_override;

// Only absolute values count. A relative one would make the folder depend on the working
// directory, and two processes could then lock different files for one device.
// XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/tavo-device-locks.
std::filesystem::path default_lock_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    return std::filesystem::path(runtime) / "tavo-device-locks";
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
    cache = xdg;
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    cache = std::filesystem::path(home) / ".cache";
  else
    cache = std::filesystem::temp_directory_path();
  return cache / "Quorvane" / "device-locks";
}

// Opens the lock folder, making it if missing; refuses a folder that is a
// symbolic link, belongs to another user or is writable by others.
std::expected<int, std::string> open_lock_folder() {
  const std::filesystem::path folder = lock_folder();
  std::error_code ignored;
  // The error can be dropped: if the parent is still missing, the mkdir below fails and reports
  // it.
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  struct stat info {};
  // Checks the opened descriptor, not the path, so the folder examined is the one `create` opens
  // files in. Mode 0755 passes, while 0777 & 022 leaves 022 and is refused.
  if (::fstat(dir, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
    ::close(dir);
    return std::unexpected(fmt::format("{}: not a private folder of this user", folder.string()));
  }
  return dir;
}

}  // namespace

std::filesystem::path lock_folder() {
  std::lock_guard lock(folder_mutex);
  return folder_override ? *folder_override : default_lock_folder();
}

void set_lock_folder_for_tests(std::optional<std::filesystem::path> folder) {
  // Test processes that run at once use the same device names: the pipes of a
  // lock folder are served under names of its own as well (a helper process
  // given the same folder reaches the same pipes).
  set_socket_scope_for_tests(
      folder ? std::optional<std::string>(
                   fmt::format("test-{:016x}", std::hash<std::string>{}(folder->string())))
             : std::nullopt);
  std::lock_guard lock(folder_mutex);
  folder_override = std::move(folder);
}

// The source is left with descriptor -1 and not held, so its destructor neither unlocks nor closes
// what has moved here.
DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      missed_acquires_(other.missed_acquires_),
      held_(std::exchange(other.held_, false)) {}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
  if (this != &other) {
    // Gives up this object's own lock first; overwriting `fd_` would leave the old file open and
    // its device locked.
    close_file();
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    missed_acquires_ = other.missed_acquires_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

DeviceLock::~DeviceLock() { close_file(); }

// Unlocks explicitly because closing alone would not free the lock while a forked child still has
// a copy of the descriptor. Setting `fd_` to -1 makes a second call do nothing.
void DeviceLock::close_file() {
  if (fd_ < 0) return;
  if (held_ && ::flock(fd_, LOCK_UN) != 0)
    TAVO_ERROR("Failed to release semaphore: {}", errno_text(errno));
  held_ = false;
  if (::close(fd_) != 0) TAVO_ERROR("Failed to close handle: {}", errno_text(errno));
  fd_ = -1;
}

std::expected<DeviceLock, protocol::BridgeError> create(std::string_view path) {
  std::string name = semaphore_name(path);
  TAVO_TRACE("Creating semaphore: {}", name);
  auto failed = [](std::string reason) {
    return std::unexpected(
        protocol::BridgeError::UnknownOrOther("Failed to create semaphore: " + reason));
  };
  auto file_name = lock_file_name(name);
  if (!file_name) return failed(file_name.error().to_string());
  auto dir = open_lock_folder();
  if (!dir) return failed(dir.error());
  const int fd =
      ::openat(*dir, file_name->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Saved at once, since the close that follows may overwrite errno.
  const int open_error = errno;
  ::close(*dir);
  if (fd < 0) return failed(errno_text(open_error));
  return DeviceLock(std::move(name), fd);
}

std::expected<void, protocol::BridgeError> try_acquire(DeviceLock& lock) {
  if (lock.held_) return {};
  // Counted before the attempt and taken back on success, so a first success leaves 0 and a first
  // failure leaves 1.
  ++lock.missed_acquires_;
  // A `flock` belongs to the open file, not to the process. Each `create` opens the file anew, so
  // two `DeviceLock` objects for one device exclude each other even within one process.
  if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) {
    TAVO_INFO("Device lock acquired for {}", lock.name_);
    --lock.missed_acquires_;
    lock.held_ = true;
    return {};
  }
  TAVO_ERROR("Failed to acquire device lock for {} error:WIN32_ERROR({})", lock.name_, errno);
  return std::unexpected(protocol::BridgeError::UnknownOrOther("Failed to acquire device lock"));
}

// False also covers a lock that could not be opened, so it does not prove that another owner
// exists. Calling `flock` directly keeps a probe of a busy device from logging the error that
// `try_acquire` would.
bool is_available(std::string_view path) {
  auto lock = create(path);
  if (!lock) return false;
  if (::flock(lock->fd_, LOCK_EX | LOCK_NB) == 0) {
    lock->held_ = true;  // given back when `lock` is destroyed
    return true;
  }
  if (errno != EWOULDBLOCK) TAVO_DEBUG("Unexpected result from flock: {}", errno_text(errno));
  return false;
}

}  // namespace tavo::device_lock
