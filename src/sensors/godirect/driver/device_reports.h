// The two records a GoDirect device thread sends its clients: `DeviceInfo`
// (with its modes inside) and `GoDirectModesInfo`. Both carry the thread's
// pending error text; a report that reaches the event channel clears it, one
// that does not (the channel is closed: WebsocketError) leaves it in place.
// Called only on the device thread that owns the state.
#pragma once

#include "protocol/device_records.h"
#include "sensors/godirect/driver/godirect_device.h"

namespace tavo::sensors::godirect::driver::godirect_device {

// The modes record: the transport's identity, the model's name and modes,
// whether the device samples, and the pending error text (left in place).
protocol::GoDirectModesInfo modes_info(const GoDirectDevice& state);

GdResult<void> send_modes_info(GoDirectDevice& state);
GdResult<void> send_device_info(GoDirectDevice& state);

}  // namespace tavo::sensors::godirect::driver::godirect_device
