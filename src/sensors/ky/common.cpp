/*
 * Asks a sensor for its sampler offset wait and stores the number in the static device info, for
 * device types to share.
 */
#include "sensors/ky/common.h"

#include "sensors/ky/decimal.h"
#include "sensors/ky/device_comms.h"

namespace tavo::sensors::ky::common {

KyResult<void> query_offset_wait(KySensor& sensor, protocol::DeviceStaticInfo& info) {
  auto answer = device_comms::inquire(sensor, "?in/sampler/offsetwait\n");
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto offset = parse_decimal<std::uint32_t>(*answer);
  if (!offset) {
    return std::unexpected(
        BridgeError::SensorDataParseIntError(std::string(parse_int_error_text(offset.error()))));
  }
  // Written only after a successful parse, so a failure leaves `info` unchanged.
  info.offset_time = *offset;
  return {};
}

}  // namespace tavo::sensors::ky::common
