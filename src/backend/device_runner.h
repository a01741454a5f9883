// What runs on a device thread: one runner per device kind.
//
// The back end opens a device through its transport back end and hands the
// opened transport to the runner of its kind on the device's own thread: the
// Ky driver for sensors behind the Dravon driver (`ky`, called by the Dravon
// back end's device thread once the sensor is opened and identified), and the
// GoDirect driver for HID devices (`godirect`, which must complete the
// device's identity through its transport soon after it starts: the back end
// waits up to 3.1 s for it). Both serve the thread's sensor message channel
// until it closes, answering every message on the response channel.
//
// `basic_device_runners` are what the back end uses until the device drivers
// plug theirs in: they identify the device, answer the back end and report
// the device's record, without driving the device. The drivers sit above the
// back end, so the bridge's back-end factory (server/usb_sensor_backend.h)
// plugs theirs in: `sensors::ky::ky_sensor_factory` and
// `sensors::godirect::device_start`.
#pragma once

#include <optional>

#include "backend/active_sensor.h"
#include "backend/dravon_context.h"
#include "backend/sensor_transport.h"
#include "backend/usbhid_context.h"

namespace tavo::backend {

struct DeviceRunners {
  dravon::context::KySensorFactory ky;
  usbhid::GoDirectStart godirect;
};

DeviceRunners basic_device_runners();

// The service of a basic runner, on the device thread: answers StatusCheck
// and every Command with Ack, puts the device's record on the event channel
// for DevicesInfo, and returns on Restart, CloseDevices, CloseDevice with the
// device's own serial number, or when the message channel closes (Info "Rx
// close for <product> (<instance id>) serial <serial number>").
void serve_basic_device(SensorTransport& transport, std::optional<std::uint8_t> usb_root_hub,
                        SensorMessageReceiver& messages, const SensorResponseSender& responses,
                        const EventSender& events);

}  // namespace tavo::backend
