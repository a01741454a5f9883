/*
 * Turns a name into a lock file and holds an exclusive flock through its open descriptor. The
 * descriptor is the ownership: moving hands it over and leaves -1, and closing it releases the
 * lock. The file stays on disk after release; if it were deleted, two processes could hold locks
 * on different files of the same name.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace tavo::platform {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, InstanceLockError> InstanceLock::try_acquire(
    const std::filesystem::path& folder, std::string_view name) {
  using Kind = InstanceLockError::Kind;
  if (name.empty())
    return std::unexpected(InstanceLockError{Kind::InvalidName, "Name must not be empty"});
  // Keeps the lock file directly inside `folder`: "../x" is refused for its slash.
  if (name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..")
    return std::unexpected(InstanceLockError{Kind::InvalidName, "Invalid character in name"});

  std::error_code ec;
  const bool created = std::filesystem::create_directories(folder, ec);
  if (ec)
    return std::unexpected(
        InstanceLockError{Kind::CreateFailed, "Failed to create named lock: " + ec.message()});
  // Only a folder made by this call is restricted; the mode of an existing one is left as it is.
  if (created) ::chmod(folder.c_str(), 0700);

  auto path = folder / (std::string(name) + ".lock");
  // Close-on-exec matters here: a started program that inherited the descriptor would keep the
  // lock after this process ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(InstanceLockError{
        Kind::CreateFailed, std::string("Failed to create named lock: ") + std::strerror(errno)});

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may change errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      return std::unexpected(InstanceLockError{Kind::WouldBlock, "Named lock would block"});
    return std::unexpected(InstanceLockError{Kind::LockFailed, "Failed to lock named lock"});
  }
  return InstanceLock(fd, std::move(path));
}

std::optional<std::filesystem::path> instance_lock_folder(
    const std::optional<std::filesystem::path>& cache_folder) {
  // An empty, relative or missing folder is passed over in favour of `cache_folder`, which may
  // itself be none.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec)) return std::filesystem::path(runtime);
  }
  return cache_folder;
}

}  // namespace tavo::platform
