// Device numbers: the 1-based position of a sensor's serial number among the
// sensors of its product family seen since the process started, kept in memory
// with the sensor's restart count and its last firmware-update times.
//
// `DeviceLabels` is the table; `device_labels::...` reach the process-wide one
// (DEVICE_LABELS), which the back end, the scanners and every device thread
// share. Every operation only tries the table's mutex: up to five attempts, each
// failed one followed by a random pause of 10 to 109 ms on the table's clock,
// then `UnknownOrOther` "Failed to get device-number (Mutex failure)". A table
// left broken by a failure while held answers `UnknownOrOther` "Device-labels data
// has been corrupted: Poisoned(..)". Every operation naming a family and a serial
// number enters them when they are new; entries are never removed or reordered.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_sync/frame_reading.h"
#include "protocol/bridge_error.h"
#include "util/clock.h"

namespace tavo::transport {

// A sensor's last firmware update.
struct SensorFwUpdateInfo {
  device_sync::Instant started{};
  std::optional<device_sync::Instant> completed;

  void fmt_debug(std::string& out) const;
  friend bool operator==(const SensorFwUpdateInfo&, const SensorFwUpdateInfo&) = default;
};

// One sensor of a family; its device number is its position in the family's list.
struct SensorInfo {
  std::string serial_number;
  std::optional<SensorFwUpdateInfo> last_fw_update;
  std::uint32_t restart_count = 0;

  void fmt_debug(std::string& out) const;
  friend bool operator==(const SensorInfo&, const SensorInfo&) = default;
};

// Family key (product name) to its sensors in order of first sight.
using DeviceLabelTable = std::map<std::string, std::vector<SensorInfo>, std::less<>>;

template <typename T>
using LabelResult = std::expected<T, protocol::BridgeError>;

class DeviceLabels {
 public:
  // Draws the uniform 32-bit numbers behind the pauses between attempts.
  using RandomSource = std::function<std::uint32_t()>;

  // `clock` (which must outlive the table) gives "now" and the pauses; without
  // `random`, each thread's own generator is used.
  explicit DeviceLabels(util::Clock& clock, RandomSource random = {});

  LabelResult<std::uint32_t> get_device_number(std::string_view family, std::string_view serial);
  LabelResult<std::uint32_t> restart_count(std::string_view family, std::string_view serial);
  // The count after adding 1 (a new entry gets 1).
  LabelResult<std::uint32_t> increment_restart_count(std::string_view family,
                                                     std::string_view serial);
  // Records {started: now, completed: none}.
  LabelResult<SensorFwUpdateInfo> firmware_update_started(std::string_view family,
                                                          std::string_view serial);
  // Sets `completed` to now (and `started` too when no update was recorded);
  // answers {now, now}.
  LabelResult<SensorFwUpdateInfo> firmware_update_completed(std::string_view family,
                                                            std::string_view serial);
  LabelResult<std::optional<SensorFwUpdateInfo>> firmware_update_info(std::string_view family,
                                                                      std::string_view serial);
  // A copy of the whole table.
  LabelResult<DeviceLabelTable> labels();

  // Empties the table and clears a broken mark. Tests only.
  void reset();
  // Holds the table's mutex for the life of the returned lock. Tests only.
  std::unique_lock<std::mutex> hold_for_tests();
  // Marks the table broken as a failure while holding it would. Tests only.
  void mark_broken_for_tests();

  // The pause after a failed attempt for the random number `r`:
  // (r >> 8) * 2^-24 * 100 + 10 in single precision, truncated to whole ms.
  static util::Clock::Duration pause_for(std::uint32_t r);

 private:
  template <typename Work>
  auto with_table(Work&& work) -> LabelResult<decltype(work(std::declval<DeviceLabelTable&>()))>;

  util::Clock& clock_;
  RandomSource random_;
  std::mutex mutex_;
  bool broken_ = false;
  DeviceLabelTable table_;
};

namespace device_labels {

// The process-wide table, created on first use on the steady clock.
DeviceLabels& table();

LabelResult<std::uint32_t> get_device_number(std::string_view family, std::string_view serial);
LabelResult<std::uint32_t> restart_count(std::string_view family, std::string_view serial);
LabelResult<std::uint32_t> increment_restart_count(std::string_view family,
                                                   std::string_view serial);
LabelResult<SensorFwUpdateInfo> firmware_update_started(std::string_view family,
                                                        std::string_view serial);
LabelResult<SensorFwUpdateInfo> firmware_update_completed(std::string_view family,
                                                          std::string_view serial);
LabelResult<std::optional<SensorFwUpdateInfo>> firmware_update_info(std::string_view family,
                                                                    std::string_view serial);
LabelResult<DeviceLabelTable> labels();

// Empties the process-wide table. Tests only.
void reset_for_tests();

}  // namespace device_labels

}  // namespace tavo::transport
