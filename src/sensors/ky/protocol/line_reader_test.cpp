#include "sensors/ky/protocol/line_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "sensors/ky/protocol/bin_sample_frame.h"
#include "sim/ky_frames.h"
#include "util/log.h"

namespace tavo::sensors::ky::wire {
namespace {

using sim::bin_frame;
using sim::bin_header;
using sim::bytes_of;
using sim::concat;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kRing = SensorDataLineReader::kCapacity;

// The bytes of every frame, in order.
std::vector<Bytes> frame_bytes(const std::vector<KyFrame>& frames) {
  std::vector<Bytes> out;
  for (const auto& f : frames) std::visit([&](const auto& line) { out.push_back(line.bytes); }, f);
  return out;
}

// Feeds `stream` in reads of `chunk` bytes, then finds the sensor paused (as
// the sensor thread's next read does: a frame whose end waits for what follows
// it ends there), and collects every frame.
std::vector<Bytes> read_in_chunks(SensorDataLineReader& reader, const Bytes& stream,
                                  std::size_t chunk) {
  std::vector<KyFrame> frames;
  const SensorLabel label = [] { return std::string("KY-WOK-1"); };
  for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
    const auto piece = std::span(stream).subspan(pos, std::min(chunk, stream.size() - pos));
    reader.read_frames(piece, label, frames);
  }
  reader.note_idle(label, frames);
  return frame_bytes(frames);
}

// The frames cut from `stream` given in two reads, split at `split`, and a pause.
std::vector<Bytes> read_in_two(SensorDataLineReader& reader, const Bytes& stream,
                               std::size_t split) {
  std::vector<KyFrame> frames;
  const SensorLabel label = [] { return std::string("s"); };
  reader.read_frames(std::span(stream).first(split), label, frames);
  reader.read_frames(std::span(stream).subspan(split), label, frames);
  reader.note_idle(label, frames);
  return frame_bytes(frames);
}

Bytes joined(const std::vector<Bytes>& frames) {
  Bytes out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

Bytes line_of(char first, std::size_t length) {  // `length` bytes including the final "\n"
  Bytes line(length, 'x');
  line.front() = static_cast<std::uint8_t>(first);
  line.back() = '\n';
  return line;
}

// A stream with every frame form: text lines (a carriage return, an empty
// line, a '~' inside a line) and binary frames (empty, and with a "\n" among
// the samples).
const std::vector<Bytes>& mixed_frames() {
  static const std::vector<Bytes> frames = {
      bytes_of("+1,2,3\n"),
      bytes_of("=1.4.400\r\n"),
      bin_frame(1, {10, 0x0A0A, -1}),
      bytes_of("\n"),
      bytes_of("&tInStart\n"),
      bin_frame(0, {}),
      bytes_of("+a~b\n"),
      bytes_of("<OK 150000\n"),
      bin_frame(7, {0x7E7E}),
      bytes_of("#Sampler stopped, Hardware error\n"),
  };
  return frames;
}

Bytes mixed_stream() {
  Bytes out;
  for (const auto& f : mixed_frames()) out.insert(out.end(), f.begin(), f.end());
  return out;
}

TEST(LineReaderTest, FramesComeOutWholeHoweverTheReadsSplitThem) {
  log::ScopedCapture capture;  // the empty line logs "Unknown data line"
  const Bytes stream = mixed_stream();
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7},
                                  std::size_t{64}, stream.size()}) {
    SensorDataLineReader reader;
    EXPECT_EQ(read_in_chunks(reader, stream, chunk), mixed_frames()) << "reads of " << chunk;
    EXPECT_EQ(reader.unread(), 0u);
  }
  // Every split of the stream into two reads.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SensorDataLineReader reader;
    EXPECT_EQ(read_in_two(reader, stream, split), mixed_frames()) << "split at " << split;
  }
}

TEST(LineReaderTest, FramesAreClassedInArrivalOrder) {
  log::ScopedCapture capture;
  SensorDataLineReader reader;
  const auto frames = reader.read_frames("s", mixed_stream());
  std::vector<KyLineClass> classes;
  for (const auto& f : frames) classes.push_back(line_class(f));
  using enum KyLineClass;
  EXPECT_EQ(classes,
            (std::vector{Data, Response, Data, Data, Data, Data, Data, Response, Data, Data}));
  EXPECT_EQ(std::get<KyDataLine>(frames[2]).kind, KyDataKind::BinSample);
  EXPECT_EQ(std::get<KyDataLine>(frames[9]).kind, KyDataKind::SamplerStopped);
}

TEST(LineReaderTest, AnIncompleteBinaryFrameHoldsBackTheBytesBehindIt) {
  SensorDataLineReader reader;
  // Header of 4 samples (8 bytes), then 2 of them and something that looks like a line.
  const Bytes start = concat({bin_header(4), {1, 2}, bytes_of("+a\n")});
  EXPECT_TRUE(reader.read_frames("s", start).empty());
  EXPECT_EQ(reader.unread(), start.size());
  const auto frames = reader.read_frames("s", concat({{3, 4, 5}, bytes_of("+b\n")}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<KyDataLine>(frames[0]).bytes,
            concat({bin_header(4), {1, 2}, bytes_of("+a\n"), {3, 4, 5}}));
  EXPECT_EQ(std::get<KyDataLine>(frames[1]).bytes, bytes_of("+b\n"));
}

TEST(LineReaderTest, ALineWithoutItsNewlineWaits) {
  SensorDataLineReader reader;
  EXPECT_TRUE(reader.read_frames("s", bytes_of("=1.4")).empty());
  EXPECT_TRUE(reader.read_frames("s", bytes_of(".400\r")).empty());
  const auto frames = reader.read_frames("s", bytes_of("\n+1"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<KyResponseLine>(frames[0]).bytes, bytes_of("=1.4.400\r\n"));
  EXPECT_EQ(reader.unread(), 2u);
}

TEST(LineReaderTest, FramesThatWrapAroundTheRingEndAreCutWhole) {
  SensorDataLineReader reader;
  // A long partial line moves the ring's read position close to its end.
  const Bytes long_line = line_of('+', 32001);
  const Bytes text_after = line_of('@', 1001);
  const Bytes binary_after = bin_frame(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  const Bytes stream = concat({long_line, text_after, long_line, binary_after, bytes_of("+z\n")});
  std::vector<Bytes> expected = {long_line, text_after, long_line, binary_after, bytes_of("+z\n")};
  EXPECT_EQ(read_in_chunks(reader, stream, 2048), expected);
  // The same with reads that end right inside the wrapping frames.
  SensorDataLineReader second;
  std::vector<KyFrame> frames;
  const SensorLabel label = [] { return std::string("s"); };
  const auto s = std::span(stream);
  const std::size_t cuts[] = {32000, 32001 + 500, 32001 + 1001 + 31990, 32001 + 1001 + 32001 + 7,
                              stream.size()};
  std::size_t from = 0;
  for (const std::size_t to : cuts) {
    second.read_frames(s.subspan(from, to - from), label, frames);
    from = to;
  }
  EXPECT_EQ(frame_bytes(frames), expected);
}

TEST(LineReaderTest, FramesAsLongAsTheRingAreCut) {
  log::ScopedCapture capture;
  const Bytes longest_line = line_of('+', kRing);
  const Bytes longest_frame = concat({bin_header((kRing - 6) / 2), Bytes(kRing - 6, 0x0A)});
  const Bytes stream = concat({bytes_of("+a\n"), longest_line, longest_frame, bytes_of("+b\n")});
  for (const std::size_t chunk : {std::size_t{2048}, std::size_t{1000}, stream.size()}) {
    SensorDataLineReader reader;
    EXPECT_EQ(read_in_chunks(reader, stream, chunk),
              (std::vector<Bytes>{bytes_of("+a\n"), longest_line, longest_frame, bytes_of("+b\n")}))
        << "reads of " << chunk;
  }
  EXPECT_TRUE(capture->records().empty());
}

TEST(LineReaderTest, FramesLongerThanTheRingAreDroppedWithAWarning) {
  const Bytes overlong_line = line_of('+', kRing + 1);
  // A header announcing more than the ring holds is no frame: what follows up
  // to the next line start is lost, the rest is cut.
  const Bytes overlong_header = concat({bin_header(20000), bytes_of("noise\n")});
  const Bytes stream = concat(
      {bytes_of("+a\n"), overlong_line, bytes_of("+b\n"), overlong_header, bytes_of("+c\n")});
  for (const std::size_t chunk :
       {std::size_t{2048}, std::size_t{777}, std::size_t{3}, stream.size()}) {
    log::ScopedCapture capture;
    SensorDataLineReader reader;
    EXPECT_EQ(read_in_chunks(reader, stream, chunk),
              (std::vector<Bytes>{bytes_of("+a\n"), bytes_of("+b\n"), bytes_of("+c\n")}))
        << "reads of " << chunk;
    EXPECT_EQ(capture->messages(log::Level::Warn),
              (std::vector<std::string>{
                  "KySensor (KY-WOK-1) dropping a data line longer than 32768 bytes",
                  "KySensor (KY-WOK-1) lost the frame boundary: a binary sample frame of 40006 "
                  "bytes is longer than 32768 bytes; skipping to the next line or frame"}));
    EXPECT_EQ(reader.unread(), 0u);
    EXPECT_EQ(reader.take_lost_sync(), 1u);
    EXPECT_EQ(reader.take_lost_sync(), 0u);
  }
}

TEST(LineReaderTest, LostBoundariesResumeAtTheNextFrameAndCountOncePerNoisyRun) {
  Bytes good;
  std::vector<Bytes> good_frames;
  for (int i = 0; i < static_cast<int>(SensorDataLineReader::kSettledFrames); ++i) {
    good_frames.push_back(bytes_of("+" + std::to_string(i) + "\n"));
    good.insert(good.end(), good_frames.back().begin(), good_frames.back().end());
  }
  const Bytes noisy_run = concat({bin_header(30000),
                                  {'x', 'y'},
                                  bin_frame(2, {5}),
                                  bytes_of("+b\n"),
                                  bin_header(65535),
                                  bytes_of("junk\n=1\n")});
  const Bytes stream = concat({noisy_run, good, noisy_run});
  std::vector<Bytes> expected = {bin_frame(2, {5}), bytes_of("+b\n"), bytes_of("=1\n")};
  expected.insert(expected.end(), good_frames.begin(), good_frames.end());
  expected.insert(expected.end(), {bin_frame(2, {5}), bytes_of("+b\n"), bytes_of("=1\n")});
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{64}, stream.size()}) {
    log::ScopedCapture capture;
    SensorDataLineReader reader;
    EXPECT_EQ(read_in_chunks(reader, stream, chunk), expected) << "reads of " << chunk;
    EXPECT_EQ(reader.take_lost_sync(), 2u) << "reads of " << chunk;
    EXPECT_EQ(capture->messages(log::Level::Warn).size(), 2u);
  }
}

// A header that noise left before a reply holds the stream back until its
// announced length and what follows it have arrived, whatever the pauses: a
// frame's sender may stall anywhere. Then what follows its end shows it was
// noise, and the bytes behind its '~' are read again up to the next whole line
// of known text: the reply, sent with no newline after the noise, ends the
// noise's line and is lost with it, as the stream's own framing would cut it;
// every line after it is taken. A frame of samples whose pieces come
// with pauses between them is kept until it completes, however long the pauses.
TEST(LineReaderTest, AnIncompleteFrameWaitsForItsEndWhateverThePauses) {
  log::ScopedCapture capture;
  const SensorLabel label = [] { return std::string("s"); };
  SensorDataLineReader reader;
  std::vector<KyFrame> frames;
  // Noise left a header announcing 100 samples (206 bytes); then the sensor paused and answered.
  reader.read_frames(concat({bin_header(100), {'x', 'y'}}), label, frames);
  reader.note_idle(label, frames);
  reader.read_frames(bytes_of("=1.4."), label, frames);
  reader.note_idle(label, frames);
  reader.read_frames(bytes_of("400\n"), label, frames);
  for (int poll = 0; poll < 20; ++poll) reader.note_idle(label, frames);
  EXPECT_TRUE(frames.empty());  // a frame's sender may still go on
  std::vector<Bytes> lines;
  for (int k = 0; k < 40; ++k) lines.push_back(bytes_of(fmt::format("+0,{}\n", k)));
  reader.read_frames(joined(lines), label, frames);
  std::vector<Bytes> expected = lines;
  EXPECT_EQ(frame_bytes(frames), expected);
  EXPECT_EQ(reader.unread(), 0u);
  EXPECT_EQ(reader.take_lost_sync(), 1u);

  // A frame of 300 samples whose pieces come with pauses between them.
  SensorDataLineReader second;
  std::vector<KyFrame> kept;
  const Bytes frame = concat({bin_header(300), Bytes(600, 0x0A)});
  for (std::size_t pos = 0; pos < frame.size(); pos += 100) {
    second.read_frames(
        std::span(frame).subspan(pos, std::min<std::size_t>(100, frame.size() - pos)), label, kept);
    for (int i = 0; i < 20; ++i) second.note_idle(label, kept);
  }
  EXPECT_EQ(frame_bytes(kept), std::vector<Bytes>{frame});
  EXPECT_EQ(second.take_lost_sync(), 0u);
}

TEST(LineReaderTest, PausesInsideWellFormedStreamsChangeNothing) {
  log::ScopedCapture capture;  // the empty line logs "Unknown data line"
  const Bytes stream = mixed_stream();
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    SensorDataLineReader reader;
    std::vector<KyFrame> frames;
    const SensorLabel label = [] { return std::string("s"); };
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
      reader.read_frames(std::span(stream).subspan(pos, std::min(chunk, stream.size() - pos)),
                         label, frames);
      reader.note_idle(label, frames);  // the sensor pauses after every read
    }
    EXPECT_EQ(frame_bytes(frames), mixed_frames()) << "reads of " << chunk;
    EXPECT_EQ(reader.take_lost_sync(), 0u);
  }
}

// Binary frames whose samples hold "\n" (0x0A) and '#' (0x23) bytes, as a
// sensor's samples do.
std::vector<Bytes> binary_frames(int count, int first) {
  std::vector<Bytes> frames;
  for (int i = first; i < first + count; ++i)
    frames.push_back(bin_frame(static_cast<std::uint8_t>(i % 2),
                               {0x0A23, 0x230A, static_cast<std::int16_t>(i), 0x0A0A}));
  return frames;
}

// `sent`, joined and read in reads of each of `chunks` bytes by a fresh
// reader, comes back frame by frame, with no sync lost, ending in a binary flow.
void expect_read_intact_into_binary_flow(const std::vector<Bytes>& sent,
                                         std::initializer_list<std::size_t> chunks) {
  for (const std::size_t chunk : chunks) {
    log::ScopedCapture capture;
    SensorDataLineReader reader;
    EXPECT_EQ(read_in_chunks(reader, joined(sent), chunk), sent) << "reads of " << chunk;
    EXPECT_EQ(reader.take_lost_sync(), 0u);
    EXPECT_TRUE(reader.binary_flow());
  }
}

// A header that the whole lines behind it show to be noise (its announced end
// falls inside one of them, where no unit starts) is dropped the same way
// whether the stream comes in one read or in two split anywhere (within the
// line before it too).
TEST(LineReaderTest, AHeaderRefutedByTheLinesBehindItIsReadTheSameHoweverTheReadsSplit) {
  std::vector<Bytes> lines;
  for (const char* line :
       {"+2,0\n", "+1,2\n", "+2,3\n", "+1,4\n", "+2,6\n", "+1,6\n", "+2,9\n", "+1,8\n", "+2,12\n",
        "+1,10\n", "+2,15\n", "+1,12\n", "+2,18\n", "+1,14\n", "+2,21\n", "+1,16\n"})
    lines.push_back(bytes_of(line));
  // Noise left a header announcing 40 samples (86 bytes); the lines start
  // within its length and run on past it: its end falls on the ',' of "+2,21".
  const Bytes noise = concat({bin_header(40, 3), {0x14, 0x0A}});
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // the units sent before the noise
  };
  const std::vector<Case> cases = {
      {"in a binary flow", {bytes_of("&tInStart 1250000\n"), bin_frame(1, {-1, 0x7FFF})}},
      {"among text lines", {bytes_of("+0,1\n"), bytes_of("<OK 150000\n")}},
  };
  for (const Case& c : cases) {
    const Bytes stream = concat({joined(c.before), noise, joined(lines)});
    std::vector<Bytes> expected = c.before;
    expected.insert(expected.end(), lines.begin(), lines.end());
    log::ScopedCapture capture;
    for (std::size_t split = 0; split <= stream.size(); ++split) {
      SensorDataLineReader reader;
      EXPECT_EQ(read_in_two(reader, stream, split), expected) << c.name << ", split at " << split;
      EXPECT_EQ(reader.unread(), 0u) << c.name << ", split at " << split;
      EXPECT_EQ(reader.take_lost_sync(), 1u) << c.name << ", split at " << split;
    }
  }
}

TEST(LineReaderTest, NoiseInABinaryFlowIsDroppedUpToTheNextFrame) {
  const auto before = binary_frames(static_cast<int>(SensorDataLineReader::kSettledFrames), 0);
  const auto after = binary_frames(3, 100);
  const Bytes response = bytes_of("=1.4.400\n");
  // Noise, then the sensor's stream resumes inside a frame: its samples cut at
  // each "\n" begin with '#' and '&' and look like a sampler-stopped line.
  const Bytes noise = {0x13, 0x9F, '\n', '#', 'x', '\n', '~', 2, 0, 0, 1, 0, '&', '\n', 0xFF};
  const Bytes inside = {0x23, 0x0A, '#', 0x0A, '&', 0x0A, '<', 0x0A, '~', 1, 0x0A, 0x0A};
  const Bytes stream =
      concat({joined(before), noise, inside, joined(after), response, joined(after)});
  std::vector<Bytes> expected = before;
  expected.insert(expected.end(), after.begin(), after.end());
  expected.push_back(response);
  expected.insert(expected.end(), after.begin(), after.end());
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{64}, stream.size()}) {
    log::ScopedCapture capture;
    SensorDataLineReader reader;
    EXPECT_EQ(read_in_chunks(reader, stream, chunk), expected) << "reads of " << chunk;
    EXPECT_EQ(reader.unread(), 0u);
    EXPECT_EQ(reader.take_lost_sync(), 1u) << "reads of " << chunk;
    EXPECT_EQ(capture->messages(log::Level::Warn).size(), 1u) << "reads of " << chunk;
    EXPECT_TRUE(capture->messages(log::Level::Error).empty()) << "reads of " << chunk;
    EXPECT_TRUE(reader.binary_flow());
  }
}

TEST(LineReaderTest, AfterAPauseInABinaryFlowThePlausibleFrameSentNextIsTaken) {
  log::ScopedCapture capture;
  const SensorLabel label = [] { return std::string("s"); };
  const auto frames_in = binary_frames(2, 0);
  SensorDataLineReader reader;
  std::vector<KyFrame> frames;
  reader.read_frames(joined(frames_in), label, frames);
  // Noise with a plausible header that no frame start follows, then a pause.
  reader.read_frames(Bytes{0x01, '~', 1, 0, 0, 1, 0, 0x0A, 0x23, 0x01}, label, frames);
  reader.note_idle(label, frames);
  reader.read_frames(bytes_of("<OK\n"), label, frames);
  reader.note_idle(label, frames);
  // A lone frame after a pause: nothing follows it.
  reader.read_frames(frames_in[1], label, frames);
  std::vector<Bytes> expected = frames_in;
  expected.push_back(bytes_of("<OK\n"));
  expected.push_back(frames_in[1]);
  EXPECT_EQ(frame_bytes(frames), expected);
  EXPECT_EQ(reader.take_lost_sync(), 1u);
}

TEST(LineReaderTest, TheSamplerStoppedLineEndsTheBinaryFlow) {
  log::ScopedCapture capture;  // the unknown line logs at Error
  SensorDataLineReader reader;
  const auto frames_in = binary_frames(2, 0);
  const Bytes stream = concat({joined(frames_in), bytes_of("#Sampler stopped, Host\n"),
                               bytes_of("x\n"), bin_frame(0, {}, 2)});
  std::vector<Bytes> expected = frames_in;
  expected.insert(expected.end(),
                  {bytes_of("#Sampler stopped, Host\n"), bytes_of("x\n"), bin_frame(0, {}, 2)});
  EXPECT_EQ(read_in_chunks(reader, stream, stream.size()), expected);
  EXPECT_FALSE(reader.binary_flow());
  EXPECT_EQ(reader.take_lost_sync(), 0u);
}

TEST(LineReaderTest, AReadLargerThanTheRingLosesNothing) {
  Bytes stream;
  std::vector<Bytes> expected;
  for (int i = 0; i < 10000; ++i) {
    expected.push_back(i % 3 == 0 ? bin_frame(1, {static_cast<std::int16_t>(i), 2, 3})
                                  : bytes_of("+" + std::to_string(i) + ",17,-4\n"));
    stream.insert(stream.end(), expected.back().begin(), expected.back().end());
  }
  stream.insert(stream.end(), {'+', '9'});
  ASSERT_GT(stream.size(), 2 * kRing);
  SensorDataLineReader reader;
  EXPECT_EQ(frame_bytes(reader.read_frames("s", stream)), expected);
  EXPECT_EQ(reader.unread(), 2u);
}

TEST(LineReaderTest, ClearDiscardsTheUnreadBytes) {
  SensorDataLineReader reader;
  reader.read_frames("s", concat({bytes_of("+1\n"), bin_header(3), {1}}));
  EXPECT_EQ(reader.clear(), 7u);
  EXPECT_EQ(reader.unread(), 0u);
  EXPECT_EQ(frame_bytes(reader.read_frames("s", bytes_of("+2\n"))),
            std::vector<Bytes>{bytes_of("+2\n")});
  EXPECT_EQ(reader.clear(), 0u);
}

// A sensor's sample stream, one sample every 10 ms: text lines "+0,<k>" and
// "+1,<2k>", or two binary frames of 8 samples (channels 0 and 1), as the Ky
// simulator sends them.
std::vector<Bytes> sample_frames(bool binary, int k) {
  if (!binary)
    return {bytes_of(fmt::format("+0,{}\n", k)), bytes_of(fmt::format("+1,{}\n", 2 * k))};
  std::vector<Bytes> frames;
  for (int c = 0; c < 2; ++c) {
    Bytes frame = bin_header(8, static_cast<std::uint8_t>(c));
    for (int i = 0; i < 8; ++i) {
      const auto value = static_cast<std::uint16_t>(8 * k + i + c);
      frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
      frame.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// `length` bytes of line noise: `start`, then a pseudo-random stream (splitmix64 of `seed`).
Bytes noise_bytes(const Bytes& start, std::uint64_t seed, std::size_t length) {
  Bytes out(start.begin(),
            start.begin() + static_cast<std::ptrdiff_t>(std::min(start.size(), length)));
  std::uint64_t state = seed;
  while (out.size() < length) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (int i = 0; i < 8 && out.size() < length; ++i)
      out.push_back(static_cast<std::uint8_t>(z >> (8 * i)));
  }
  return out;
}

// Line noise replaces what a sensor sends for 30 ms (three samples), from a
// frame boundary on, as a noisy cable or a garbling simulator does. Read by
// read, the reader takes every frame sent from 1 s (100 samples) after the
// noise ends (a header-looking start holds the stream back until its announced
// length has arrived, then what was held is read again), loses none before it
// but the one it may cut into, takes each in order and at most once, and takes
// no binary frame that the sensor never sent but the noise's own header when
// its announced end falls where a line of the stream behind it starts, as the
// stream's framing cuts it (a garbled text line still passes as the line it is).
TEST(LineReaderTest, AfterLineNoiseTheStreamResumesWithinOneSecond) {
  struct Shape {
    const char* name;
    bool binary;
    Bytes start;  // the noise's first bytes
  };
  const std::vector<Shape> shapes = {
      // Header-looking starts: the one seen from a text sensor (format 0x94,
      // channel 11, announcing 21,120 bytes), and headers of format 1.
      {"text, format 0x94 header of 21120 bytes", false, {'~', 0x94, 0x0b, 0xc1, 0x3d, 0x29}},
      {"text, format 1 header of 20006 bytes", false, {'~', 1, 0, 0, 0x10, 0x27}},
      {"text, format 1 header of 606 bytes", false, {'~', 1, 1, 0, 0x2c, 0x01}},
      {"text, overlong header", false, {'~', 7, 0, 0, 0xff, 0xff}},
      {"text, header after a line end", false, {'x', '\n', '~', 0x94, 0x0b, 0xc1, 0x3d, 0x29}},
      {"text, line end then noise", false, {'\n'}},
      {"text, a sample line's start", false, {'+', '0', ','}},
      {"text, random", false, {}},
      {"binary, format 1 header of 20006 bytes", true, {'~', 1, 0, 0, 0x10, 0x27}},
      {"binary, format 1 header of 606 bytes", true, {'~', 1, 1, 0, 0x2c, 0x01}},
      {"binary, format 0x94 header of 21120 bytes", true, {'~', 0x94, 0x0b, 0xc1, 0x3d, 0x29}},
      {"binary, line end then noise", true, {'\n'}},
      {"binary, random", true, {}},
  };
  constexpr int kNoiseAt = 20;         // the first sample the noise replaces
  constexpr int kNoiseSamples = 3;     // 30 ms
  constexpr int kResumeSamples = 100;  // 1 s
  const SensorLabel label = [] { return std::string("KY-WOK-1"); };
  for (const Shape& shape : shapes) {
    // A header-looking start of format 1 holds the stream back until its
    // announced length has arrived; what lies within it is lost where its end
    // falls on a line start, as the stream's framing would cut it.
    const std::size_t announced =
        shape.start.size() >= kBinFrameHeaderSize && shape.start[1] == kBinFrameVersion
            ? bin_frame_length(shape.start)
            : 0;
    // Samples are at least 12 bytes in text and 44 in binary frames.
    const int kSamples = kNoiseAt + kNoiseSamples + kResumeSamples + 20 +
                         static_cast<int>(announced / (shape.binary ? 44 : 12));
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
      for (const int per_read : {1, 7}) {
        for (const bool pauses : {false, true}) {
          SCOPED_TRACE(fmt::format("{}; noise seed {}, {} samples a read{}", shape.name, seed,
                                   per_read, pauses ? ", a pause after each read" : ""));
          log::ScopedCapture capture;
          // Every frame the sensor sends: its place in the stream and its sample.
          std::map<Bytes, std::tuple<std::size_t, int, std::size_t>> sent;
          std::size_t offset = 0, noise_at = 0;  // in the stream
          Bytes noise;
          for (int k = kNoiseAt; k < kNoiseAt + kNoiseSamples; ++k)
            for (const auto& f : sample_frames(shape.binary, k))
              noise.insert(noise.end(), f.begin(), f.end());
          noise = noise_bytes(shape.start, seed, noise.size());
          SensorDataLineReader reader;
          std::vector<KyFrame> frames;
          Bytes read;
          for (int k = 0; k < kSamples; ++k) {
            if (k >= kNoiseAt && k < kNoiseAt + kNoiseSamples) {
              if (k == kNoiseAt) {
                read.insert(read.end(), noise.begin(), noise.end());
                noise_at = offset;
                offset += noise.size();
              }
            } else {
              for (const auto& f : sample_frames(shape.binary, k)) {
                read.insert(read.end(), f.begin(), f.end());
                sent.emplace(f, std::tuple{sent.size(), k, offset});
                offset += f.size();
              }
            }
            if ((k + 1) % per_read != 0 && k + 1 < kSamples) continue;
            reader.read_frames(read, label, frames);
            read.clear();
            if (pauses) reader.note_idle(label, frames);
          }
          std::vector<bool> taken(sent.size());
          std::optional<std::size_t> last;
          for (const auto& frame : frames) {
            const auto* line = std::get_if<KyDataLine>(&frame);
            if (!line || (line->kind != KyDataKind::Sample && line->kind != KyDataKind::BinSample))
              continue;
            const auto at = sent.find(line->bytes);
            if (at == sent.end()) {
              const bool noise_header =
                  shape.start.size() >= kBinFrameHeaderSize &&
                  std::equal(shape.start.begin(), shape.start.end(), line->bytes.begin(),
                             line->bytes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                       line->bytes.size(), shape.start.size())));
              EXPECT_TRUE(line->kind == KyDataKind::Sample || noise_header)
                  << "a binary frame the sensor never sent: " << line->display();
              continue;
            }
            const std::size_t place = std::get<0>(at->second);
            EXPECT_TRUE(!last || place > *last)
                << "taken out of order or twice: " << line->display();
            last = place;
            taken[place] = true;
          }
          for (const auto& [bytes, where] : sent) {
            const auto [place, k, at] = where;
            const bool wanted =
                k < kNoiseAt - 1 ||
                (k >= kNoiseAt + kNoiseSamples + kResumeSamples && at >= noise_at + announced);
            if (wanted && !taken[place]) {
              ADD_FAILURE() << "sample " << k << " lost";
              break;
            }
          }
          EXPECT_LE(reader.take_lost_sync(), 1u);
          EXPECT_LT(reader.unread(), 100u);
        }
      }
    }
  }
}

// While text sample lines flow, a binary frame that this sensor may send is
// still taken: format 1, short.
TEST(LineReaderTest, AShortFormatOneFrameAmongTextSampleLinesIsTaken) {
  std::vector<Bytes> sent;
  for (int k = 0; k < 20; ++k) sent.push_back(bytes_of(fmt::format("+0,{}\n", k)));
  sent.push_back(bin_frame(0, {1, 2, 3}));
  sent.push_back(bytes_of("+0,20\n"));
  expect_read_intact_into_binary_flow(sent, {1, 5, 4096});
}

// A sampler start or stop line ends a flow: a sensor started anew may stream
// the other form, or longer frames.
TEST(LineReaderTest, TheSamplersStartAndStopLinesEndTheFlows) {
  std::vector<Bytes> sent;
  for (int k = 0; k < 10; ++k) sent.push_back(bytes_of(fmt::format("+0,{}\n", k)));
  sent.push_back(bytes_of("&tInStart 1000\n"));
  sent.push_back(concat({bin_header(1000), Bytes(2000, '\n')}));
  for (int k = 0; k < 3; ++k) sent.push_back(bin_frame(0, {1, 2}));
  sent.push_back(bytes_of("&tInStart 2000\n"));
  sent.push_back(concat({bin_header(2000), Bytes(4000, 0x7E)}));
  sent.push_back(bytes_of("#Sampler stopped, Host\n"));
  for (int k = 0; k < 10; ++k) sent.push_back(bytes_of(fmt::format("+0,{}\n", k)));
  sent.push_back(bytes_of("#Sampler stopped, Host\n"));
  sent.push_back(concat({bin_header(3000), Bytes(6000, 0x23)}));
  expect_read_intact_into_binary_flow(sent, {7, 2048, 100000});
}

// A header-looking start among text sample lines is dropped with the noise
// behind it, up to the next whole line of known text, with one Warn line.
TEST(LineReaderTest, AForeignHeaderAmongTextSampleLinesIsDroppedToTheNextWholeLine) {
  std::vector<Bytes> before;
  for (int k = 0; k < 10; ++k) before.push_back(bytes_of(fmt::format("+0,{}\n", k)));
  const Bytes noise = {'~',  0x94, 0x0b, 0xc1, 0x3d, 0x29, '+',  '0', 0x80,
                       '\n', 'x',  '\n', '\n', '&',  'x',  '\n', 0xff};
  const std::vector<Bytes> after = {bytes_of("1,5\n"), bytes_of("=1.4.400\n"), bytes_of("+0,11\n")};
  std::vector<Bytes> expected = before;
  expected.insert(expected.end(), after.begin() + 1, after.end());
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{6}, std::size_t{4096}}) {
    log::ScopedCapture capture;
    SensorDataLineReader reader;
    EXPECT_EQ(read_in_chunks(reader, concat({joined(before), noise, joined(after)}), chunk),
              expected)
        << "reads of " << chunk;
    EXPECT_EQ(capture->messages(log::Level::Warn),
              std::vector<std::string>{
                  "KySensor (KY-WOK-1) lost the frame boundary: a binary sample frame of 21120 "
                  "bytes (format version 148) among text sample lines; skipping to the next "
                  "whole line"});
    EXPECT_EQ(reader.take_lost_sync(), 1u);
    EXPECT_TRUE(reader.text_flow());
  }
}

}  // namespace
}  // namespace tavo::sensors::ky::wire

namespace tavo::sensors::ky::wire {
namespace {

// Pseudo-random 16-bit sample values (splitmix64 of `seed`), as an ADC gives
// them: every byte value turns up, "\n" and '~' among them.
std::vector<std::int16_t> sample_values(std::uint64_t seed, std::size_t count) {
  const Bytes bytes = noise_bytes({}, seed, 2 * count);
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return out;
}

Bytes frame_of(std::uint8_t channel, std::size_t samples, std::uint64_t seed) {
  Bytes frame = bin_header(static_cast<std::uint16_t>(samples), channel);
  for (const std::int16_t v : sample_values(seed, samples)) {
    frame.push_back(static_cast<std::uint8_t>(v & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
  }
  return frame;
}

// Feeds `stream` in reads of `chunk` bytes, with an idle poll after each read
// (the sensor thread polls until a read finds nothing), and collects every frame.
std::vector<Bytes> read_with_idle_polls(const Bytes& stream, std::size_t chunk) {
  SensorDataLineReader reader;
  std::vector<KyFrame> frames;
  const SensorLabel label = [] { return std::string("KY-WOK-1"); };
  for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
    reader.read_frames(std::span(stream).subspan(pos, std::min(chunk, stream.size() - pos)), label,
                       frames);
    reader.note_idle(label, frames);
  }
  return frame_bytes(frames);
}

// Streams a sensor sends while its frame sizes change and lines and frames
// interleave, each read whole.
TEST(LineReaderTest, StreamsWhoseFrameSizesChangeAreReadWhole) {
  struct Case {
    const char* name;
    std::vector<Bytes> units;
    std::size_t chunk;
  };
  std::uint64_t seed = 1;
  const auto frames = [&](std::size_t count, std::size_t samples) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(frame_of(i % 2, samples, seed++));
    return out;
  };
  const auto text_lines = [](std::size_t count) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(bytes_of(fmt::format("+0,{}\n", i)));
    return out;
  };
  const auto join = [](std::initializer_list<std::vector<Bytes>> parts) {
    std::vector<Bytes> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<Bytes> interleaved;
  for (int i = 0; i < 10; ++i) interleaved = join({interleaved, text_lines(10), frames(1, 300)});
  std::vector<Bytes> long_lines;
  for (int i = 0; i < 10; ++i) {
    std::string line = "+0,";
    while (line.size() < 599) line += fmt::format("{:03},", (i * 150 + line.size()) % 1000);
    long_lines.push_back(bytes_of(line.substr(0, 599) + "\n"));
  }
  const std::vector<Case> cases = {
      {"start line, 1 sample, then 20 frames of 256",
       join({{bytes_of("&tInStart 1000\n")}, frames(1, 1), frames(20, 256)}), 2048},
      {"start line, no sample, then 20 frames of 100",
       join({{bytes_of("&tInStart 1000\n")}, frames(1, 0), frames(20, 100)}), 2048},
      {"20 frames of 8 samples, then 40 of 200", join({frames(20, 8), frames(40, 200)}), 2048},
      {"20 frames of 100 samples, then 20 of 1700", join({frames(20, 100), frames(20, 1700)}),
       2048},
      {"10 text lines, then 20 frames of 300", join({text_lines(10), frames(20, 300)}), 2048},
      {"10 x (10 text lines and a frame of 300)", interleaved, 600},
      {"frames, then lines of 600 bytes", join({frames(10, 8), long_lines}), 2048},
  };
  for (const Case& c : cases) {
    log::ScopedCapture capture;
    const auto got = read_with_idle_polls(joined(c.units), c.chunk);
    std::size_t whole = 0;
    for (const auto& unit : got) whole += std::ranges::find(c.units, unit) != c.units.end();
    EXPECT_TRUE(got == c.units) << c.name << ": " << whole << " of " << c.units.size()
                                << " units read whole, " << got.size() << " taken";
    EXPECT_TRUE(capture->messages(log::Level::Warn).empty()) << c.name;
  }
}

}  // namespace
}  // namespace tavo::sensors::ky::wire

namespace tavo::sensors::ky::wire {
namespace {

// A binary frame whose sample bytes are `body` (of even length).
Bytes frame_around(const Bytes& body, std::uint8_t channel = 0) {
  return concat({bin_header(static_cast<std::uint16_t>(body.size() / 2), channel), body});
}

// A small seeded generator (splitmix64), the same on every run.
class Dice {
 public:
  explicit Dice(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(std::size_t in) { return below(in) == 0; }

 private:
  std::uint64_t state_;
};

// A legal stream: frames of any N from 0 (growing, shrinking, now and then as
// long as the ring holds), sample and reply lines of any length, in any order.
std::vector<Bytes> legal_units(Dice& dice, std::size_t count) {
  std::vector<Bytes> units;
  std::size_t samples = dice.below(300);
  for (std::size_t u = 0; u < count; ++u) {
    switch (dice.below(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        if (dice.chance(4))
          samples = dice.chance(8) ? 0 : dice.below(dice.chance(10) ? 16381 : 1800);
        units.push_back(frame_of(static_cast<std::uint8_t>(dice.below(4)), samples, dice.next()));
        break;
      }
      case 5:
      case 6: {
        std::string line = fmt::format("+{},", dice.below(4));
        const std::size_t values = dice.chance(6) ? dice.below(600) : dice.below(8);
        for (std::size_t v = 0; v < values; ++v) line += fmt::format("{},", dice.below(4096));
        units.push_back(bytes_of(line + (dice.chance(5) ? "\r\n" : "\n")));
        break;
      }
      case 7: {
        static const char* const replies[] = {
            "<OK\n",  "<OK 150000\n",           "=1.4.400\n",         "^bad\n", "*OK\n",
            "@old\n", "Serial overrun error\n", "&uunderflow 3,120\n"};
        units.push_back(bytes_of(replies[dice.below(std::size(replies))]));
        break;
      }
      case 8:
        units.push_back(bytes_of(fmt::format("&tInStart {}\n", dice.below(1u << 30))));
        break;
      default:
        units.push_back(bytes_of(dice.chance(2) ? "#Sampler stopped, Host\n"
                                                : fmt::format("+0,{}\n", dice.below(1000))));
        break;
    }
  }
  return units;
}

// Feeds `stream` in reads cut anywhere, with idle polls after some of them.
std::vector<Bytes> read_cut_anywhere(Dice& dice, const Bytes& stream) {
  SensorDataLineReader reader;
  std::vector<KyFrame> frames;
  const SensorLabel label = [] { return std::string("KY-WOK-1"); };
  for (std::size_t pos = 0; pos < stream.size();) {
    const std::size_t chunk = dice.chance(3) ? 1 + dice.below(16) : 1 + dice.below(4096);
    const std::size_t take = std::min(chunk, stream.size() - pos);
    reader.read_frames(std::span(stream).subspan(pos, take), label, frames);
    pos += take;
    if (dice.chance(2)) reader.note_idle(label, frames);
  }
  reader.note_idle(label, frames);
  return frame_bytes(frames);
}

constexpr std::uint64_t kPropertySeed = 20240611;

// Streams per property test: 30, or TAVO_KY_READER_STREAMS for longer runs.
int property_streams() {
  const char* text = std::getenv("TAVO_KY_READER_STREAMS");
  return text != nullptr && *text != 0 ? std::atoi(text) : 30;
}

TEST(LineReaderTest, EveryLegalStreamIsReadWhole) {
  std::cout << "legal streams from seed " << kPropertySeed << '\n';
  for (int s = 0; s < property_streams(); ++s) {
    log::ScopedCapture capture;
    Dice dice(kPropertySeed + static_cast<std::uint64_t>(s));
    const auto units = legal_units(dice, 150);
    const auto got = read_cut_anywhere(dice, joined(units));
    EXPECT_TRUE(got == units) << "stream " << s << " of seed " << kPropertySeed << ": "
                              << got.size() << " of " << units.size() << " units";
    for (const auto& warning : capture->messages(log::Level::Warn))
      EXPECT_EQ(warning.find("lost the frame boundary"), std::string::npos) << "stream " << s;
  }
}

// Sample bytes that read as units a sensor sends (frame headers, whole frames,
// lines, a sampler start and stop) amid ordinary samples, for a frame of
// about `samples` samples; now and then a body of such units alone, cut at
// its end or filling it exactly (then `samples` becomes its count).
Bytes look_alike_body(Dice& dice, std::size_t& samples) {
  static const std::vector<Bytes> pieces = {bin_frame(0, {}),
                                            bin_frame(1, {382, 0}),
                                            bytes_of("+1,5\n"),
                                            bytes_of("+1,57\n"),
                                            bytes_of("&tInStart 1\n"),
                                            bytes_of("#Sampler stopped\n"),
                                            bytes_of("=1.4.400\n"),
                                            bytes_of("<OK\n"),
                                            bytes_of("\n"),
                                            Bytes{'~', 1},
                                            bin_frame(2, {1, 2, 3, 4, 5, 6, 7, 8})};
  const auto piece = [&]() -> Bytes {
    if (dice.chance(8))  // a header alone, its "frame" made of what follows
      return bin_header(static_cast<std::uint16_t>(dice.below(400)),
                        static_cast<std::uint8_t>(dice.below(4)));
    return pieces[dice.below(pieces.size())];
  };
  Bytes body;
  const std::size_t kind = dice.below(3);
  if (kind < 2) samples = std::min<std::size_t>(samples, 150);
  while (body.size() < 2 * samples) {
    if (kind == 2 && dice.chance(2)) {
      body.push_back(static_cast<std::uint8_t>(dice.next()));
      body.push_back(static_cast<std::uint8_t>(dice.next()));
      continue;
    }
    const Bytes p = piece();
    body.insert(body.end(), p.begin(), p.end());
  }
  if (kind == 0) {
    if (body.size() % 2 != 0) body.insert(body.begin(), '\n');
    samples = body.size() / 2;
  }
  body.resize(2 * samples);
  return body;
}

// Legal streams whose frames' samples read as whole units, the sensor pausing
// at every sample boundary of some frames, at some boundaries of others and
// between units (now and then going quiet there), with reads cut anywhere
// besides: every unit is read whole, and no boundary is lost.
TEST(LineReaderTest, EveryLegalStreamIsReadWholeWhateverItsSamplesReadAs) {
  std::cout << "look-alike streams from seed " << kPropertySeed << '\n';
  const SensorLabel label = [] { return std::string("KY-WOK-1"); };
  for (int s = 0; s < property_streams(); ++s) {
    log::ScopedCapture capture;
    Dice dice(kPropertySeed + 2000 + static_cast<std::uint64_t>(s));
    std::vector<Bytes> units;
    Bytes stream;
    std::map<std::size_t, std::size_t> polls;  // idle polls after the byte at each position
    for (const Bytes& unit : legal_units(dice, 100)) {
      const std::size_t at = stream.size();
      if (unit[0] == kBinFrameMarker && dice.chance(2)) {
        std::size_t samples = dice.below(dice.chance(8) ? 2000 : 300);
        const Bytes frame =
            frame_around(look_alike_body(dice, samples), static_cast<std::uint8_t>(dice.below(4)));
        const bool every = samples <= 400 && dice.chance(2);
        for (std::size_t b = kBinFrameHeaderSize; b < frame.size(); b += 2)
          if (every || dice.chance(40)) polls[at + b] = 1;
        units.push_back(frame);
      } else {
        units.push_back(unit);
      }
      stream.insert(stream.end(), units.back().begin(), units.back().end());
      if (dice.chance(2)) polls[stream.size()] = dice.chance(10) ? 4 : 1;
    }
    for (std::size_t pos = 0; pos < stream.size(); pos += 1 + dice.below(4096))
      polls.emplace(pos, 0);  // a read ends here without a pause
    SensorDataLineReader reader;
    std::vector<KyFrame> frames;
    std::size_t from = 0;
    for (const auto& [to, idle] : polls) {
      if (to > from) reader.read_frames(std::span(stream).subspan(from, to - from), label, frames);
      from = std::max(from, to);
      for (std::size_t i = 0; i < idle; ++i) reader.note_idle(label, frames);
    }
    reader.read_frames(std::span(stream).subspan(from), label, frames);
    reader.note_idle(label, frames);
    const auto got = frame_bytes(frames);
    std::size_t same = 0;
    while (same < std::min(got.size(), units.size()) && got[same] == units[same]) ++same;
    EXPECT_TRUE(got == units) << "stream " << s << " of seed " << kPropertySeed << ": "
                              << got.size() << " of " << units.size()
                              << " units, the first difference at unit " << same;
    EXPECT_EQ(reader.take_lost_sync(), 0u) << "stream " << s;
  }
}

// The same streams with bursts of line noise between units (some that begin
// like a frame header): every unit is read in order, and only units near a
// burst may be lost: the one before it and those that start within twice the
// ring's length after it (outside a flow of frames, up to the next two lines
// in a row, which bring the reader back in step).
TEST(LineReaderTest, NoiseLosesOnlyUnitsNearIt) {
  std::cout << "noisy streams from seed " << kPropertySeed << '\n';
  constexpr std::size_t kReach = 2 * SensorDataLineReader::kCapacity;
  for (int s = 0; s < property_streams(); ++s) {
    log::ScopedCapture capture;
    Dice dice(kPropertySeed + 1000 + static_cast<std::uint64_t>(s));
    const auto units = legal_units(dice, 150);
    Bytes stream;
    std::vector<std::size_t> starts;  // each unit's place in the stream
    std::vector<bool> may_lose(units.size());
    std::optional<std::size_t> burst_end;
    bool in_step = true, last_was_line = false;
    for (std::size_t u = 0; u < units.size(); ++u) {
      if (u > 0 && dice.chance(25)) {
        Bytes start;
        if (dice.chance(2)) {
          start = {'~',
                   static_cast<std::uint8_t>(dice.chance(2) ? 1 : dice.below(256)),
                   static_cast<std::uint8_t>(dice.below(4)),
                   0,
                   static_cast<std::uint8_t>(dice.below(256)),
                   static_cast<std::uint8_t>(dice.below(256))};
        }
        const Bytes noise = noise_bytes(start, dice.next(), 1 + dice.below(200));
        stream.insert(stream.end(), noise.begin(), noise.end());
        may_lose[u - 1] = true;
        burst_end = stream.size();
        in_step = false;
      }
      // Outside a flow of frames, noise may leave the reader cutting sample
      // bytes as lines until two lines in a row bring it back in step.
      if (burst_end && (stream.size() < *burst_end + kReach || !in_step)) may_lose[u] = true;
      const bool line = units[u][0] != kBinFrameMarker;
      in_step = stream.size() >= burst_end.value_or(0) + kReach && line && last_was_line;
      if (in_step) burst_end.reset();
      last_was_line = line;
      starts.push_back(stream.size());
      stream.insert(stream.end(), units[u].begin(), units[u].end());
    }
    const auto got = read_cut_anywhere(dice, stream);
    std::size_t next = 0;  // the first unit not yet matched
    for (const auto& frame : got) {
      std::size_t u = next;
      while (u < units.size() && units[u] != frame) ++u;
      if (u == units.size()) continue;  // noise passed as a line or frame
      for (std::size_t lost = next; lost < u; ++lost)
        EXPECT_TRUE(may_lose[lost])
            << "stream " << s << " of seed " << kPropertySeed << ": unit " << lost
            << " far from noise lost (" << units[lost].size() << " bytes at " << starts[lost]
            << ", first " << int(units[lost][0]) << ")";
      next = u + 1;
    }
    for (std::size_t lost = next; lost < units.size(); ++lost)
      EXPECT_TRUE(may_lose[lost]) << "stream " << s << ": unit " << lost << " lost at the end";
  }
}

}  // namespace
}  // namespace tavo::sensors::ky::wire

namespace tavo::sensors::ky::wire {
namespace {

// Feeds `stream` cut at each of `cuts` (ascending), with an idle poll after
// each cut whose flag is set, and collects every frame.
std::vector<Bytes> read_with_pauses(SensorDataLineReader& reader, const Bytes& stream,
                                    const std::vector<std::pair<std::size_t, bool>>& cuts) {
  std::vector<KyFrame> frames;
  const SensorLabel label = [] { return std::string("KY-WOK-1"); };
  std::size_t from = 0;
  for (const auto& [to, pause] : cuts) {
    if (to > from) reader.read_frames(std::span(stream).subspan(from, to - from), label, frames);
    from = std::max(from, to);
    if (pause) reader.note_idle(label, frames);
  }
  if (from < stream.size()) reader.read_frames(std::span(stream).subspan(from), label, frames);
  return frame_bytes(frames);
}

// Frames whose samples read as whole units (empty frames, text sample lines,
// a sampler start and stop, whole frames) are the sensor's own: taken whole,
// with nothing lost around them, however the reads split and the sensor
// pauses, among frames or as the first frame after the start line.
TEST(LineReaderTest, FramesWhoseSamplesReadAsWholeUnitsAreTakenWhole) {
  Bytes eight_sample_frames;
  for (std::uint8_t c = 0; c < 4; ++c)
    eight_sample_frames = concat({eight_sample_frames, bin_frame(c, {1, 2, 3, 4, 5, 6, 7, 8})});
  struct Case {
    const char* name;
    Bytes body;
  };
  const std::vector<Case> cases = {
      {"four empty frames (samples 382, 0, 0 four times)",
       concat({bin_frame(0, {}), bin_frame(0, {}), bin_frame(0, {}), bin_frame(0, {})})},
      {"a newline and four text sample lines", bytes_of("\n+1,5\n+1,5\n+1,5\n+1,55\n")},
      {"a start report, two text sample lines and a sampler stop",
       bytes_of("\n&tInStart 1\n+1,5\n+1,5\n#Sampler stopped\n")},
      {"four frames of 8 samples", eight_sample_frames},
  };
  std::vector<Bytes> plain;
  for (int i = 0; i < 6; ++i)
    plain.push_back(bin_frame(static_cast<std::uint8_t>(i % 2), {static_cast<std::int16_t>(i), 9}));
  for (const Case& c : cases) {
    ASSERT_EQ(c.body.size() % 2, 0u) << c.name;
    for (const bool first : {false, true}) {
      std::vector<Bytes> units = {bytes_of("&tInStart 1000\n")};
      if (!first) units.insert(units.end(), plain.begin(), plain.begin() + 3);
      units.push_back(frame_around(c.body, 1));
      units.insert(units.end(), plain.begin(), plain.end());
      units.push_back(bytes_of("+0,1\n"));
      const Bytes stream = joined(units);
      const std::string name = fmt::format("{}{}", c.name, first ? ", first after the start" : "");
      log::ScopedCapture capture;
      for (std::size_t split = 0; split <= stream.size(); ++split) {
        SensorDataLineReader reader;
        EXPECT_EQ(read_in_two(reader, stream, split), units) << name << ", split at " << split;
        EXPECT_EQ(reader.take_lost_sync(), 0u) << name << ", split at " << split;
      }
      // One read per unit, or one per sample within a frame, each followed by a pause.
      std::vector<std::pair<std::size_t, bool>> per_unit, per_sample;
      std::size_t at = 0;
      for (const Bytes& unit : units) {
        if (unit[0] == kBinFrameMarker)
          for (std::size_t s = kBinFrameHeaderSize; s < unit.size(); s += 2)
            per_sample.emplace_back(at + s, true);
        at += unit.size();
        per_unit.emplace_back(at, true);
        per_sample.emplace_back(at, true);
      }
      for (const auto* cuts : {&per_unit, &per_sample}) {
        SensorDataLineReader reader;
        EXPECT_EQ(read_with_pauses(reader, stream, *cuts), units)
            << name << (cuts == &per_unit ? ", a read per unit" : ", a read per sample");
        EXPECT_EQ(reader.take_lost_sync(), 0u) << name;
      }
    }
  }
}

// A frame that arrives in pieces with a pause after each, where the bytes
// between two pauses form whole units, is kept until it completes; nothing
// before or after it is lost.
TEST(LineReaderTest, AFrameWhosePiecesBetweenPausesReadAsUnitsIsKept) {
  const Bytes sixty_four = concat({bin_header(29, 1), Bytes(58, 0x21)});
  struct Case {
    const char* name;
    std::vector<Bytes> middle;  // the reads between the header and the last samples
  };
  const std::vector<Case> cases = {
      {"an empty frame", {bin_frame(0, {})}},
      {"a text sample line", {bytes_of("+1,57\n")}},
      {"a frame of 64 bytes", {sixty_four}},
      {"a start report", {bytes_of("&tInStart 1\n")}},
      {"an empty frame, then a text sample line", {bin_frame(0, {}), bytes_of("+1,57\n")}},
  };
  const Bytes last = {1, 2, 3, 4, 5, 6};
  std::vector<Bytes> after;
  for (int i = 0; i < 10; ++i)
    after.push_back(i % 3 == 2 ? bytes_of(fmt::format("+0,{}\n", i))
                               : bin_frame(static_cast<std::uint8_t>(i % 2), {1, -2, 3}));
  for (const Case& c : cases) {
    Bytes body = joined(c.middle);
    body.insert(body.end(), last.begin(), last.end());
    const Bytes frame = frame_around(body, 2);
    for (const bool in_flow : {false, true}) {
      std::vector<Bytes> units;
      if (in_flow) units = {bytes_of("&tInStart 1000\n"), bin_frame(0, {7}), bin_frame(1, {8})};
      const std::size_t before = joined(units).size();
      units.push_back(frame);
      units.insert(units.end(), after.begin(), after.end());
      const Bytes stream = joined(units);
      std::vector<std::pair<std::size_t, bool>> cuts = {{before, true},
                                                        {before + kBinFrameHeaderSize, true}};
      std::size_t at = before + kBinFrameHeaderSize;
      for (const Bytes& piece : c.middle) cuts.emplace_back(at += piece.size(), true);
      cuts.emplace_back(before + frame.size(), true);
      log::ScopedCapture capture;
      SensorDataLineReader reader;
      EXPECT_EQ(read_with_pauses(reader, stream, cuts), units)
          << c.name << (in_flow ? ", among frames" : "");
      EXPECT_EQ(reader.take_lost_sync(), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavo::sensors::ky::wire

namespace tavo::sensors::ky::wire {
namespace {

// A binary frame of format 1 on `channel` whose samples are `values`.
Bytes frame_of_values(std::uint8_t channel, const std::vector<std::uint16_t>& values) {
  Bytes frame = bin_header(static_cast<std::uint16_t>(values.size()), channel);
  for (const std::uint16_t v : values) {
    frame.push_back(static_cast<std::uint8_t>(v & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return frame;
}

std::vector<std::uint16_t> repeated(std::initializer_list<std::uint16_t> period,
                                    std::size_t count) {
  std::vector<std::uint16_t> out;
  while (out.size() < count) out.insert(out.end(), period.begin(), period.end());
  out.resize(count);
  return out;
}

// A frame of 8 plain samples on `channel`, the `k`th of its stream.
Bytes plain_frame(std::uint8_t channel, std::size_t k) {
  std::vector<std::uint16_t> values(8);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::uint16_t>(1000 + 8 * k + i);
  return frame_of_values(channel, values);
}

// How the transport's reads cut a stream: reads of one size, or of random sizes (0).
struct ReadSplit {
  const char* name;
  std::size_t size;
};
constexpr ReadSplit kReadSplits[] = {
    {"reads of 2048", 2048}, {"reads of 64", 64}, {"reads of 1", 1}, {"random reads", 0}};

// Reads `stream` in reads of `split` bytes (0: random sizes from `seed`) that
// also end at each key of `polls`, where that many idle polls follow; the
// sensor pauses after its last byte. Returns every frame cut.
std::vector<Bytes> read_split(SensorDataLineReader& reader, const Bytes& stream, std::size_t split,
                              std::map<std::size_t, std::size_t> polls, std::uint64_t seed = 1) {
  Dice dice(seed);
  for (std::size_t pos = 0; pos < stream.size();) {
    pos += split != 0 ? split : 1 + dice.below(dice.chance(3) ? 16 : 4096);
    polls.emplace(std::min(pos, stream.size()), 0);
  }
  std::vector<KyFrame> frames;
  const SensorLabel label = [] { return std::string("KY-WOK-1"); };
  std::size_t from = 0;
  for (const auto& [to, idle] : polls) {
    const std::size_t end = std::min(to, stream.size());
    if (end > from) reader.read_frames(std::span(stream).subspan(from, end - from), label, frames);
    from = std::max(from, end);
    for (std::size_t i = 0; i < idle; ++i) reader.note_idle(label, frames);
  }
  if (from < stream.size()) reader.read_frames(std::span(stream).subspan(from), label, frames);
  reader.note_idle(label, frames);
  return frame_bytes(frames);
}

// The units a sensor sends after its start line: four frames of 8 samples on
// `channel`, then `frame`, then one more frame of 8.
std::vector<Bytes> around_the_start(std::uint8_t channel, const Bytes& frame) {
  std::vector<Bytes> units = {bytes_of("&tInStart 123456789\n")};
  for (std::size_t k = 0; k < 4; ++k) units.push_back(plain_frame(channel, k));
  units.push_back(frame);
  units.push_back(plain_frame(channel, 4));
  return units;
}

// A sensor at rest sends one value for as long as it rests, and one bit of
// noise makes it alternate: whatever lines or frames such samples read as, the
// frame is the sensor's, read whole on every split.
TEST(LineReaderTest, FramesOfASensorAtRestAreTakenWhole) {
  struct Case {
    std::string name;
    std::vector<std::uint16_t> values;
  };
  std::vector<Case> cases;
  for (const std::uint16_t v : {2602, 2620, 2621, 2624, 2654, 10762, 15370, 15626, 16394, 24074})
    cases.push_back({fmt::format("258 samples of {}", v), repeated({v}, 258)});
  cases.push_back({"300 samples alternating 2620 and 2621", repeated({2620, 2621}, 300)});
  for (const std::uint16_t v : {382, 32257})
    for (const std::size_t n : {6168, 16381})
      cases.push_back({fmt::format("{} samples of {}", n, v), repeated({v}, n)});
  for (const Case& c : cases) {
    const auto units = around_the_start(1, frame_of_values(1, c.values));
    for (const ReadSplit& split : kReadSplits) {
      if (split.size == 1 && c.values.size() > 6168) continue;  // kept cheap: the same path
      log::ScopedCapture capture;
      SensorDataLineReader reader;
      EXPECT_TRUE(read_split(reader, joined(units), split.size, {}) == units)
          << c.name << ", " << split.name;
      EXPECT_EQ(reader.take_lost_sync(), 0u) << c.name << ", " << split.name;
      EXPECT_EQ(reader.unread(), 0u) << c.name << ", " << split.name;
    }
  }
}

// A USB stall may come anywhere inside a frame: the frame stays in the ring
// whole and is completed by later reads, however many polls find nothing.
TEST(LineReaderTest, AFrameStalledAnywhereIsTakenWhole) {
  // The frame of 16 samples of 2620 as 10 bytes, one empty poll, 4 bytes,
  // four empty polls, then the last 24 bytes.
  {
    const auto units = around_the_start(1, frame_of_values(1, repeated({2620}, 16)));
    const std::size_t at = joined(std::vector<Bytes>(units.begin(), units.begin() + 5)).size();
    log::ScopedCapture capture;
    SensorDataLineReader reader;
    EXPECT_TRUE(read_split(reader, joined(units), 4096, {{at, 0}, {at + 10, 1}, {at + 14, 4}}) ==
                units);
    EXPECT_EQ(reader.take_lost_sync(), 0u);
  }
  // A stall of four polls after any byte of such frames.
  for (const auto& values : {repeated({2620}, 16), repeated({382}, 12), repeated({2620, 2621}, 14),
                             repeated({0x0A2B, 0x2C31, 0x0A35}, 15)}) {
    const auto units = around_the_start(1, frame_of_values(1, values));
    const std::size_t at = joined(std::vector<Bytes>(units.begin(), units.begin() + 5)).size();
    for (std::size_t stall = 1; stall < units[5].size(); ++stall) {
      for (const std::size_t split : {std::size_t{4096}, std::size_t{1}}) {
        log::ScopedCapture capture;
        SensorDataLineReader reader;
        EXPECT_TRUE(read_split(reader, joined(units), split, {{at + stall, 4}}) == units)
            << "first value " << values[0] << ", a stall after byte " << stall;
        EXPECT_EQ(reader.take_lost_sync(), 0u);
      }
    }
  }
}

// Every line of the class table that a sensor may send, with and without a
// carriage return.
const std::vector<Bytes>& known_lines() {
  static const std::vector<Bytes> lines = [] {
    std::vector<Bytes> out;
    for (const char* line :
         {"Serial overrun error\r\n", "Serial overrun error\n", "Sensor busy\n", "+0,5\n",
          "+1,1,2,3\r\n", "<OK\n", "<OK 150000\n", "=1.4.400\n", "=\n", "^unknown command\n",
          "*OK\n", "@old\n", "&uunderflow 3,120\n", "&tADCReadFailure 12345\n", "&tInStart 42\n",
          "#Sampler stopped, Host\n"})
      out.push_back(bytes_of(line));
    return out;
  }();
  return lines;
}

// A frame whose samples read as other units, followed or preceded by any
// line a sensor sends, then 50 frames: all are read whole.
TEST(LineReaderTest, EveryKnownLineBeforeOrAfterALookAlikeFrameIsTaken) {
  const std::vector<std::vector<std::uint16_t>> bodies = {
      repeated({382}, 3), repeated({2620}, 3), repeated({0x0A0A}, 5), repeated({1, 2, 3}, 3)};
  for (const Bytes& line : known_lines()) {
    for (const auto& body : bodies) {
      for (const bool after : {true, false}) {
        std::vector<Bytes> units = {bytes_of("&tInStart 123456789\n")};
        for (std::size_t k = 0; k < 4; ++k) units.push_back(plain_frame(0, k));
        if (!after) units.push_back(line);
        units.push_back(frame_of_values(0, body));
        if (after) units.push_back(line);
        for (std::size_t k = 4; k < 54; ++k) units.push_back(plain_frame(0, k));
        const std::string name = fmt::format("{:?} {} a frame of {} samples of {}",
                                             std::string(line.begin(), line.end()),
                                             after ? "after" : "before", body.size(), body[0]);
        for (const std::size_t split : {std::size_t{2048}, std::size_t{64}, std::size_t{1}}) {
          // Byte by byte only after the first look-alike, to keep the table cheap.
          if (split != 64 && (body != bodies[0] || !after)) continue;
          log::ScopedCapture capture;
          SensorDataLineReader reader;
          EXPECT_TRUE(read_split(reader, joined(units), split, {}) == units)
              << name << ", reads of " << split;
          EXPECT_EQ(reader.take_lost_sync(), 0u) << name << ", reads of " << split;
        }
      }
    }
  }
}

// One noise byte written into a frame header, among binary frames and text
// sample lines: the stream waits at most until the header's announced length
// (and what decides its end) has arrived, and then loses at most that frame.
TEST(LineReaderTest, ANoiseByteInAFrameHeaderCostsAtMostItsFrame) {
  const auto drifting = [](std::size_t count, std::uint16_t from) {
    std::vector<std::uint16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint16_t>(from + 3 * i);
    return out;
  };
  for (std::size_t byte = 1; byte < kBinFrameHeaderSize; ++byte) {
    std::vector<Bytes> units = {bytes_of("&tInStart 123456789\n"),
                                frame_of_values(0, drifting(203, 1000)), bytes_of("+0,17\n")};
    const std::size_t garbled = units.size();
    units.push_back(frame_of_values(0, drifting(239, 2000)));
    units[garbled][byte] = 0x32;
    for (std::size_t k = 0; k < 6; ++k) units.push_back(frame_of_values(0, drifting(239, 3000)));
    std::size_t sent = joined(units).size();
    std::map<std::size_t, std::size_t> polls = {{sent, 8}};
    // Clean frames of 8 samples with a pause after every 8, past the longest
    // length the garbled header may announce.
    for (std::size_t k = 0; k < 1300; ++k) {
      units.push_back(plain_frame(0, k));
      sent += units.back().size();
      if (k % 8 == 7) polls.emplace(sent, 8);
    }
    const Bytes stream = joined(units);
    const std::size_t announced = bin_frame_length(units[garbled]);
    std::vector<Bytes> expected = units;
    // A header whose count bytes changed announces another frame: its bytes are lost.
    if (byte == 1 || byte >= 4) expected.erase(expected.begin() + garbled);
    for (const ReadSplit& split : kReadSplits) {
      // Short reads only where the header announces the most.
      if ((split.size == 1 || split.size == 64) && byte != 5) continue;
      SCOPED_TRACE(fmt::format("0x32 at header byte {}, {}", byte, split.name));
      log::ScopedCapture capture;
      SensorDataLineReader reader;
      // The most bytes held back at any time.
      std::size_t held = 0;
      std::vector<KyFrame> frames;
      const SensorLabel label = [] { return std::string("KY-WOK-1"); };
      Dice dice(byte);
      for (std::size_t pos = 0; pos < stream.size();) {
        const std::size_t read =
            split.size != 0 ? split.size : 1 + dice.below(dice.chance(3) ? 16 : 4096);
        const auto next = polls.upper_bound(pos);
        const std::size_t end = std::min(
            {pos + read, stream.size(), next == polls.end() ? stream.size() : next->first});
        reader.read_frames(std::span(stream).subspan(pos, end - pos), label, frames);
        held = std::max(held, reader.unread());
        pos = end;
        if (const auto poll = polls.find(pos); poll != polls.end())
          for (std::size_t i = 0; i < poll->second; ++i) reader.note_idle(label, frames);
      }
      reader.note_idle(label, frames);
      const auto got = frame_bytes(frames);
      EXPECT_TRUE(got == expected) << got.size() << " units of " << expected.size();
      EXPECT_LE(held, std::max<std::size_t>(announced, 2 * 239 + 6) + 64 + 2048);
      EXPECT_EQ(reader.unread(), 0u);
    }
  }
}

// Noise in the first bytes after the sampler's start line costs no more than
// itself: the frames behind it are read whole.
TEST(LineReaderTest, NoiseRightAfterTheStartLineCostsOnlyItself) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    std::vector<Bytes> frames_sent;
    for (std::size_t k = 0; k < 200; ++k) frames_sent.push_back(frame_of(0, 600, seed * 1000 + k));
    const Bytes noise = noise_bytes({}, seed, 40);
    const Bytes stream = concat({bytes_of("&tInStart 1\n"), noise, joined(frames_sent)});
    std::map<std::size_t, std::size_t> polls;
    for (std::size_t pos = 2048; pos < stream.size(); pos += 2048) polls.emplace(pos, 1);
    log::ScopedCapture capture;
    SensorDataLineReader reader;
    const auto got = read_split(reader, stream, 2048, polls);
    std::size_t taken = 0;
    for (const Bytes& frame : frames_sent) taken += std::ranges::find(got, frame) != got.end();
    EXPECT_GE(taken, frames_sent.size() - 1) << "seed " << seed;
    EXPECT_LE(reader.take_lost_sync(), 1u);
  }
}

// Sample values of a signal: constant, alternating (one bit of noise on a
// resting signal, or two levels) or drifting, over the whole 16-bit range,
// with values whose bytes read as lines and headers often among them.
std::vector<std::uint16_t> signal_values(Dice& dice, std::size_t count) {
  static constexpr std::uint16_t kLookAlike[] = {
      2602,   2620,   2621,   2624,   2654,   10762,  15370,  15626,  16394,  24074,
      382,    32257,  0x0A0A, 0x7E7E, 0x0A2B, 0x0A3D, 0x0A3C, 0x0A26, 0x0A23, 0x017E,
      0x0A53, 0x537E, 0x0A5E, 0x0A2A, 0x0A40, 0x3C0A, 0x0000, 0xFFFF, 0x8000, 0x7FFF};
  const auto any = [&] {
    return dice.chance(2) ? kLookAlike[dice.below(std::size(kLookAlike))]
                          : static_cast<std::uint16_t>(dice.next());
  };
  std::vector<std::uint16_t> out(count);
  switch (dice.below(4)) {
    case 0:
      std::ranges::fill(out, any());
      break;
    case 1: {
      const std::uint16_t a = any();
      const std::uint16_t b =
          dice.chance(2) ? static_cast<std::uint16_t>(a ^ (1u << dice.below(16))) : any();
      for (std::size_t i = 0; i < count; ++i) out[i] = i % 2 == 0 ? a : b;
      break;
    }
    case 2: {
      std::uint16_t v = any();
      const std::size_t reach = dice.chance(2) ? 3 : 300;
      for (auto& x : out) {
        x = v;
        v = static_cast<std::uint16_t>(v + dice.below(2 * reach + 1) - reach);
      }
      break;
    }
    default:
      for (auto& x : out) x = static_cast<std::uint16_t>(dice.next());
      break;
  }
  return out;
}

// Streams per legal-stream property test: 8, or TAVO_KY_LEGAL_STREAMS.
int legal_stream_count() {
  const char* text = std::getenv("TAVO_KY_LEGAL_STREAMS");
  return text != nullptr && *text != 0 ? std::atoi(text) : 8;
}

// A sensor's legal stream while it samples: 1 or several channels, frames of
// up to 16,381 samples (the most the ring holds) whose sample count changes
// now and then, samples of any signal, every known line before and after
// frames, stalls anywhere inside frames and between units, and reads cut at
// 2048, 64 or 1 bytes or at random: every unit is read whole, in order, and no
// boundary is lost.
TEST(LineReaderTest, EveryLegalSamplingStreamIsReadWhole) {
  constexpr std::uint64_t kSeed = 20261218;
  std::cout << "legal sampling streams from seed " << kSeed << '\n';
  for (int s = 0; s < legal_stream_count(); ++s) {
    Dice dice(kSeed + static_cast<std::uint64_t>(s));
    const ReadSplit& split = kReadSplits[static_cast<std::size_t>(s) % std::size(kReadSplits)];
    std::vector<Bytes> units;
    Bytes stream;
    std::map<std::size_t, std::size_t> polls;
    const auto send = [&](Bytes unit) {
      stream.insert(stream.end(), unit.begin(), unit.end());
      units.push_back(std::move(unit));
    };
    const auto a_line = [&] { return known_lines()[dice.below(known_lines().size())]; };
    if (dice.chance(2)) send(a_line());
    send(bytes_of(fmt::format("&tInStart {}\n", dice.below(1u << 30))));
    const std::size_t channels = dice.chance(2) ? 1 : 2 + dice.below(7);
    const auto a_count = [&]() -> std::size_t {
      if (dice.chance(12)) return 16381 - dice.below(4) * dice.below(3000);
      return dice.chance(6) ? 0 : dice.below(dice.chance(3) ? 1500 : 300);
    };
    std::size_t samples = a_count();
    const std::size_t blocks = 4 + dice.below(12);
    for (std::size_t block = 0; block < blocks; ++block) {
      if (dice.chance(5)) samples = a_count();
      for (std::size_t c = 0; c < channels; ++c) {
        const std::size_t at = stream.size();
        send(frame_of_values(static_cast<std::uint8_t>(c), signal_values(dice, samples)));
        if (dice.chance(3))  // a stall anywhere inside the frame
          polls[at + 1 + dice.below(units.back().size() - 1)] = 1 + dice.below(8);
        if (dice.chance(4)) polls[stream.size()] = 1 + dice.below(8);
        if (dice.chance(5)) {
          Bytes line = a_line();
          const bool stop = line[0] == '#';
          send(std::move(line));
          if (stop) send(bytes_of("&tInStart 7\n"));
        }
      }
    }
    if (dice.chance(2)) send(a_line());
    log::ScopedCapture capture;
    SensorDataLineReader reader;
    const auto got = read_split(reader, stream, split.size, polls, dice.next());
    std::size_t same = 0;
    while (same < std::min(got.size(), units.size()) && got[same] == units[same]) ++same;
    EXPECT_TRUE(got == units) << "stream " << s << " of seed " << kSeed << " (" << split.name
                              << "): " << got.size() << " of " << units.size()
                              << " units, the first difference at unit " << same;
    EXPECT_EQ(reader.take_lost_sync(), 0u) << "stream " << s;
    EXPECT_EQ(reader.unread(), 0u) << "stream " << s;
  }
}

}  // namespace
}  // namespace tavo::sensors::ky::wire
