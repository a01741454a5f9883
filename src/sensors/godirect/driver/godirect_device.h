// The thread of one GoDirect device: the state it owns and what it does with
// the back end's messages, its sampling reads, its start report and the
// sample events it sends to every client.
//
// `godirect_device::run` runs on the device's own thread (the HID back end's
// device thread) and is the only user of the state, its `GdDevice` and its
// model; nothing is locked. It talks to the rest of the bridge only through
// the three channel ends. Time comes from the `GdDevice`'s clock (the steady
// clock in the bridge, a virtual one in tests); the loop's pacing sleeps on it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sensors/godirect/driver/gd_device.h"
#include "sensors/godirect/driver/godirect_model.h"
#include "sensors/godirect/driver/read_grid.h"
#include "transport/device_channels.h"

namespace tavo::sensors::godirect::driver {

struct GoDirectDevice {
  GoDirectDevice(GdDevice device, std::unique_ptr<GoDirectModel> model,
                 transport::SensorMessageReceiver messages,
                 transport::SensorResponseSender responses, transport::EventSender events,
                 bool firmware_update_required)
      : messages(std::move(messages)),
        responses(std::move(responses)),
        events(std::move(events)),
        device(std::move(device)),
        model(std::move(model)),
        firmware_update_required(firmware_update_required) {}

  transport::SensorMessageReceiver messages;
  transport::SensorResponseSender responses;
  transport::EventSender events;
  GdDevice device;
  std::unique_ptr<GoDirectModel> model;
  // The text of a rejected configuration, until a report has delivered it.
  std::optional<std::string> pending_error;
  // Set after start-up and by every configuration that is not rejected.
  std::optional<std::uint32_t> sample_period_us;
  // Present exactly while the device samples.
  std::optional<Instant> started_at;
  // Cleared by closing; the thread ends at the start of the next cycle.
  bool alive = true;
  bool firmware_updating = false;
  bool firmware_update_required = false;
  // The read grid's point from which the next read is timed; absent from the
  // start of sampling until the first sample event.
  std::optional<Instant> read_mark;
};

namespace godirect_device {

// Start-up, then cycles of messages, sampling and pacing until the device is
// closed or its message channel is. Success after an orderly end (a failed
// start-up too); the error of a failing step otherwise.
GdResult<void> run(GoDirectDevice& state);

// Applies a period and an optional mode through the model. A rejection with
// InvalidParameters becomes the pending error text; any other outcome records
// `period_us` as the sample period. Never fails.
void configure(GoDirectDevice& state, std::uint32_t period_us, std::optional<std::string> mode);

// Whether the device samples; while it does, a DeviceInfo report goes out
// first (its failure is returned).
GdResult<bool> check_not_sampling(GoDirectDevice& state);

// Not supported by the devices: closes the device, which ends the thread.
void restart(GoDirectDevice& state);

// Stops the measurements (a failure is dropped) and ends the thread at the
// start of its next cycle.
void close(GoDirectDevice& state);

// Called once `run` has ended, however it ended (`ended`: its result, or the
// error of an exception): a device that may still be measuring (a start was
// handled after the close that ends the thread, or a failing step ended it
// while sampling) is told to stop, so that it does not measure for a thread
// that is gone. Not when the thread ended because the transport failed: the
// device cannot be reached then. A failure of the stop is dropped.
void stop_if_measuring(GoDirectDevice& state, const GdResult<void>& ended);

}  // namespace godirect_device
}  // namespace tavo::sensors::godirect::driver
