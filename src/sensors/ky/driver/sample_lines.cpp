/*
 * Empties a sensor's queue of data lines and turns each line into what the program needs from it.
 * Samples become client events on the event queue, a sampler start becomes a response with the
 * clock reading, and a sampler stop is reported in a device record and followed by a restart.
 * Other lines end in the log or in an error for the caller. The sampling start and the clock
 * reading kept in the sensor decide whether samples and start announcements are accepted, so both
 * must be set before the lines they belong to are processed.
 */
#include "sensors/ky/driver/sample_lines.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "protocol/client_event.h"
#include "sensors/ky/driver/device_types.h"
#include "sensors/ky/driver/ky_clock_reading.h"
#include "sensors/ky/driver/sensor_commands.h"
#include "sensors/ky/protocol/bin_sample_frame.h"
#include "sensors/ky/protocol/event_line.h"
#include "util/debug_text.h"
#include "util/log.h"
#include "util/multi_line_debug.h"

namespace tavo::sensors::ky::driver {

namespace {

using protocol::KySensorError;

template <typename Event>
KyResult<void> send_event(KySensor& sensor, Event event) {
  // Built in place: moving a finished OkEvent in trips a false
  // uninitialised-use warning of g++ 12.
  protocol::ClientEvent client_event;
  // std::get relies on a default-built ClientEvent holding an OkEvent; with another alternative in
  // place it would throw.
  std::get<protocol::OkEvent>(client_event.value).value.emplace<Event>(std::move(event));
  if (!sensor.event_tx.send(std::move(client_event)))
    return std::unexpected(BridgeError::WebsocketError());
  return {};
}

KyResult<void> text_sample(KySensor& sensor, const wire::KyDataLine& line,
                           const transport::SensorId& id) {
  const auto& bytes = line.bytes;
  // The size check comes first because it guards the indexing after it. A sample needs at least
  // one byte behind the comma, so "+0," alone is refused.
  if (bytes.size() <= 3 || bytes[0] != '+' || bytes[2] != ',')
    return std::unexpected(BridgeError::KySensorSampleError(fmt::format(
        "KySensor ({}) unrecognised sample data: {}", id.serial_number, util::debug_text(bytes))));
  protocol::Samples samples;
  samples.channel = static_cast<std::int8_t>(static_cast<std::uint8_t>(bytes[1] - '0'));
  // The values are passed on as the device wrote them, without parsing: "+0,12" gives channel 0
  // and the bytes "12".
  samples.values.assign(bytes.begin() + 3, bytes.end());
  protocol::OkEvent::TimeSeriesData data;
  data.serial_number = id.serial_number;
  data.device_name = id.product_name;
  data.samples.push_back(std::move(samples));
  return send_event(sensor, std::move(data));
}

KyResult<void> bin_sample(KySensor& sensor, const wire::KyDataLine& line,
                          const transport::SensorId& id) {
  const auto& bytes = line.bytes;
  // Bytes 1 and 2, the version and the channel, are read before the full header length is known to
  // be there; more than three bytes cover both.
  if (bytes.size() <= 3)
    return std::unexpected(BridgeError::KySensorSampleError(
        fmt::format("KySensor ({}) unrecognised bin sample data (too short): {}", id.serial_number,
                    util::debug_text(bytes))));
  if (bytes[1] != 1)
    return std::unexpected(BridgeError::KySensorSampleError(fmt::format(
        "KySensor ({}) unrecognised bin sample data version: {}", id.serial_number, bytes[1])));
  protocol::I16Samples samples;
  samples.channel = static_cast<std::int8_t>(bytes[2]);
  // A frame that ends with or within its header still goes to the clients, with no sample bytes.
  if (bytes.size() > wire::kBinFrameHeaderSize)
    samples.bytes.assign(bytes.begin() + wire::kBinFrameHeaderSize, bytes.end());
  if (bytes.size() >= wire::kBinFrameHeaderSize) {
    // The announced count is little-endian: the bytes 44 and 1 mean 44 + 256 = 300 samples of two
    // bytes each.
    const std::size_t announced = std::size_t{bytes[4]} | std::size_t{bytes[5]} << 8;
    // The parity test catches what the division hides: 9 bytes also give 4 samples. A mismatch is
    // only logged, and the frame is sent with the bytes that came.
    if (samples.bytes.size() / 2 != announced || samples.bytes.size() % 2 != 0)
      TAVO_DEBUG("KySensor ({}) bin sample count mismatch: expected {}, got {}", id.serial_number,
                 announced, samples.bytes.size() / 2);
  }
  protocol::OkEvent::BinTimeSeriesData data;
  data.serial_number = id.serial_number;
  data.device_name = id.product_name;
  data.samples.push_back(std::move(samples));
  return send_event(sensor, std::move(data));
}

KyResult<void> sampler_stopped(KySensor& sensor, const wire::KyDataLine& line,
                               const std::string& serial) {
  std::string message = fmt::format("Received sampler stopped event: {}", line.text());
  TAVO_WARN("KySensor ({}) sampler stopped {}", serial, message);
  // Cleared before the record is sent, so that clients see the sampler stopped together with the
  // reason.
  sensor.sampling_start.reset();
  // The text is set directly and not through record_error, so the stop itself does not raise
  // error_count.
  sensor.error = std::move(message);
  // If the record cannot be delivered, the function returns here and no restart is tried.
  if (auto sent = sensor.send_device_info(); !sent) return sent;
  // A failed restart is recorded as an error of its own, which sends another record; the line
  // counts as processed if that one gets through.
  if (auto restarted = restart(sensor); !restarted)
    return sensor.record_error(std::move(restarted.error()));
  return {};
}

KyResult<void> sampler_started(KySensor& sensor, std::uint64_t uptime_us,
                               const std::string& serial) {
  // The announcement gives device up-time only. Without an earlier reading that pairs an up-time
  // with a host instant, it cannot be placed in host time.
  if (!sensor.ky_sync)
    return std::unexpected(BridgeError(KySensorError::SamplerStopped(
        fmt::format("Async message for KySensor ({}) that has no synchronisation time", serial))));
  // Done ahead of the sample period check, so the reading moves forward even when the start goes
  // unreported.
  sensor.ky_sync->advance(uptime_us);
  // The sampling start records the period before it starts the sampler; a
  // start announced without one (a sampler started outside this program) has
  // no report to make.
  if (!sensor.sample_period_us) {
    TAVO_WARN("KySensor ({}) sampler start announced without a sample period; not reported",
              serial);
    return {};
  }
  transport::SensorResponse::StartedOnFrame started{.sample_period_us = *sensor.sample_period_us,
                                                    .usb_root_hub = sensor.usb_root_hub,
                                                    .clock_reading = clock_reading(*sensor.ky_sync),
                                                    .sof_start_frame = sensor.sof_start_frame};
  if (!sensor.response_tx.send(transport::SensorResponse{started})) {
    std::string message =
        fmt::format("Can not send sensor-response {}. KySensor ({}) failed with: {}",
                    util::multi_line_debug(util::debug_text(*sensor.ky_sync)), serial,
                    "SendError { .. }");
    TAVO_ERROR("KySensor ({}) {}", serial, message);
    return std::unexpected(BridgeError::BackendFailed(std::move(message)));
  }
  return {};
}

KyResult<void> async_event(KySensor& sensor, const wire::KyDataLine& line,
                           const std::string& serial) {
  const std::string text = line.text();
  TAVO_DEBUG("For {}, 'AsyncEvent': {}", serial, util::debug_text(text));
  // One refusal text for the faults that say no more than that the line was not understood.
  const auto general_failure = [&] {
    return std::unexpected(BridgeError(KySensorError::CommandResponse(
        fmt::format("Expected async message for KySensor ({}), instead found: {}", serial,
                    util::debug_text(text)))));
  };
  const auto event = wire::parse_event_line(text);
  if (!event) {
    switch (event.error()) {
      case wire::EventLineFault::Unrecognised:
        return general_failure();
      case wire::EventLineFault::UnderflowFormat:
        TAVO_ERROR("KySensor ({}) underflow message with unexpected format: {}", serial,
                   util::debug_text(text));
        return general_failure();
      case wire::EventLineFault::UnderflowChannel:
        return std::unexpected(BridgeError(KySensorError::Other(
            fmt::format("Expected underflow channel for KySensor ({}), instead found: {}", serial,
                        util::debug_text(text)))));
      case wire::EventLineFault::UnderflowIndex:
        return std::unexpected(BridgeError(KySensorError::Other(
            fmt::format("Expected underflow sample index for KySensor ({}), instead found: {}",
                        serial, util::debug_text(text)))));
    }
    // Reached if the fault matches none of the cases above.
    return general_failure();
  }
  if (const auto* failure = std::get_if<wire::AdcReadFailure>(&*event)) {
    std::string message =
        fmt::format("For {}, ADC failed at {}", serial, util::debug_text(failure->at));
    TAVO_ERROR("{}", message);
    return std::unexpected(BridgeError::KySensorSampleError(std::move(message)));
  }
  if (const auto* start = std::get_if<wire::SamplerStart>(&*event))
    return sampler_started(sensor, start->uptime_us, serial);
  // The ADC failure and the sampler start have returned by now; std::get would throw if the event
  // held anything but an underflow.
  const auto& underflow = std::get<wire::OutputUnderflow>(*event);
  // An underflow is a warning and not an error, so the lines after it are still processed.
  TAVO_WARN("KySensor ({}) underflow on channel {} at sample {}. Info: {}", serial,
            underflow.channel, underflow.sample_index,
            sensor.device_type->analog_out_info().value_or(""));
  return {};
}

KyResult<void> process_line(KySensor& sensor, const wire::KyDataLine& line) {
  // The identity is fetched for each line and kept in a local, because `serial` refers into it
  // until the handler returns.
  const transport::SensorId id = sensor.transport->sensor_id();
  const std::string& serial = id.serial_number;
  switch (line.kind) {
    case wire::KyDataKind::Sample:
      // A sample without a sampling start is dropped without an error. This covers samples still
      // queued behind a stop line, as long as no new start has been recorded.
      if (!sensor.sampling_start) {
        TAVO_WARN("KySensor ({}) Dropping sample: {}", serial, util::debug_text(line.bytes));
        return {};
      }
      return text_sample(sensor, line, id);
    case wire::KyDataKind::BinSample:
      if (!sensor.sampling_start) {
        TAVO_WARN("KySensor ({}) Dropping bin data sample: {}", serial,
                  util::debug_text(line.bytes));
        return {};
      }
      return bin_sample(sensor, line, id);
    case wire::KyDataKind::OldFormatData:
      TAVO_WARN("KySensor ({}) OldFormatData: {}", serial, line.text());
      return {};
    case wire::KyDataKind::UnknownData:
      TAVO_WARN("KySensor ({}) UnknownData: {}", serial, line.text());
      return {};
    case wire::KyDataKind::SamplerStopped:
      return sampler_stopped(sensor, line, serial);
    case wire::KyDataKind::AsyncEvent:
      return async_event(sensor, line, serial);
  }
  return {};
}

}  // namespace

// Handles lines in order of arrival and stops at the first error. The failing line is already off
// the queue and is not tried again; those behind it wait for the next call.
KyResult<void> process_data_lines(KySensor& sensor) {
  while (!sensor.data_lines.empty()) {
    // The line is moved out and popped before it is handled, since the handlers get the whole
    // sensor and a restart may change the queue under a reference into it.
    const wire::KyDataLine line = std::move(sensor.data_lines.front());
    sensor.data_lines.pop_front();
    if (auto processed = process_line(sensor, line); !processed) return processed;
  }
  return {};
}

}  // namespace tavo::sensors::ky::driver
