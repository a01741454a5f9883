// The life of one Ky sensor on its device thread: identify it, pick its
// device type, settle its firmware (waiting for a user's consent, or blocked
// while a recent update settles), set it up, then cycle every 10 ms: handle
// the back end's messages, read and forward samples while sampling, feed an
// analogue output, and close the sensor after too many errors.
//
// `run` is called once, on the sensor's device thread, which drops the sensor
// afterwards. It sends nothing when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "sensors/ky/driver/ky_sensor.h"

namespace tavo::sensors::ky::driver {

inline constexpr std::chrono::milliseconds kCycle{10};
inline constexpr std::chrono::milliseconds kMinimumCycleSleep{2};
inline constexpr std::chrono::milliseconds kReadPhaseLimit{50};
// More recorded errors than this close the sensor.
inline constexpr std::uint32_t kErrorLimit = 7;

// The right to update firmware: one sensor of the process at a time.
std::mutex& firmware_update_lock();

// Returns success when the sensor was closed, restarted, sent to reboot,
// closed after too many errors, or its message channel closed; an error when
// it could not be identified, its static information could not be read, a
// device record could not be delivered, or a restart failed.
KyResult<void> run(KySensor& sensor);

// How long the main loop sleeps after a cycle that took `elapsed`: up to the
// 10 ms cycle, but at least 2 ms; nothing once the cycle took 10 ms or more.
std::chrono::nanoseconds cycle_sleep(std::chrono::nanoseconds elapsed);

}  // namespace tavo::sensors::ky::driver
