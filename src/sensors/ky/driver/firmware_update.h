// What a Ky sensor says about itself in either of its modes, and the firmware
// decision the sensor thread takes from it.
//
// All functions run on the sensor's thread, block it, and talk through the
// line exchange (device_comms). The carried images are shared read-only; an
// upload works on its own copy. Settings not yet stored count as updates on,
// test updates off. The caller holds the process-wide firmware-update lock
// around update_firmware_if_needed.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/device_records.h"
#include "sensors/ky/driver/ky_sensor.h"
#include "sensors/ky/protocol/firmware_image.h"

namespace tavo::sensors::ky::driver {

struct BootLoaderState {
  bool boot_loader_running = false;
  std::string device_human_name;  // the answer to the type query

  // "BootLoaderState { boot_loader_running: false, device_human_name: "..." }"
  void fmt_debug(std::string& out) const;
};

struct KyDeviceIdentity {
  BootLoaderState state;
  protocol::KySensorInfo info;  // without device_static_info
};

enum class FirmwareUpdateState : std::uint8_t {
  NotRequired = 0,
  Application = 1,
  Bootloader = 2,
  NoneAvailable = 3,
  UpdateTest = 4,
};
// The variant name.
void fmt_debug(std::string& out, FirmwareUpdateState state);

// Application mode when "?dev/type" is answered: "?dev/version" and
// "?dev/packtime" (a failure only drops the pack time), "?dev/bootloaderversion",
// "?dev/variant" ("0" when it fails). Otherwise boot-loader mode: "*t", "*v",
// "*p", "*i", "*c", each failure returned. A variant that is no decimal 0-255
// gives SensorDataParseIntError.
KyResult<KyDeviceIdentity> read_device_identity(KySensor& sensor);

// UpdateTest with test updates on, NotRequired with updates off or for a type
// that needs no update; NoneAvailable when the type carries no image or the
// image is for another hardware variant; otherwise Application when the
// versions differ in any number (older or newer; the pack time does not
// count), else NotRequired. A carried image that fails its checks is an error.
KyResult<FirmwareUpdateState> check_firmware(KySensor& sensor, const protocol::KySensorInfo& info);

// Updates off: success. Test updates with `firmware_update_required`: a mock
// update (flags and device records around a 1.5 s pause). Otherwise the
// identity and verdict are read afresh: NotRequired and NoneAvailable succeed;
// an update blocked by a recent one succeeds; an application-mode sensor with
// verdict Application is sent into its boot loader (KySensorRebooting); any
// other update uploads the type's image (FailedUpdate without one), with
// `firmware_updating` set and a device record before and after.
KyResult<void> update_firmware_if_needed(KySensor& sensor);

// Records the update's start, sends every packet (three attempts each, only
// the reply "OK" counts; FailedUpdate after three refusals), ends with
// "*f <bytes> <crc32 as {:#10x}>", records the completion and jumps to the
// application. A failed jump is the sensor rebooting (KySensorRebooting);
// otherwise the identity is read again: still another version is FailedUpdate,
// and a sensor still in its boot loader is told to jump once more.
KyResult<void> upload_firmware(KySensor& sensor, wire::FirmwareUpdate update);

// Drains what is left, sends "*b" (the reply is not examined), drains again.
KyResult<void> jump_to_application(KySensor& sensor);

}  // namespace tavo::sensors::ky::driver
