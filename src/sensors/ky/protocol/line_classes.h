// The frames a Ky sensor sends and their classes.
//
// A frame is either a text line (every byte up to and including "\n"; a
// carriage return is an ordinary byte) or a binary sample frame ('~' at a frame
// boundary, see bin_sample_frame.h). Its first byte puts it in one of two
// classes: data (samples, events and anything unexpected, consumed by the
// sample processing) or response (the replies that answer an exchange).
// `bytes` always holds the whole frame. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavo::sensors::ky::wire {

using FrameBytes = std::vector<std::uint8_t>;

enum class KyDataKind : std::uint8_t {
  Sample,          // '+' text sample line
  BinSample,       // '~' binary sample frame
  OldFormatData,   // '@'
  SamplerStopped,  // '#'
  AsyncEvent,      // '&'
  UnknownData,     // anything else
};

enum class KyResponseKind : std::uint8_t {
  CommandReply,     // '<' answers an action ('>')
  InquiryReply,     // '=' answers an inquiry ('?')
  ErrorReply,       // '^'
  BootLoaderReply,  // '*' answers a boot-loader command ('*')
  SerialOverrun,    // exactly "Serial overrun error\n"
};

enum class KyLineClass : std::uint8_t { Data, Response };

struct KyDataLine {
  KyDataKind kind = KyDataKind::UnknownData;
  FrameBytes bytes;

  // The frame decoded as UTF-8, invalid sequences replaced by U+FFFD.
  std::string text() const;
  // What logs and error texts show: the text, or for a binary frame its bytes
  // as a decimal list ("[126, 1, 0, ...]").
  std::string display() const;
  bool operator==(const KyDataLine&) const = default;
};

struct KyResponseLine {
  KyResponseKind kind = KyResponseKind::CommandReply;
  FrameBytes bytes;

  std::string text() const;
  std::string display() const { return text(); }
  bool operator==(const KyResponseLine&) const = default;
};

// One cut frame with its class: the index of the alternative is the class.
using KyFrame = std::variant<KyDataLine, KyResponseLine>;

inline KyLineClass line_class(const KyFrame& frame) {
  return frame.index() == 0 ? KyLineClass::Data : KyLineClass::Response;
}

// Names the sensor ("KySensor (<label>)") in log lines; called only when a
// record is written.
using SensorLabel = std::function<std::string()>;

// Classes `bytes` (a whole frame, at least one byte) by its first byte and
// writes the log line the class asks for: Debug "KySensor ({}) {:?}" for '@',
// '#', '&', '<', '=', '*'; Warn for "Serial overrun error\n"; Error for '^';
// Error "KySensor ({}) Unknown data line {}" for a line that starts with
// neither a class character nor 'S' (an empty line included).
KyFrame classify_frame(FrameBytes bytes, const SensorLabel& label);

}  // namespace tavo::sensors::ky::wire
