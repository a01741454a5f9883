// The fixed facts that several Ky device types read once after connection.
// (The product code of a serial number is wire::product_name_from_serial, in
// protocol/product_name.h.)
#pragma once

#include "protocol/device_records.h"
#include "sensors/ky/driver/ky_sensor.h"

namespace tavo::sensors::ky::driver::static_info {

// Asks the sensor "?in/sampler/offsetwait" (with the inquiry's retries) and
// stores the answer, a decimal u32, in `info.offset_time`. An inquiry failure
// is returned unchanged; an answer that is no decimal u32 gives
// SensorDataParseIntError with the parse failure's text. `info` changes only
// on success, and only in `offset_time`.
KyResult<void> query_offset_wait(KySensor& sensor, protocol::DeviceStaticInfo& info);

}  // namespace tavo::sensors::ky::driver::static_info
