// The cross-process lock on one device: whoever holds it owns the device.
//
// Linux form of the named semaphore: an exclusive `flock` on a lock file in a
// per-user folder ($XDG_RUNTIME_DIR/tavo-device-locks, else
// ${XDG_CACHE_HOME:-~/.cache}/Quorvane/device-locks), one file per device key,
// its name escaped from the semaphore name. The kernel drops the lock when its
// holder dies, and a lock held in this process probes as taken like any other.
// Lock files are never deleted (deleting would let two owners lock different
// files of one name).
//
// Device threads create, acquire and destroy their own `DeviceLock`; the back
// end calls `is_available`. Nothing is shared between threads here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bridge_error.h"

namespace tavo::device_lock {

class DeviceLock {
 public:
  DeviceLock(DeviceLock&& other) noexcept;
  DeviceLock& operator=(DeviceLock&& other) noexcept;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  // Releases the lock if this object holds it, then closes the lock file.
  ~DeviceLock();

  // The semaphore name ("Global\<key>#_Semaphore").
  const std::string& name() const { return name_; }
  // Attempts to take the lock that did not obtain it.
  std::uint32_t missed_acquires() const { return missed_acquires_; }
  bool held() const { return held_; }

 private:
  friend std::expected<DeviceLock, protocol::BridgeError> create(std::string_view path);
  friend std::expected<void, protocol::BridgeError> try_acquire(DeviceLock& lock);
  friend bool is_available(std::string_view path);
  DeviceLock(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  void close_file();

  std::string name_;
  int fd_ = -1;
  std::uint32_t missed_acquires_ = 0;
  bool held_ = false;
};

// Opens (creating if need be) the lock of device `path`, without taking it.
// Fails with UnknownOrOther "Failed to create semaphore: <reason>".
std::expected<DeviceLock, protocol::BridgeError> create(std::string_view path);

// Takes the lock without waiting. Fails with UnknownOrOther "Failed to acquire
// device lock" (logged at Error) while another owner, in this or another
// process, holds it.
std::expected<void, protocol::BridgeError> try_acquire(DeviceLock& lock);

// True when nobody holds the lock of `path` at this moment; takes and gives
// back the lock to find out, leaving it as it was.
bool is_available(std::string_view path);

// The folder of the lock files, made on first use (mode 0700).
std::filesystem::path lock_folder();
// Uses `folder` for the lock files from now on (none: back to the default), and
// gives the process's pipe sockets names of their own meanwhile. Tests only.
void set_lock_folder_for_tests(std::optional<std::filesystem::path> folder);

}  // namespace tavo::device_lock
