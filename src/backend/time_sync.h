// Start-time offsets: how the starts of the sensors of one start command lie
// against each other, so that clients can line their sample streams up.
// Pure computation on the caller's thread (the command handler's).
#pragma once

#include <vector>

#include "backend/backend_messages.h"
#include "protocol/device_records.h"
#include "util/clock.h"

namespace tavo::backend::time_sync {

// One `TimeOffset` per record that has an effective start, in input order:
// `offset_us` after the earliest start, and the sample periods recorded before
// the reference start (`samples_n`) or missed after it (`pad_samples_n`). The
// reference is the earliest USB-frame start when some sensor started later than
// it, else the latest start. The starts of sensors that report a clock reading
// come from their families (device_sync::start_instants); sensors started on one frame of one
// hub share one start. Empty when the list is empty or a record has neither a
// start time nor a reading; all zeros for a single record or for sensors that
// all started on one frame of one hub. Records without an effective start are
// left out with an Error log line. Counts that would not fit 32 bits are
// clamped; a sample period of 0 counts 0 periods. `clock` gives the current instant.
std::vector<protocol::TimeOffset> start_time_offsets(std::vector<StartTime> records,
                                                     util::Clock& clock);
std::vector<protocol::TimeOffset> start_time_offsets(std::vector<StartTime> records);

}  // namespace tavo::backend::time_sync
