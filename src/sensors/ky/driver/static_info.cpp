/*
 * Sends one inquiry and parses the reply into a local value; the caller's record is written only
 * after both steps succeed, so neither error return can leave it half changed.
 */
#include "sensors/ky/driver/static_info.h"

#include "sensors/ky/driver/device_comms.h"
#include "sensors/ky/protocol/decimal.h"

namespace tavo::sensors::ky::driver::static_info {

KyResult<void> query_offset_wait(KySensor& sensor, protocol::DeviceStaticInfo& info) {
  auto answer = device_comms::inquire(sensor, "?in/sampler/offsetwait\n");
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto offset = wire::parse_decimal<std::uint32_t>(*answer);
  if (!offset) {
    return std::unexpected(BridgeError::SensorDataParseIntError(
        std::string(wire::parse_int_error_text(offset.error()))));
  }
  info.offset_time = *offset;
  return {};
}

}  // namespace tavo::sensors::ky::driver::static_info
