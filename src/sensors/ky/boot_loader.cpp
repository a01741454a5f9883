/*
 * Reads a Ky sensor's identity over the line exchange and decides from it whether the firmware
 * update goes on. The update entry point looks at the settings first, then reads the identity,
 * asks for a verdict and acts on it. The identity comes from '?' inquiries while the application
 * answers, and from '*' commands otherwise. Both ways fill the same record, so the later steps
 * need not know which one was used. Failures travel up as the error of the result, and progress
 * shows in the log and, for a mock update, in the flags on the sensor.
 */
#include "sensors/ky/boot_loader.h"

#include <chrono>
#include <optional>

#include "app/tavo_settings.h"
#include "sensors/ky/decimal.h"
#include "sensors/ky/device_comms.h"
#include "sensors/ky/device_types.h"
#include "sensors/ky/fw_version.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::ky {

namespace {

using protocol::KySensorError;

struct FirmwareSwitches {
  bool fw_updates = true;
  bool test_fw_updates = false;
};

FirmwareSwitches firmware_switches() {
  const auto settings = app::stored_settings();
  // An empty initializer takes the member defaults above, so missing settings leave updates on and
  // test updates off.
  if (!settings) return {};
  return {settings->fw_updates, settings->test_fw_updates};
}

// Sends one '*' command through transact and accepts a boot-loader reply only. Another kind of
// response is logged and becomes a BootLoaderResponse error, while an exchange error is passed on
// as it is.
KyResult<std::string> boot_loader_command(KySensor& sensor, std::string_view message) {
  auto response = device_comms::transact(sensor, message);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->kind == KyResponseKind::BootLoaderReply) {
    std::string text = response->text();
    // Drops the first and the last byte, so "*12\n" becomes "12". The size test keeps the unsigned
    // subtraction from wrapping on a shorter text, which yields an empty string.
    return text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);
  }
  TAVO_ERROR("KySensor ({}) Invalid boot loader response {}", sensor.label(), response->display());
  return std::unexpected(
      BridgeError(KySensorError::BootLoaderResponse("Invalid boot loader response")));
}

// Parses into eight bits, so "255" is accepted and "256" fails. The parser's error text is carried
// inside SensorDataParseIntError.
KyResult<std::uint8_t> parse_variant(std::string_view text) {
  const auto variant = parse_decimal<std::uint8_t>(text);
  if (!variant)
    return std::unexpected(
        BridgeError::SensorDataParseIntError(std::string(parse_int_error_text(variant.error()))));
  return *variant;
}

// Takes the type that read_device_identity has already received, so that inquiry is not sent
// again. Version and boot-loader version are required; pack time and variant are not.
KyResult<KyDeviceIdentity> read_application_identity(KySensor& sensor, std::string type) {
  KyDeviceIdentity identity;
  identity.state = {.boot_loader_running = false, .device_human_name = std::move(type)};
  auto version = device_comms::inquire(sensor, "?dev/version\n");
  if (!version) return std::unexpected(std::move(version.error()));
  const auto pack_time = device_comms::inquire(sensor, "?dev/packtime\n");
  // A failed pack-time inquiry reaches the parser as nullopt, so the version is still parsed.
  identity.info.firmware_version = parse_fw_version(
      *version, pack_time ? std::optional<std::string_view>(*pack_time) : std::nullopt);
  auto boot_version = device_comms::inquire(sensor, "?dev/bootloaderversion\n");
  if (!boot_version) return std::unexpected(std::move(boot_version.error()));
  identity.info.bootloader_version = parse_fw_version(*boot_version, std::nullopt);
  const auto variant = device_comms::inquire(sensor, "?dev/variant\n");
  // The "0" replaces a failed inquiry only. An answer that arrives but does not parse still fails
  // the whole identity.
  auto parsed = parse_variant(variant ? *variant : "0");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  identity.info.hardware_variant = *parsed;
  return identity;
}

// Here the pack time and the variant are required too: the first command that fails ends the
// reading, and no partly filled identity is returned.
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
  identity.info.firmware_version = parse_fw_version(*version, *pack_time);
  auto boot_version = boot_loader_command(sensor, "*i\n");
  if (!boot_version) return std::unexpected(std::move(boot_version.error()));
  identity.info.bootloader_version = parse_fw_version(*boot_version, std::nullopt);
  auto variant = boot_loader_command(sensor, "*c\n");
  if (!variant) return std::unexpected(std::move(variant.error()));
  auto parsed = parse_variant(*variant);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  identity.info.hardware_variant = *parsed;
  return identity;
}

// Plays an update without touching firmware: clients get one device record with firmware_updating
// set and, after the pause, a second one with both flags cleared. Clearing
// firmware_update_required keeps the next call of update_firmware_if_needed from choosing the mock
// again.
KyResult<void> mock_update(KySensor& sensor) {
  TAVO_INFO("KySensor ({}) performing mock firmware update", sensor.label());
  sensor.firmware_updating = true;
  if (auto sent = sensor.send_device_info(); !sent) return sent;
  sensor.clock.sleep(std::chrono::milliseconds(1500));
  sensor.firmware_updating = false;
  sensor.firmware_update_required = false;
  return sensor.send_device_info();
}

}  // namespace

void BootLoaderState::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "BootLoaderState")
      .field("boot_loader_running", boot_loader_running)
      .field("device_human_name", device_human_name);
}

// Appends to `out` without clearing it. The switch has no default, which lets a compiler warn when
// a new enumerator is not handled.
void fmt_debug(std::string& out, FirmwareUpdateState state) {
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

KyResult<KyDeviceIdentity> read_device_identity(KySensor& sensor) {
  // Whatever the reason for a failed type inquiry, its error is dropped and the boot loader is
  // tried. If that fails as well, the caller sees the boot loader's error.
  if (auto type = device_comms::inquire(sensor, "?dev/type\n"))
    return read_application_identity(sensor, std::move(*type));
  return read_boot_loader_identity(sensor);
}

KyResult<FirmwareUpdateState> check_firmware(KySensor& sensor, const protocol::KySensorInfo& info) {
  TAVO_DEBUG("Current firmware version: {} (for hardware variant: '{}')",
             fw_version_text(info.firmware_version), info.hardware_variant);
  const FirmwareSwitches switches = firmware_switches();
  // Tested before fw_updates, so test updates win here even when updates are switched off.
  if (switches.test_fw_updates) return FirmwareUpdateState::UpdateTest;
  if (!switches.fw_updates) return FirmwareUpdateState::NotRequired;
  // The device type must be set before this call, because it decides what firmware is on offer.
  const IncludedFirmware firmware = sensor.device_type->included_firmware();
  if (firmware.kind == IncludedFirmware::Kind::NoUpdateNeeded) {
    TAVO_DEBUG("Ky Sensor ({}), with hardware revision: {}, does not require an update",
               sensor.label(), info.hardware_variant);
    return FirmwareUpdateState::NotRequired;
  }
  TAVO_WARN("No included firmware for Ky Sensor ({}), with hardware revision: {}", sensor.label(),
            info.hardware_variant);
  return FirmwareUpdateState::NoneAvailable;
}

KyResult<void> update_firmware_if_needed(KySensor& sensor) {
  // Read before any exchange, so that with updates off the sensor receives no command at all.
  // check_firmware reads the settings again for its own verdict.
  const FirmwareSwitches switches = firmware_switches();
  if (!switches.fw_updates) {
    TAVO_DEBUG("Skipping firmware updates for KySensor ({}), disabled via command-line",
               sensor.label());
    return {};
  }
  // The mock path returns before the identity is read; it needs just the flag and the sensor's
  // clock.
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
  // Checked before the jump below, so a blocked sensor is not sent into its boot loader. Being
  // blocked counts as success for the caller.
  if (sensor.firmware_updated_status()) {
    TAVO_INFO("KySensor ({}) firmware upgrade blocked", sensor.label());
    return {};
  }
  // The jump makes sense only from the application; a sensor whose boot loader already runs falls
  // through to the steps below.
  if (*verdict == FirmwareUpdateState::Application && !identity->state.boot_loader_running) {
    TAVO_INFO("KySensor ({}) jumping to bootloader for firmware upgrade.", sensor.label());
    (void)device_comms::command(sensor, ">dev/jumptobootloader\n");
    TAVO_INFO(
        "KySensor ({}) should reboot into the bootloader. Terminating thread to reconnect when "
        "the device is ready.",
        sensor.label());
    // Reported as an error although the jump is intended, because the connection must not be used
    // further. The result of the jump command is ignored, so this is returned either way.
    return std::unexpected(BridgeError::KySensorRebooting());
  }
  TAVO_INFO("KySensor ({}) performing firmware update", sensor.label());
  TAVO_ERROR("KySensor ({}) unable to get firmware update", sensor.label());
  return std::unexpected(BridgeError(KySensorError::FailedUpdate()));
}

}  // namespace tavo::sensors::ky
