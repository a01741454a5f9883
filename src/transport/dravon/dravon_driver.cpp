/*
 * Answers whether the udev access rule is in place and keeps the answer in one process-wide status
 * behind a mutex. Detection reads the cached status first, runs the probe without holding the
 * mutex, then tries the mutex again to store what it found. The status functions back off from a
 * busy mutex, while the two test helpers block until they get it.
 */
#include "transport/dravon/dravon_driver.h"

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "transport/usb_ids.h"

namespace tavo::transport::dravon::driver {

namespace {

struct Cache {
  std::mutex mutex;
  DriverStatus status = DriverStatus::NotChecked;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

std::atomic<std::uint32_t> reported_windows_version{0};

// Doubled braces are fmt escapes: vendor id 0x2d3c gives ATTRS{idVendor}=="2d3c". The rule text
// and the probe both build on this string, so what is written is also what is searched for.
std::string vendor_match() { return fmt::format("ATTRS{{idVendor}}==\"{:04x}\"", kMakerVendorId); }

}  // namespace

std::string udev_rule_text() {
  return fmt::format(
      "# Quorvane Ky sensors and Dravon stimulator: access for the logged-in user.\n"
      "SUBSYSTEM==\"usb\", {0}, TAG+=\"uaccess\"\n"
      "SUBSYSTEM==\"hidraw\", {0}, TAG+=\"uaccess\"\n",
      vendor_match());
}

UdevRuleProbe::UdevRuleProbe()
    : folders_{"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
               "/lib/udev/rules.d"} {}

bool UdevRuleProbe::compatible_driver_installed() {
  const std::string match = vendor_match();
  for (const auto& folder : folders_) {
    std::ifstream rule(folder / kUdevRuleFileName);
    if (!rule) continue;
    const std::string text{std::istreambuf_iterator<char>(rule), std::istreambuf_iterator<char>()};
    // A file with the right name but another vendor id does not end the search; a later folder may
    // still match.
    if (text.find(match) != std::string::npos) return true;
  }
  return false;
}

DriverStatus driver_status() {
  std::unique_lock lock(cache().mutex, std::try_to_lock);
  return lock.owns_lock() ? cache().status : DriverStatus::NotChecked;
}

void set_driver_status(DriverStatus status) {
  std::unique_lock lock(cache().mutex, std::try_to_lock);
  if (lock.owns_lock()) cache().status = status;
}

DriverStatus detect_driver_status() {
  UdevRuleProbe probe;
  return detect_driver_status(probe);
}

DriverStatus detect_driver_status(DriverProbe& probe) {
  reported_windows_version.store(0);
  // A busy cache reads as NotChecked here, so the probe then runs even if Installed is stored.
  if (driver_status() == DriverStatus::Installed) return DriverStatus::Installed;
  const DriverStatus found =
      probe.compatible_driver_installed() ? DriverStatus::Installed : DriverStatus::NotInstalled;
  std::unique_lock lock(cache().mutex, std::try_to_lock);
  if (!lock.owns_lock()) return DriverStatus::NotChecked;
  cache().status = found;
  return found;
}

std::uint32_t windows_version() { return reported_windows_version.load(); }

void reset_for_tests() {
  std::lock_guard lock(cache().mutex);
  cache().status = DriverStatus::NotChecked;
}

std::unique_lock<std::mutex> hold_for_tests() { return std::unique_lock(cache().mutex); }

}  // namespace tavo::transport::dravon::driver
