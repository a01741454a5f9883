// Fuzz target: the Ky line reader and the pure readers of what it cuts.
//
// Input: two bytes that choose how the stream is cut into transport reads (0:
// one read),
// then the bytes a sensor sends. Invariants: the frames do not depend on how
// the bytes arrived (one read, or many small ones); while nothing was
// dropped, the frames and the unread rest are exactly the bytes sent; every
// frame is non-empty, a text line ends at its first "\n", a binary frame is as
// long as its header says. The same bytes arriving while binary frames flow
// (behind well-formed frames of version 1): until the sampler's start or stop
// line ends the flow, every frame is a version-1 binary frame or a plausible
// line, and how the bytes arrived still changes nothing. The same bytes behind
// well-formed text sample lines: up to the first binary frame or the sampler's
// start or stop line, a binary frame is one of version 1, and how the bytes
// arrived changes nothing. Each
// frame then goes through the readers that consume it: its class's texts, the
// binary frame view, the stimulator's status reply, the '&' event lines,
// firmware version texts and strict decimals.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_driver.h"
#include "sensors/ky/protocol/analog_out_protocol.h"
#include "sensors/ky/protocol/bin_sample_frame.h"
#include "sensors/ky/protocol/decimal.h"
#include "sensors/ky/protocol/event_line.h"
#include "sensors/ky/protocol/frame_plausibility.h"
#include "sensors/ky/protocol/fw_version.h"
#include "sensors/ky/protocol/line_reader.h"
#include "util/log.h"

namespace {

using namespace tavo::sensors::ky::wire;
using Bytes = std::vector<std::uint8_t>;

// Counts Warn records: the reader warns when it drops an overlong frame.
class CountingSink final : public tavo::log::Sink {
 public:
  void write(const tavo::log::Record& record) override {
    warnings += record.level == tavo::log::Level::Warn;
  }
  std::size_t warnings = 0;
};

const Bytes& frame_bytes(const KyFrame& frame) {
  return std::visit([](const auto& line) -> const Bytes& { return line.bytes; }, frame);
}

std::vector<KyFrame> read_in_pieces(std::span<const std::uint8_t> stream, std::uint16_t cut_seed,
                                    std::size_t& unread) {
  SensorDataLineReader reader;
  const SensorLabel label = [] { return std::string("KY-WOK-00012"); };
  std::vector<KyFrame> frames;
  std::uint32_t state = cut_seed | 1u;
  std::size_t at = 0;
  if (cut_seed == 0) {
    reader.read_frames(stream, label, frames);
    at = stream.size();
  }
  while (at < stream.size()) {
    state = state * 1103515245u + 12345u;
    // Mostly short reads as a USB transport gives them, now and then a long one.
    const std::size_t length = (state >> 16) % 8 == 0 ? (state >> 8) % 4096 : (state >> 16) % 65;
    const std::size_t take = std::min(stream.size() - at, length);
    reader.read_frames(stream.subspan(at, take), label, frames);
    at += take;
  }
  unread = reader.unread();
  return frames;
}

void check_frame(const KyFrame& frame) {
  const Bytes& bytes = frame_bytes(frame);
  FUZZ_CHECK(!bytes.empty());
  if (bytes[0] == kBinFrameMarker && bytes.size() >= kBinFrameHeaderSize && frame.index() == 0 &&
      std::get<KyDataLine>(frame).kind == KyDataKind::BinSample) {
    FUZZ_CHECK(bin_frame_length(bytes) == bytes.size(), "binary frame of %zu bytes", bytes.size());
    const auto view = parse_bin_sample_frame(bytes);
    FUZZ_CHECK(view.has_value());
    FUZZ_CHECK(view->samples.size() == 2u * view->sample_count);
  } else {
    FUZZ_CHECK(bytes.back() == '\n', "a text line without its end");
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) FUZZ_CHECK(bytes[i] != '\n');
  }

  std::visit([](const auto& line) { (void)line.display(); }, frame);
  const std::string text = std::visit([](const auto& line) { return line.text(); }, frame);
  (void)parse_fw_version(text, text);
  (void)parse_event_line(text);
  const std::string_view body = std::string_view(text).substr(1, text.size() - 1);
  (void)parse_decimal<std::uint8_t>(body);
  (void)parse_decimal<std::uint32_t>(body);
  (void)parse_decimal<std::int64_t>(body);
  if (frame.index() == 1) (void)SamplesStatus::parse(std::get<KyResponseLine>(frame));
}

// Whether a line is the sampler's start or stop line, which ends a flow.
bool sampler_start_or_stop(const Bytes& line) {
  return line[0] == '#' || std::string_view(reinterpret_cast<const char*>(line.data()), line.size())
                               .starts_with("&tInStart");
}

// Well-formed binary frames that start a flow, then `stream`.
Bytes behind_binary_flow(std::span<const std::uint8_t> stream) {
  Bytes out;
  for (std::uint8_t i = 0; i < SensorDataLineReader::kSettledFrames; ++i)
    out.insert(out.end(), {'~', 1, static_cast<std::uint8_t>(i % 2), 0, 2, 0, i, 0x0A, 0x23, i});
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

void check_binary_flow(const std::vector<KyFrame>& frames) {
  for (const auto& frame : frames) {
    const Bytes& bytes = frame_bytes(frame);
    if (bytes[0] == kBinFrameMarker) {
      FUZZ_CHECK(bytes.size() >= kBinFrameHeaderSize && bytes[1] == kBinFrameVersion,
                 "a binary frame of version %d in a flow", bytes.size() > 1 ? bytes[1] : -1);
      continue;
    }
    FUZZ_CHECK(plausible_line_in_binary_flow(bytes, true) == Plausible::Yes,
               "an implausible line of %zu bytes in a flow", bytes.size());
    if (sampler_start_or_stop(bytes)) return;  // the flow ends
  }
}

// Well-formed text sample lines that start a text flow, then `stream`.
Bytes behind_text_flow(std::span<const std::uint8_t> stream) {
  Bytes out;
  for (std::uint8_t i = 0; i < SensorDataLineReader::kSettledFrames; ++i)
    out.insert(out.end(), {'+', static_cast<std::uint8_t>('0' + i % 2), ',', '1', '7', '\n'});
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

void check_text_flow(const std::vector<KyFrame>& frames) {
  for (const auto& frame : frames) {
    const Bytes& bytes = frame_bytes(frame);
    if (bytes[0] == kBinFrameMarker) {
      FUZZ_CHECK(bytes.size() >= kBinFrameHeaderSize && bytes[1] == kBinFrameVersion,
                 "a binary frame of %zu bytes, version %d, among text sample lines", bytes.size(),
                 bytes.size() > 1 ? bytes[1] : -1);
      return;  // binary frames may flow from here on
    }
    if (sampler_start_or_stop(bytes)) return;  // the flow ends
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t cut_seed = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  auto sink = std::make_shared<CountingSink>();
  auto previous = tavo::log::set_sink(sink);
  std::size_t unread_whole = 0, unread_pieces = 0;
  const auto whole = read_in_pieces(stream, 0, unread_whole);  // one read
  const std::size_t warnings_whole = sink->warnings;
  const auto pieces = read_in_pieces(stream, cut_seed, unread_pieces);
  tavo::log::set_sink(std::move(previous));

  FUZZ_CHECK(whole == pieces, "%zu frames against %zu", whole.size(), pieces.size());
  FUZZ_CHECK(unread_whole == unread_pieces);
  if (warnings_whole == 0) {
    Bytes joined;
    for (const auto& frame : whole) {
      const Bytes& bytes = frame_bytes(frame);
      joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    FUZZ_CHECK(joined.size() + unread_whole == stream.size());
    FUZZ_CHECK(std::equal(joined.begin(), joined.end(), stream.begin()));
  }
  for (const auto& frame : whole) check_frame(frame);

  const Bytes flowing = behind_binary_flow(stream);
  sink = std::make_shared<CountingSink>();
  previous = tavo::log::set_sink(sink);
  const auto flow_whole = read_in_pieces(flowing, 0, unread_whole);
  const auto flow_pieces = read_in_pieces(flowing, cut_seed, unread_pieces);
  tavo::log::set_sink(std::move(previous));
  FUZZ_CHECK(flow_whole == flow_pieces, "%zu frames against %zu in a flow", flow_whole.size(),
             flow_pieces.size());
  FUZZ_CHECK(unread_whole == unread_pieces);
  check_binary_flow(flow_whole);

  const Bytes texting = behind_text_flow(stream);
  previous = tavo::log::set_sink(std::make_shared<CountingSink>());
  const auto text_whole = read_in_pieces(texting, 0, unread_whole);
  const auto text_pieces = read_in_pieces(texting, cut_seed, unread_pieces);
  tavo::log::set_sink(std::move(previous));
  FUZZ_CHECK(text_whole == text_pieces, "%zu frames against %zu among text sample lines",
             text_whole.size(), text_pieces.size());
  FUZZ_CHECK(unread_whole == unread_pieces);
  check_text_flow(text_whole);
  return 0;
}
