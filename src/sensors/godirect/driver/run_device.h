// The GoDirect driver as the HID transport runs it: `godirect_runner` sets a
// device up (completing its identity) and returns the run that serves it on
// the device thread; `run_device` picks the device's model from its order
// code and runs its device thread until it ends.
#pragma once

#include "sensors/godirect/driver/gd_device.h"
#include "sensors/godirect/driver/godirect_model.h"
#include "transport/device_channels.h"
#include "transport/device_labels.h"
#include "transport/sensor_family.h"

namespace tavo::sensors::godirect::driver {

// Runs the device thread of `device` with the model of its order code, stops
// the device's measurements if it may still be measuring
// (`godirect_device::stop_if_measuring`), then drops the device (which sends
// DISCONNECT and closes the transport) before it logs how the thread ended;
// returns the thread's result. An exception inside ends only this device: it
// is logged and returned as UnknownOrOther.
// The firmware-update-required flag of its reports is the stored settings'
// `test_fw_updates` switch (off while no settings are stored).
GdResult<void> run_device(GdDevice device, transport::SensorMessageReceiver messages,
                          transport::SensorResponseSender responses, transport::EventSender events);
// The same with a model chosen by the caller.
GdResult<void> run_device(GdDevice device, std::unique_ptr<GoDirectModel> model,
                          transport::SensorMessageReceiver messages,
                          transport::SensorResponseSender responses, transport::EventSender events);

// The GoDirect family's runner: `GdDevice::init` on the transport, then
// `run_device`. `clock` and `labels` must outlive every device started.
transport::DeviceRunner godirect_runner(
    util::Clock& clock = util::steady_clock(),
    transport::DeviceLabels& labels = transport::device_labels::table());

}  // namespace tavo::sensors::godirect::driver
