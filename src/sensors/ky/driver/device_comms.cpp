/*
 * Exchanges command lines and replies with a Ky sensor over its transport. Bytes pass from the
 * transport through the sensor's line reader, which cuts them into frames, and then into one queue
 * for responses and one for data. transact writes a line and polls until the response queue has an
 * entry; command and inquire build on it and check the kind of reply. Sample data that arrives
 * meanwhile stays queued for later processing. The queues and the line reader belong to the sensor
 * and carry over between calls, which is why old responses are cleared before each write.
 */
#include "sensors/ky/driver/device_comms.h"

#include <vector>

#include "util/debug_text.h"
#include "util/log.h"
#include "util/utf8.h"

namespace tavo::sensors::ky::driver::device_comms {

namespace {

using protocol::KySensorError;

// Compared byte for byte, newline included, so the same words ending in "\r\n" do not match.
constexpr std::string_view kHardwareErrorStop = "#Sampler stopped, Hardware error\n";

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// `text` without its first and its last code point.
std::string strip_first_and_last(std::string text) {
  if (text.size() < 2) return {};
  // Walks back over UTF-8 continuation bytes to where the last code point starts. For
  // "=caf\xc3\xa9" it moves from 5 to 4 and the result is "caf". Stopping at 1 keeps the length
  // from going below zero.
  std::size_t end = text.size() - 1;
  while (end > 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(1, end - 1);
}

long long whole_ms(util::Clock::Duration span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

// Queues each frame by its class.
void queue_frames(KySensor& sensor, std::vector<wire::KyFrame>& frames) {
  // A frame is either a data line or a response line, so whatever is not data can be taken as a
  // response. The order within each queue is the order of arrival.
  for (auto& frame : frames) {
    if (auto* line = std::get_if<wire::KyDataLine>(&frame))
      sensor.data_lines.push_back(std::move(*line));
    else
      sensor.responses.push_back(std::get<wire::KyResponseLine>(std::move(frame)));
  }
}

}  // namespace

KyResult<std::size_t> read_lines(KySensor& sensor) {
  auto received = sensor.transport->read(std::nullopt);
  // A read time-out is no failure here; it falls through and counts as an idle read.
  if (!received && received.error().kind() != BridgeError::Kind::SensorReadTimeout)
    return std::unexpected(std::move(received.error()));
  const wire::SensorLabel label = [&sensor] { return sensor.label(); };
  std::vector<wire::KyFrame> frames;
  // The first test guards the second, since `received` holds no value after a time-out.
  const bool idle = !received || received->empty();
  if (idle)
    sensor.line_reader.note_idle(label, frames);
  else
    sensor.line_reader.read_frames(*received, label, frames);
  // Idle reads queue frames too, because note_idle may release some that the reader was holding
  // back.
  queue_frames(sensor, frames);
  return idle ? 0 : received->size();
}

void clear_leftover_response(KySensor& sensor) {
  while (!sensor.responses.empty()) {
    const wire::KyResponseLine line = std::move(sensor.responses.front());
    sensor.responses.pop_front();
    TAVO_WARN("Clearing leftover response for KySensor ({}) {}", sensor.label(), line.display());
  }
}

KyResult<wire::KyResponseLine> transact(KySensor& sensor, std::span<const std::uint8_t> line) {
  // A reply that came too late for an earlier command would otherwise be taken as the answer to
  // this one.
  clear_leftover_response(sensor);
  // Covers the write as well, for the duration in the error log. The time limit uses t1, taken
  // after the write, so a slow write does not shorten the wait.
  const auto t0 = sensor.clock.now();
  const auto failed = [&](BridgeError error) -> KyResult<wire::KyResponseLine> {
    TAVO_ERROR("Read response failed for KySensor ({}) after {} ms", sensor.label(),
               whole_ms(sensor.clock.now() - t0));
    return std::unexpected(std::move(error));
  };

  const auto written = sensor.transport->write(line);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written == 0) return std::unexpected(BridgeError(KySensorError::NoBytes()));
  TAVO_DEBUG("For {}, wrote {} bytes, command: {}", sensor.label(), *written,
             util::debug_text(util::utf8::make_valid(as_chars(line))));

  const auto t1 = sensor.clock.now();
  auto read = read_lines(sensor);
  while (true) {
    if (!read) return failed(std::move(read.error()));
    // Looked at before the time limit, so a reply fetched by the last poll still counts. Further
    // responses stay queued until the next exchange clears them.
    if (!sensor.responses.empty()) {
      wire::KyResponseLine response = std::move(sensor.responses.front());
      sensor.responses.pop_front();
      return response;
    }
    // The comparison is strict: at exactly 1200 ms one more poll follows, so with 2 ms steps the
    // wait ends at 1202 ms.
    if (sensor.clock.now() - t1 > kResponseTimeout) {
      return failed(BridgeError::SensorReadTimeout(
          std::chrono::duration_cast<std::chrono::nanoseconds>(kResponseTimeout)));
    }
    sensor.clock.sleep(kPollInterval);
    read = read_lines(sensor);
  }
}

KyResult<wire::KyResponseLine> transact(KySensor& sensor, std::string_view line) {
  return transact(sensor, as_bytes(line));
}

KyResult<std::optional<std::string>> command(KySensor& sensor, std::string_view line) {
  auto response = transact(sensor, line);
  if (!response) return std::unexpected(std::move(response.error()));
  const std::string text = response->text();
  if (response->kind == wire::KyResponseKind::CommandReply) {
    if (text == "<OK\n") return std::nullopt;
    // The size test admits "<OK \n", whose 5 bytes give an empty text, which differs from the
    // nullopt of "<OK\n". For "<OK 150000\n" 6 of the 11 bytes remain.
    if (text.size() > 4 && text.starts_with("<OK ") && text.ends_with('\n'))
      return text.substr(4, text.size() - 5);
  }
  return std::unexpected(BridgeError(
      KySensorError::CommandResponse(fmt::format("Invalid command response: {}", text))));
}

KyResult<std::string> inquire(KySensor& sensor, std::string_view line) {
  // Counts the attempts still left after the current one: 2, 1, 0. A time-out writes the same line
  // again; other errors and replies of the wrong kind end the inquiry at once.
  for (int attempts_left = kInquiryAttempts - 1;; --attempts_left) {
    auto response = transact(sensor, line);
    if (!response) {
      if (response.error().kind() != BridgeError::Kind::SensorReadTimeout)
        return std::unexpected(std::move(response.error()));
      TAVO_WARN("For {}, inquiry timed-out, retrying (attempts remaining: {})", sensor.label(),
                attempts_left);
      if (attempts_left == 0) return std::unexpected(BridgeError(KySensorError::NoBytes()));
      continue;
    }
    if (response->kind != wire::KyResponseKind::InquiryReply) {
      return std::unexpected(BridgeError(KySensorError::InquiryResponse(
          fmt::format("Invalid inquiry response: {}", response->display()))));
    }
    return strip_first_and_last(response->text());
  }
}

KyResult<bool> clear_leftover_data(KySensor& sensor) {
  auto read = read_lines(sensor);
  if (!read) return std::unexpected(std::move(read.error()));
  // A read of 0 bytes has already told the line reader about the pause inside read_lines, so this
  // is needed only after real data.
  if (*read > 0) {
    // Everything pending has been read: a frame that waits only for what
    // follows its end is decided as where the sensor pauses.
    std::vector<wire::KyFrame> frames;
    sensor.line_reader.note_idle([&sensor] { return sensor.label(); }, frames);
    queue_frames(sensor, frames);
  }
  // Comes after the second queueing, so that responses released by the pause are drained too.
  clear_leftover_response(sensor);
  bool sampler_stopped = false;
  while (!sensor.data_lines.empty()) {
    const wire::KyDataLine line = std::move(sensor.data_lines.front());
    sensor.data_lines.pop_front();
    if (line.kind == wire::KyDataKind::SamplerStopped) {
      TAVO_WARN("KySensor ({}) found string-response in the queue: '{}'", sensor.label(),
                trimmed(line.text()));
      // Assigned, not accumulated: the last stop line decides. Another reason followed by the
      // hardware error gives false.
      sampler_stopped = as_chars(line.bytes) != kHardwareErrorStop;
    } else {
      TAVO_WARN("KySensor ({}) found leftover data in the queue: '{}'", sensor.label(),
                line.display());
    }
  }
  // What remains now is an unfinished frame, such as "+12" without its newline, which counts as 3
  // bytes.
  if (const std::size_t leftover = sensor.line_reader.clear(); leftover > 0) {
    TAVO_WARN("KySensor ({}) cleared leftover bytes from line reader {}", sensor.label(), leftover);
  }
  return sampler_stopped;
}

}  // namespace tavo::sensors::ky::driver::device_comms
