// What a sampling Ky sensor sends between exchanges: text sample lines and
// binary sample frames become TimeSeriesData and BinTimeSeriesData events for
// every client, a sampler-stopped line ends sampling and restarts the sensor,
// and '&' event lines report the sampler's start (StartedOnFrame to the back end),
// ADC failures and analogue-output underflows.
//
// Runs on the sensor's thread, called by its read phase.
#pragma once

#include "sensors/ky/driver/ky_sensor.h"

namespace tavo::sensors::ky::driver {

// Processes the queued data lines oldest first until the queue is empty
// (success) or a line fails: the error is returned, that line is gone and the
// later ones stay queued. Sample lines and frames that arrive while not
// sampling are dropped with a Warn log.
KyResult<void> process_data_lines(KySensor& sensor);

}  // namespace tavo::sensors::ky::driver
