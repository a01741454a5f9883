// The firmware images carried for Ky sensors, each checked and cut into
// packets once, on first use, and shared read-only afterwards. An image the
// program does not carry (an empty file) is a null SharedFirmware: the sensors
// of its type are left with their firmware.
//
// Any thread may ask at any time: the first asker of an image prepares it,
// others asking meanwhile wait for it. An image that fails its checks is
// logged once at Error ("Invalid firmware: <file name>: <error>") and every
// use of it answers that error, so the sensor that needs it fails its update
// while the process and the other sensors carry on.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "protocol/bridge_error.h"
#include "sensors/ky/protocol/firmware_image.h"
#include "sensors/ky/protocol/product_table.h"

namespace tavo::sensors::ky::wire {

using SharedFirmware = std::shared_ptr<const FirmwareUpdate>;

// Prepared images over a source of image files (tests give their own source).
class CarriedFirmware {
 public:
  using FileSource = std::function<std::span<const std::uint8_t>(FirmwareImage)>;

  explicit CarriedFirmware(FileSource files);

  std::expected<SharedFirmware, protocol::BridgeError> get(FirmwareImage image);

 private:
  struct Slot {
    std::once_flag once;
    std::optional<std::expected<SharedFirmware, protocol::BridgeError>> value;
  };

  FileSource files_;
  Slot slots_[4];
};

// The program's carried images (carried_image_files.h).
std::expected<SharedFirmware, protocol::BridgeError> carried_firmware(FirmwareImage image);

// Whether the program carries any image at all.
bool carries_firmware_images();

// Logs Warn once, at start, when the program carries no image.
void log_carried_firmware();

}  // namespace tavo::sensors::ky::wire
