// What a Ky sensor thread does with the back end's messages, and the device
// operations the other Ky steps reuse: sampling start on a USB frame agreed
// with the other sensors of its root hub, stop, interval, restart, status
// check, close, identity completion and frame-counter readings.
//
// Every function runs on the sensor's thread and acts on the device through
// the line exchange (device_comms). Errors are BridgeError values; none is
// thrown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/command.h"
#include "sensors/ky/driver/ky_sensor.h"
#include "sensors/ky/driver/ky_sync.h"

namespace tavo::sensors::ky::driver {

// How long a sampling start waits for the other sensors of its start command.
inline constexpr std::chrono::milliseconds kSofBarrierTimeout{500};
// Frames after a fresh counter reading at which a sensor starts on its own.
inline constexpr std::uint16_t kFallbackStartFrames = 5;
// The prepare time assumed when the sensor does not report a readable one.
inline constexpr std::uint32_t kDefaultPrepareUs = 160000;

// Messages a running sensor's thread handles per cycle at most: the rest wait
// for the next cycle, after the samples have been read, however many a client
// sends.
inline constexpr std::size_t kCommandsPerCycle = 16;

// Takes the queued messages without waiting and handles them in order until
// the channel is empty (an empty and a closed channel both end the call); while
// the sensor stays running, the call hands the cycle back after
// `kCommandsPerCycle` messages, and the next call goes on with the rest. Once a
// message has cleared `running` (a close or a restart), everything left in the
// channel is still handled in this call: the thread ends after it. A handler's
// error is recorded on the sensor (record_error) and the handling goes on; the
// call fails only when recording fails, or with the error of the restart a
// back-end Restart asks for. `channel_closed`, when given, is set when the call
// found the channel closed (every sender gone and nothing left).
KyResult<void> handle_command(KySensor& sensor, bool* channel_closed = nullptr);

// True when a command's serial number names this sensor.
bool own_serial(const KySensor& sensor, std::string_view serial_number);

// Interval, channel gains and couplings, analogue output, prepare, a frame
// counter reading, the barrier (or five frames after a fresh reading), the
// start action, Ack, device record. A gain id or coupling holding a control
// character, or an analogue-output channel outside the device's output
// channels, is refused with InvalidParameters before anything is sent.
KyResult<void> start_sampling(KySensor& sensor, const protocol::SensorStartCommand& start);

// Reads "?dev/usbsync": the host instant before the inquiry, its duration,
// the device up-time and frame counter.
KyResult<KySync> usb_sync(KySensor& sensor);
// While idle: `ky_sync` := usb_sync. While sampling: logs and succeeds.
KyResult<void> refresh_usb_sync(KySensor& sensor);

KyResult<void> stop_sampler(KySensor& sensor);
KyResult<void> set_interval(KySensor& sensor, std::uint32_t period_us);
// Clears `running`; the first call per sensor object also sends ">dev/restart"
// and "*q" and counts the restart in the device labels.
KyResult<void> restart(KySensor& sensor);
// True when the frame counter reads (error count reset); false, with the error
// recorded, when it does not.
KyResult<bool> check_status(KySensor& sensor);
// Completes an incomplete identity from "?dev/type" and "?dev/serialnum".
KyResult<void> update_sensor_info(KySensor& sensor);
// Stops a sampling sensor, checks its status and clears `running`.
KyResult<void> close(KySensor& sensor);

}  // namespace tavo::sensors::ky::driver
