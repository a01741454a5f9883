// Whether the maker's Dravon USB driver is installed, with a process-wide cache.
//
// On Linux there is no driver to install: "Installed" means that our udev rule
// for the maker's vendor id (which gives the logged-in user access to the
// devices) is present in one of the udev rule folders, and `windows_version`
// stays 0.
//
// The cache is a mutex that is only ever tried, never waited for: a caller that
// finds it busy answers `NotChecked` or skips storing. Once `Installed`, the
// status stays so; `detect_driver_status` no longer looks and only
// `set_driver_status` changes it. Called from the command-loop and back-end threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/device_records.h"

namespace tavo::transport::dravon::driver {

using protocol::DriverStatus;

// The file name of our udev rule.
inline constexpr std::string_view kUdevRuleFileName = "70-quorvane-ky-sensors.rules";

// The text of our udev rule: access for the seat's user to every USB and
// hidraw device of the maker's vendor id.
std::string udev_rule_text();

// Looks for a compatible driver of the maker's device.
class DriverProbe {
 public:
  virtual ~DriverProbe() = default;
  virtual bool compatible_driver_installed() = 0;
};

// True when a file named kUdevRuleFileName in one of `folders` names the
// maker's vendor id as an idVendor match.
class UdevRuleProbe final : public DriverProbe {
 public:
  // The standard udev rule folders.
  UdevRuleProbe();
  explicit UdevRuleProbe(std::vector<std::filesystem::path> folders)
      : folders_(std::move(folders)) {}
  bool compatible_driver_installed() override;

 private:
  std::vector<std::filesystem::path> folders_;
};

// The cached status (NotChecked while the cache is busy).
DriverStatus driver_status();
// Stores `status` unless the cache is busy.
void set_driver_status(DriverStatus status);
// Refreshes `windows_version`, then answers Installed at once when cached so;
// otherwise asks the probe (the udev rule probe by default) and stores the
// answer. NotChecked, without storing, when the cache is busy at the end.
DriverStatus detect_driver_status();
DriverStatus detect_driver_status(DriverProbe& probe);

// The Windows major version told to clients with the status: 0 on Linux.
std::uint32_t windows_version();

// Back to NotChecked. Tests only.
void reset_for_tests();
// Holds the cache's mutex for the life of the returned lock. Tests only.
std::unique_lock<std::mutex> hold_for_tests();

}  // namespace tavo::transport::dravon::driver
