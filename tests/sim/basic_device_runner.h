// The basic device runner: a family's runner while its driver is left out (as
// in the back end's own tests). It completes an identity still awaited from
// what the transport's listing told, then answers the back end and reports the
// device's record, without driving the device.
#pragma once

#include <optional>

#include "transport/device_channels.h"
#include "transport/sensor_family.h"
#include "transport/sensor_transport.h"

namespace sim {

// The transport's identity with the device's facts moved in.
tavo::transport::SensorId current_identity(const tavo::transport::SensorTransport& transport);

tavo::transport::DeviceRunner basic_device_runner();

// The service of a basic runner, on the device thread: answers StatusCheck
// and every Command with Ack, puts the device's record on the event channel
// for DevicesInfo, and returns on Restart, CloseDevices, CloseDevice with the
// device's own serial number, or when the message channel closes (Info "Rx
// close for <product> (<instance id>) serial <serial number>").
void serve_basic_device(tavo::transport::SensorTransport& transport,
                        std::optional<std::uint8_t> usb_root_hub,
                        tavo::transport::SensorMessageReceiver& messages,
                        const tavo::transport::SensorResponseSender& responses,
                        const tavo::transport::EventSender& events);

}  // namespace sim
