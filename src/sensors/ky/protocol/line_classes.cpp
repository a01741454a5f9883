/*
 * Sorts whole frames into data and responses by their first byte and logs those that call for it.
 * classify_frame takes ownership of the bytes, writes the log line while they are still there,
 * then moves them into the variant alternative that stands for the class. Text and binary sample
 * frames are passed on without a log line. Decoding to text happens on request or for a log line,
 * so the stored bytes stay exactly as received.
 */
#include "sensors/ky/protocol/line_classes.h"

#include <string>

#include "util/debug_text.h"
#include "util/log.h"
#include "util/utf8.h"

namespace tavo::sensors::ky::wire {

namespace {

// The "\n" is part of the comparison, so the same words ending in "\r\n" are unknown data.
constexpr std::string_view kSerialOverrunLine = "Serial overrun error\n";

// Borrows the vector's storage, so the view ends with it or when the bytes are moved away.
std::string_view as_chars(const FrameBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string lossy_text(const FrameBytes& bytes) { return util::utf8::make_valid(as_chars(bytes)); }

std::string quoted(const FrameBytes& bytes) {
  std::string out;
  util::append_quoted(out, lossy_text(bytes));
  return out;
}

// "KySensor (<label>) <the frame's text, quoted>".
template <log::Level level>
void log_frame([[maybe_unused]] const SensorLabel& label,
               [[maybe_unused]] const FrameBytes& bytes) {
  TAVO_LOG(level, "KySensor ({}) {}", label(), quoted(bytes));
}

KyFrame data(KyDataKind kind, FrameBytes bytes) { return KyDataLine{kind, std::move(bytes)}; }
KyFrame response(KyResponseKind kind, FrameBytes bytes) {
  return KyResponseLine{kind, std::move(bytes)};
}

}  // namespace

std::string KyDataLine::text() const { return lossy_text(bytes); }

std::string KyDataLine::display() const {
  // Samples are numbers, not text; decoding them as UTF-8 would replace bytes and hide their
  // values.
  if (kind == KyDataKind::BinSample) return util::debug_text(bytes);
  return text();
}

std::string KyResponseLine::text() const { return lossy_text(bytes); }

KyFrame classify_frame(FrameBytes bytes, const SensorLabel& label) {
  // front() is undefined on an empty vector, so an empty frame is given '\0' and ends in the
  // default case as unknown data.
  switch (bytes.empty() ? '\0' : static_cast<char>(bytes.front())) {
    case '+':
      return data(KyDataKind::Sample, std::move(bytes));
    case '~':
      return data(KyDataKind::BinSample, std::move(bytes));
    case '@':
      // Logging has to come before the move in the next statement, which hands the bytes over to
      // the result; the same order holds in the cases below.
      log_frame<log::Level::Debug>(label, bytes);
      return data(KyDataKind::OldFormatData, std::move(bytes));
    case '#':
      log_frame<log::Level::Debug>(label, bytes);
      return data(KyDataKind::SamplerStopped, std::move(bytes));
    case '&':
      log_frame<log::Level::Debug>(label, bytes);
      return data(KyDataKind::AsyncEvent, std::move(bytes));
    case '<':
      log_frame<log::Level::Debug>(label, bytes);
      return response(KyResponseKind::CommandReply, std::move(bytes));
    case '=':
      log_frame<log::Level::Debug>(label, bytes);
      return response(KyResponseKind::InquiryReply, std::move(bytes));
    case '^':
      log_frame<log::Level::Error>(label, bytes);
      return response(KyResponseKind::ErrorReply, std::move(bytes));
    case '*':
      log_frame<log::Level::Debug>(label, bytes);
      return response(KyResponseKind::BootLoaderReply, std::move(bytes));
    case 'S':
      if (as_chars(bytes) == kSerialOverrunLine) {
        log_frame<log::Level::Warn>(label, bytes);
        return response(KyResponseKind::SerialOverrun, std::move(bytes));
      }
      // Other lines starting with 'S' are passed on as unknown data without a log line, unlike
      // those of the default case.
      return data(KyDataKind::UnknownData, std::move(bytes));
    default:
      // The text is not quoted here, so the line's own "\n" ends up in the message.
      TAVO_ERROR("KySensor ({}) Unknown data line {}", label(), lossy_text(bytes));
      return data(KyDataKind::UnknownData, std::move(bytes));
  }
}

}  // namespace tavo::sensors::ky::wire
