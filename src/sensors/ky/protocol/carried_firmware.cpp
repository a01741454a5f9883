/*
 * Prepares firmware images on demand and keeps each outcome, whether packets, null or error, in a
 * slot that later requests read. The free functions apply this to the image files linked into the
 * program.
 */
#include "sensors/ky/protocol/carried_firmware.h"

#include "sensors/ky/protocol/carried_image_files.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::ky::wire {

CarriedFirmware::CarriedFirmware(FileSource files) : files_(std::move(files)) {}

std::expected<SharedFirmware, protocol::BridgeError> CarriedFirmware::get(FirmwareImage image) {
  Slot& slot = slots_[static_cast<std::size_t>(image) % std::size(slots_)];
  // Concurrent callers wait here until the slot is filled. Each path through the lambda must set
  // the value, because it is dereferenced below without a check.
  std::call_once(slot.once, [&] {
    const auto file = files_(image);
    if (file.empty()) {
      // A null pointer is stored as a success, so callers must test the pointer as well as the
      // result.
      slot.value = SharedFirmware();
      return;
    }
    auto parsed = parse_firmware_file(file);
    if (!parsed) {
      TAVO_ERROR("Invalid firmware: {}: {}", firmware_image_file(image),
                 util::debug_text(parsed.error()));
      slot.value = std::unexpected(std::move(parsed.error()));
      return;
    }
    slot.value = std::make_shared<const FirmwareUpdate>(std::move(*parsed));
  });
  return *slot.value;
}

std::expected<SharedFirmware, protocol::BridgeError> carried_firmware(FirmwareImage image) {
  // Initialised on the first call, which C++ makes thread-safe, and shared by the whole process.
  static CarriedFirmware images(carried_image_file);
  return images.get(image);
}

bool carries_firmware_images() {
  for (const auto image : {FirmwareImage::BioPotential, FirmwareImage::Force500gV2,
                           FirmwareImage::GalvanicSkinResponse, FirmwareImage::Stimulator})
    if (!carried_image_file(image).empty()) return true;
  return false;
}

void log_carried_firmware() {
  if (!carries_firmware_images())
    TAVO_WARN(
        "No Ky firmware images are built in: Ky sensor firmware is never updated, and no "
        "update is offered");
}

}  // namespace tavo::sensors::ky::wire
