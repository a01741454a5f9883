// What a Ky sensor says about itself in either of its modes, and the firmware
// decision the sensor thread takes from it.
//
// All functions run on the sensor's thread and talk through the line exchange
// (device_comms). The program carries no firmware images yet: a sensor whose
// type names an image is reported as having none available, and an update
// that would need an image fails with FailedUpdate. Settings not yet stored
// count as updates on, test updates off.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/device_records.h"
#include "sensors/ky/ky_sensor.h"

namespace tavo::sensors::ky {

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

// UpdateTest with test updates on, NotRequired with updates off, otherwise by
// the device type's carried firmware (NoneAvailable while none is carried).
KyResult<FirmwareUpdateState> check_firmware(KySensor& sensor, const protocol::KySensorInfo& info);

// Updates off: success. Test updates with `firmware_update_required`: a mock
// update (flags and device records around a 1.5 s pause). Otherwise the
// identity and verdict are read afresh: NotRequired and NoneAvailable succeed;
// an update blocked by a recent one succeeds; an application-mode sensor with
// verdict Application is sent into its boot loader (KySensorRebooting); any
// other update fails with FailedUpdate while no image is carried.
KyResult<void> update_firmware_if_needed(KySensor& sensor);

}  // namespace tavo::sensors::ky
