// The machine-wide single-instance lock "tavo-core": an exclusive flock on
// "<name>.lock" in a per-user folder ($XDG_RUNTIME_DIR, else the cache folder).
// Held until the InstanceLock is destroyed or the process ends; the kernel drops
// it when the process dies, so a crashed instance never blocks the next one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::platform {

struct InstanceLockError {
  enum class Kind {
    InvalidName,   // "Invalid character in name" / "Name must not be empty"
    CreateFailed,  // the lock file cannot be made: "Failed to create named lock: ..."
    WouldBlock,    // another process holds it: "Named lock would block"
    LockFailed,    // "Failed to lock named lock"
  };
  Kind kind;
  std::string text;
};

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Takes the lock without waiting. The folder is created (mode 0700) if missing;
  // the lock file is opened without following symbolic links.
  static std::expected<InstanceLock, InstanceLockError> try_acquire(
      const std::filesystem::path& folder, std::string_view name);

  const std::filesystem::path& path() const { return path_; }

 private:
  InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Where the lock file lives: $XDG_RUNTIME_DIR when set, absolute and present,
// else `cache_folder`.
std::optional<std::filesystem::path> instance_lock_folder(
    const std::optional<std::filesystem::path>& cache_folder);

}  // namespace tavo::platform
