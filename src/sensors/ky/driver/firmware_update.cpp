/*
 * Compares the firmware a Ky sensor runs with the image carried for its device type and installs
 * the image through the sensor's boot loader when they differ. update_firmware_if_needed drives
 * this: it reads the identity, gets a verdict from check_firmware and, while the application still
 * runs, sends the device to its boot loader and returns KySensorRebooting. A later call that finds
 * the boot loader answering goes on to upload_firmware, which sends the packets, jumps to the
 * application and checks the identity again. Clients follow the progress through
 * sensor.firmware_updating, announced with send_device_info.
 */
#include "sensors/ky/driver/firmware_update.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "sensors/ky/driver/device_comms.h"
#include "sensors/ky/driver/device_types.h"
#include "sensors/ky/protocol/carried_firmware.h"
#include "sensors/ky/protocol/decimal.h"
#include "sensors/ky/protocol/fw_version.h"
#include "shared/tavo_settings.h"
#include "transport/device_labels.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::ky::driver {

namespace {

using protocol::KySensorError;

// Counts all tries of a packet, the first included, so a packet is sent at most three times.
constexpr int kPacketAttempts = 3;

// The defaults apply when no settings are stored: real updates on, test updates off.
struct FirmwareSwitches {
  bool fw_updates = true;
  bool test_fw_updates = false;
};

// Reads the stored settings anew at each call. update_firmware_if_needed and check_firmware ask
// separately, so neither depends on the other having been called.
FirmwareSwitches firmware_switches() {
  const auto settings = shared::stored_settings();
  if (!settings) return {};
  return {settings->fw_updates, settings->test_fw_updates};
}

// Sends one message and returns the reply without its first and last character, so a
// four-character reply around "OK" yields "OK". A reply shorter than two characters yields an
// empty text. A reply of any other kind is logged and becomes a BootLoaderResponse error.
KyResult<std::string> boot_loader_command(KySensor& sensor, std::span<const std::uint8_t> message) {
  auto response = device_comms::transact(sensor, message);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->kind == wire::KyResponseKind::BootLoaderReply) {
    std::string text = response->text();
    return text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);
  }
  TAVO_ERROR("KySensor ({}) Invalid boot loader response {}", sensor.label(), response->display());
  return std::unexpected(
      BridgeError(KySensorError::BootLoaderResponse("Invalid boot loader response")));
}

KyResult<std::string> boot_loader_command(KySensor& sensor, std::string_view message) {
  return boot_loader_command(
      sensor, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// The variant is an 8-bit number; a text that does not parse as one becomes an error and not a
// default, because the variant decides which image fits the hardware.
KyResult<std::uint8_t> parse_variant(std::string_view text) {
  const auto variant = wire::parse_decimal<std::uint8_t>(text);
  if (!variant)
    return std::unexpected(BridgeError::SensorDataParseIntError(
        std::string(wire::parse_int_error_text(variant.error()))));
  return *variant;
}

// Takes the type from the caller, whose inquiry for it already showed that the application is
// running. The firmware and boot loader versions must be readable, while the pack time may be
// missing.
KyResult<KyDeviceIdentity> read_application_identity(KySensor& sensor, std::string type) {
  KyDeviceIdentity identity;
  identity.state = {.boot_loader_running = false, .device_human_name = std::move(type)};
  auto version = device_comms::inquire(sensor, "?dev/version\n");
  if (!version) return std::unexpected(std::move(version.error()));
  const auto pack_time = device_comms::inquire(sensor, "?dev/packtime\n");
  identity.info.firmware_version = wire::parse_fw_version(
      *version, pack_time ? std::optional<std::string_view>(*pack_time) : std::nullopt);
  auto boot_version = device_comms::inquire(sensor, "?dev/bootloaderversion\n");
  if (!boot_version) return std::unexpected(std::move(boot_version.error()));
  identity.info.bootloader_version = wire::parse_fw_version(*boot_version, std::nullopt);
  const auto variant = device_comms::inquire(sensor, "?dev/variant\n");
  // A failed inquiry counts as variant 0, but a reply that is no valid number still fails the
  // whole identity.
  auto parsed = parse_variant(variant ? *variant : "0");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  identity.info.hardware_variant = *parsed;
  return identity;
}

// Asks the same things in the boot loader's own one-letter commands. Nothing is optional here: the
// first command that fails ends the reading with its error.
KyResult<KyDeviceIdentity> read_boot_loader_identity(KySensor& sensor) {
  KyDeviceIdentity identity;
  identity.state.boot_loader_running = true;
  auto type = boot_loader_command(sensor, "*t\n");
  if (!type) return std::unexpected(std::move(type.error()));
  identity.state.device_human_name = std::move(*type);
  auto version = boot_loader_command(sensor, "*v\n");
  if (!version) return std::unexpected(std::move(version.error()));
  auto pack_time = boot_loader_command(sensor, "*p\n");
  if (!pack_time) return std::unexpected(std::move(pack_time.error()));
  identity.info.firmware_version = wire::parse_fw_version(*version, *pack_time);
  auto boot_version = boot_loader_command(sensor, "*i\n");
  if (!boot_version) return std::unexpected(std::move(boot_version.error()));
  identity.info.bootloader_version = wire::parse_fw_version(*boot_version, std::nullopt);
  auto variant = boot_loader_command(sensor, "*c\n");
  if (!variant) return std::unexpected(std::move(variant.error()));
  auto parsed = parse_variant(*variant);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  identity.info.hardware_variant = *parsed;
  return identity;
}

// Plays an update for the clients without sending the device any firmware: they see the updating
// state for 1.5 s and then a device that needs no update. The pause runs on the sensor's clock, so
// a simulated clock can drive it.
KyResult<void> mock_update(KySensor& sensor) {
  TAVO_INFO("KySensor ({}) performing mock firmware update", sensor.label());
  sensor.firmware_updating = true;
  if (auto sent = sensor.send_device_info(); !sent) return sent;
  sensor.clock.sleep(std::chrono::milliseconds(1500));
  sensor.firmware_updating = false;
  sensor.firmware_update_required = false;
  return sensor.send_device_info();
}

// The carried image of the sensor's device type; none when the type names no
// image. A carried image that fails its checks is an error.
KyResult<wire::SharedFirmware> included_image(const KySensor& sensor) {
  const IncludedFirmware firmware = sensor.device_type->included_firmware();
  // An entry of kind Image without an image also counts as none. The empty pointer is a success
  // value, so callers have to test both the result and the pointer.
  if (firmware.kind != IncludedFirmware::Kind::Image || !firmware.image)
    return wire::SharedFirmware();
  return wire::carried_firmware(*firmware.image);
}

// The record is kept under product name and serial number. Its result is dropped, so trouble with
// the bookkeeping does not stop an update.
void record_update_started(const KySensor& sensor) {
  const auto id = sensor.transport->sensor_id();
  (void)transport::device_labels::firmware_update_started(id.product_name, id.serial_number);
}

void record_update_completed(const KySensor& sensor) {
  const auto id = sensor.transport->sensor_id();
  (void)transport::device_labels::firmware_update_completed(id.product_name, id.serial_number);
}

KyResult<void> send_packet(KySensor& sensor, const wire::FirmwareUpdatePacket& packet) {
  const auto& bytes = packet.bytes();
  TAVO_DEBUG("Firmware packet size: {}, address: {:08X}", bytes.size(), packet.load_address());
  for (int attempt = 0; attempt < kPacketAttempts; ++attempt) {
    // A transport error and a reply other than "OK" are treated alike: the same bytes are sent
    // again. After the last try the caller gets FailedUpdate, not the error of the single attempt.
    auto reply = boot_loader_command(sensor, bytes);
    if (reply && *reply == "OK") return {};
  }
  TAVO_ERROR("KySensor ({}) unable to send firmware update packet {}", sensor.label(),
             util::debug_text(packet));
  return std::unexpected(BridgeError(KySensorError::FailedUpdate()));
}

// Drops the value that clearing returns and keeps just success or error, to suit the functions
// here that return no value.
KyResult<void> clear_leftovers(KySensor& sensor) {
  auto cleared = device_comms::clear_leftover_data(sensor);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  return {};
}

}  // namespace

void BootLoaderState::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "BootLoaderState")
      .field("boot_loader_running", boot_loader_running)
      .field("device_human_name", device_human_name);
}

void fmt_debug(std::string& out, FirmwareUpdateState state) {
  // Without a default label a compiler can warn when a new state is not handled here. A value
  // outside the enumeration adds nothing to the text.
  switch (state) {
    case FirmwareUpdateState::NotRequired:
      out += "NotRequired";
      return;
    case FirmwareUpdateState::Application:
      out += "Application";
      return;
    case FirmwareUpdateState::Bootloader:
      out += "Bootloader";
      return;
    case FirmwareUpdateState::NoneAvailable:
      out += "NoneAvailable";
      return;
    case FirmwareUpdateState::UpdateTest:
      out += "UpdateTest";
      return;
  }
}

// The type inquiry doubles as the test for which program is running. Any failure of it, a
// transport error included, leads to the boot loader's commands, and if those fail too, their
// error is the one returned.
KyResult<KyDeviceIdentity> read_device_identity(KySensor& sensor) {
  if (auto type = device_comms::inquire(sensor, "?dev/type\n"))
    return read_application_identity(sensor, std::move(*type));
  return read_boot_loader_identity(sensor);
}

// Gives the verdict without changing the device. The order of the checks matters: test mode wins
// over everything, then the general switch, then the device type's own rule, and the image is
// looked at last.
KyResult<FirmwareUpdateState> check_firmware(KySensor& sensor, const protocol::KySensorInfo& info) {
  TAVO_DEBUG("Current firmware version: {} (for hardware variant: '{}')",
             wire::fw_version_text(info.firmware_version), info.hardware_variant);
  const FirmwareSwitches switches = firmware_switches();
  if (switches.test_fw_updates) return FirmwareUpdateState::UpdateTest;
  if (!switches.fw_updates) return FirmwareUpdateState::NotRequired;
  const IncludedFirmware firmware = sensor.device_type->included_firmware();
  // Comes before the image lookup, so device types that need no updates do not cause the warning
  // about a missing image.
  if (firmware.kind == IncludedFirmware::Kind::NoUpdateNeeded) {
    TAVO_DEBUG("Ky Sensor ({}), with hardware revision: {}, does not require an update",
               sensor.label(), info.hardware_variant);
    return FirmwareUpdateState::NotRequired;
  }
  auto image = included_image(sensor);
  if (!image) return std::unexpected(std::move(image.error()));
  if (!*image) {
    TAVO_WARN("No included firmware for Ky Sensor ({}), with hardware revision: {}", sensor.label(),
              info.hardware_variant);
    return FirmwareUpdateState::NoneAvailable;
  }
  const wire::FirmwareUpdate& update = **image;
  TAVO_DEBUG("Ky Sensor application firmware image CRC32: {:08X}", update.crc32);
  const wire::FirmwareFileHeader& header = update.header;
  // Checked before the versions, so an image built for other hardware is not offered however its
  // version compares.
  if (header.variant_ver != info.hardware_variant) {
    TAVO_WARN(
        "No included firmware for Ky Sensor ({}), with hardware revision: {}. Found firmware for "
        "hardware revision: {}",
        sensor.label(), info.hardware_variant, header.variant_ver);
    return FirmwareUpdateState::NoneAvailable;
  }
  const protocol::FWVersion image_version = wire::fw_version_from_header(
      header.fw_ver_maj, header.fw_ver_min, header.fw_ver_release, header.fw_pack_time);
  const protocol::FWVersion& current = info.firmware_version;
  // Tests for equality, not for newer or older: a device at 2.1.0 with a carried 2.0.5 gets the
  // verdict Application just like one at 1.9.0. The carried image is the version the device should
  // run.
  if (image_version.maj == current.maj && image_version.min == current.min &&
      image_version.release == current.release && image_version.stage == current.stage &&
      image_version.build == current.build)
    return FirmwareUpdateState::NotRequired;
  TAVO_INFO("KySensor ({}) firmware version mismatch. Updating from {} to {}", sensor.label(),
            wire::fw_version_text(current), wire::fw_version_text(image_version));
  return FirmwareUpdateState::Application;
}

// Returns success when there is nothing to do, when no image fits and when the upgrade is blocked.
// KySensorRebooting is an error by type but means that the caller must end its thread and
// reconnect.
KyResult<void> update_firmware_if_needed(KySensor& sensor) {
  const FirmwareSwitches switches = firmware_switches();
  if (!switches.fw_updates) {
    TAVO_DEBUG("Skipping firmware updates for KySensor ({}), disabled via command-line",
               sensor.label());
    return {};
  }
  // Stands before the identity is read, so a mock update needs no answer from the device.
  if (switches.test_fw_updates && sensor.firmware_update_required) return mock_update(sensor);
  TAVO_DEBUG("Checking for firmware updates, for: '{}'", sensor.label());
  auto identity = read_device_identity(sensor);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto verdict = check_firmware(sensor, identity->info);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (*verdict == FirmwareUpdateState::NotRequired) {
    TAVO_DEBUG("KySensor ({}) firmware is up to date", sensor.label());
    return {};
  }
  if (*verdict == FirmwareUpdateState::NoneAvailable) {
    TAVO_INFO("KySensor ({}) has firmware - no updates available: {}", sensor.label(),
              util::debug_text(identity->info.firmware_version));
    return {};
  }
  TAVO_INFO("KySensor ({}) needs an upgrade: {}", sensor.label(),
            identity->state.device_human_name);
  // Checked before the jump as well as before the upload, so a blocked sensor stays in the program
  // it is running, and the call still succeeds.
  if (sensor.firmware_updated_status()) {
    TAVO_INFO("KySensor ({}) firmware upgrade blocked", sensor.label());
    return {};
  }
  // Packets are boot loader commands, so a running application has to be left first. The reply to
  // the jump is ignored: the connection is given up either way.
  if (*verdict == FirmwareUpdateState::Application && !identity->state.boot_loader_running) {
    TAVO_INFO("KySensor ({}) jumping to bootloader for firmware upgrade.", sensor.label());
    (void)device_comms::command(sensor, ">dev/jumptobootloader\n");
    TAVO_INFO(
        "KySensor ({}) should reboot into the bootloader. Terminating thread to reconnect when "
        "the device is ready.",
        sensor.label());
    return std::unexpected(BridgeError::KySensorRebooting());
  }
  TAVO_INFO("KySensor ({}) performing firmware update", sensor.label());
  // Fetched again because check_firmware returns just its verdict. A failed lookup and an empty
  // one both end as FailedUpdate.
  auto image = included_image(sensor);
  if (!image || !*image) {
    TAVO_ERROR("KySensor ({}) unable to get firmware update", sensor.label());
    return std::unexpected(BridgeError(KySensorError::FailedUpdate()));
  }
  sensor.firmware_updating = true;
  if (auto sent = sensor.send_device_info(); !sent) return sent;
  // The result is held back and returned last, so that a failed upload too clears the updating
  // flag and tells the clients before the error goes up.
  const KyResult<void> uploaded = upload_firmware(sensor, **image);
  sensor.firmware_updating = false;
  if (auto sent = sensor.send_device_info(); !sent) return sent;
  return uploaded;
}

// Works on its own copy of the image, so the shared one stays as it is. The boot loader must be
// running when this is called.
KyResult<void> upload_firmware(KySensor& sensor, wire::FirmwareUpdate update) {
  TAVO_INFO("KySensor ({}) Sending {} firmware update packets.", sensor.label(),
            update.packets.size());
  // Recorded before the first packet, so an update that breaks off leaves a start without a
  // completion.
  record_update_started(sensor);
  const auto started = sensor.clock.now();
  for (const wire::FirmwareUpdatePacket& packet : update.packets) {
    if (auto sent = send_packet(sensor, packet); !sent) return sent;
  }
  // Closes the transfer with the byte total in decimal and the CRC32 in hexadecimal. If this
  // command fails, the update is not recorded as completed.
  const std::string finish = fmt::format("*f {} {:#10x}\n", update.total_bytes, update.crc32);
  if (auto finished = boot_loader_command(sensor, finish); !finished)
    return std::unexpected(std::move(finished.error()));
  TAVO_INFO(
      "KySensor ({}) firmware update finished - sent bytes {}. Took {}ms", sensor.label(),
      update.total_bytes,
      std::chrono::duration_cast<std::chrono::milliseconds>(sensor.clock.now() - started).count());
  // Recorded before the jump, so a device that reboots on the jump, which ends this function
  // early, still has its completion on record.
  record_update_completed(sensor);

  // Any failure of the jump is taken as a reboot, since a device that restarts stops answering.
  // The caller gets KySensorRebooting in place of the original error.
  if (!jump_to_application(sensor)) {
    TAVO_INFO(
        "KySensor ({}) jump to app rebooted the device. Terminating thread to reconnect when the "
        "device is ready.",
        sensor.label());
    return std::unexpected(BridgeError::KySensorRebooting());
  }
  // The upload counts as successful only once the device itself reports the image's version. A
  // verdict of Application at this point means that the versions still differ.
  auto identity = read_device_identity(sensor);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto verdict = check_firmware(sensor, identity->info);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (*verdict == FirmwareUpdateState::Application) {
    TAVO_ERROR("KySensor ({}) failed to update device firmware", sensor.label());
    return std::unexpected(BridgeError(KySensorError::FailedUpdate()));
  }
  // An answering application means the work is done. If the boot loader still answers although the
  // version is right, one more jump is tried.
  if (!identity->state.boot_loader_running) return {};
  if (!jump_to_application(sensor)) {
    TAVO_INFO(
        "KySensor ({}) last ditch jump to app rebooted the device. Terminating thread to reconnect "
        "when the device is ready.",
        sensor.label());
    return std::unexpected(BridgeError::KySensorRebooting());
  }
  return clear_leftovers(sensor);
}

// Clears waiting data first, so that an old reply is not taken for the answer to the jump, and
// again afterwards, so that the next inquiry does not meet remains of the switch. An error from
// any of the three steps is returned; upload_firmware reads it as a reboot.
KyResult<void> jump_to_application(KySensor& sensor) {
  if (auto cleared = clear_leftovers(sensor); !cleared) return cleared;
  TAVO_INFO("KySensor ({}) Jumping to application", sensor.label());
  if (auto jumped = boot_loader_command(sensor, "*b\n"); !jumped)
    return std::unexpected(std::move(jumped.error()));
  return clear_leftovers(sensor);
}

}  // namespace tavo::sensors::ky::driver
