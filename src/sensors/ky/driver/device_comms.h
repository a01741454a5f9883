// The line exchange with a Ky sensor: reading frames into the sensor's
// queues, writing one command line and waiting for the response that answers
// it, and draining what is left over.
//
// Every function runs on the sensor's thread and paces its waits with the
// sensor's clock. Response lines go to `responses`, which only the exchange
// consumes; data lines go to `data_lines` and stay there, in arrival order,
// for the sample processing.
//
// Command lines are written as given, newline included: '?' inquiries are
// answered by '=' lines, '>' actions by '<' lines, '*' boot-loader commands by
// '*' lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sensors/ky/driver/ky_sensor.h"

namespace tavo::sensors::ky::driver::device_comms {

// How long an exchange waits for its response after the write, and how often
// it polls the transport meanwhile.
inline constexpr std::chrono::milliseconds kResponseTimeout{1200};
inline constexpr std::chrono::milliseconds kPollInterval{2};
inline constexpr int kInquiryAttempts = 3;

// One transport read (the transport's own time-out) cut into frames and
// queued. Returns the number of bytes read: 0 for an empty read or a read
// time-out, which tells the line reader that the sensor had nothing more to
// send (it may then give up a stale binary frame and queue what followed it).
// Other transport errors are returned unchanged.
KyResult<std::size_t> read_lines(KySensor& sensor);

// Empties `responses`, each line with a Warn log.
void clear_leftover_response(KySensor& sensor);

// Writes `line` and returns the first response line of any kind that arrives
// after it. Responses left from earlier exchanges are discarded first. Fails
// with the transport's error, with NoBytes when nothing was written, or with
// SensorReadTimeout(1200 ms) when no response came within 1200 ms of the write.
KyResult<wire::KyResponseLine> transact(KySensor& sensor, std::span<const std::uint8_t> line);
KyResult<wire::KyResponseLine> transact(KySensor& sensor, std::string_view line);

// An action: "<OK\n" gives no text, "<OK <text>\n" the text (possibly empty).
// Any other response fails with CommandResponse("Invalid command response: ...").
KyResult<std::optional<std::string>> command(KySensor& sensor, std::string_view line);

// An inquiry: the answer of its '=' line without the '=' and the final
// character. Up to three attempts while the sensor stays silent, then NoBytes;
// any other response fails with InquiryResponse("Invalid inquiry response: ...").
KyResult<std::string> inquire(KySensor& sensor, std::string_view line);

// Reads once, then drains the response queue, the data queue and the line
// reader, with a Warn log for what was found. True when the last
// sampler-stopped line drained is not "#Sampler stopped, Hardware error\n".
KyResult<bool> clear_leftover_data(KySensor& sensor);

}  // namespace tavo::sensors::ky::driver::device_comms
