// Throughput of the Ky line reader: a recorded-like stream of text sample
// lines and binary sample frames, fed in reads of 2048 bytes (the Dravon
// transport's read size) as the sensor thread feeds it. Every frame is cut,
// classed and copied out, then dropped as the consumer would. The ring-sized
// runs feed frames of 16,381 samples (32,768 bytes, the whole ring) one byte a
// read, with the same sample count each time or a new one each time (then
// each frame waits for what follows it), to show that a read costs the same
// however much of a frame is held.
//
// Counters: bytes_per_second (input) and frames_per_second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sensors/ky/protocol/line_reader.h"

namespace {

using tavo::sensors::ky::wire::KyFrame;
using tavo::sensors::ky::wire::SensorDataLineReader;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kReadSize = 2048;
constexpr std::size_t kStreamSize = 4 << 20;

void append_text_line(Bytes& out, std::uint32_t i) {
  // Four channels of signed values, as a sample line carries them.
  const std::string line = "+" + std::to_string(i % 100000) + "," +
                           std::to_string(-(int)(i % 2048)) + "," + std::to_string((i * 7) % 4096) +
                           "," + std::to_string(i % 13) + "\n";
  out.insert(out.end(), line.begin(), line.end());
}

void append_bin_frame(Bytes& out, std::uint32_t i, std::uint16_t samples) {
  out.insert(out.end(),
             {'~', 1, static_cast<std::uint8_t>(i % 4), 0,
              static_cast<std::uint8_t>(samples & 0xFF), static_cast<std::uint8_t>(samples >> 8)});
  for (std::uint16_t s = 0; s < samples; ++s) {
    const auto v = static_cast<std::uint16_t>(i * 31 + s);
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
}

// One text line per `text_every` frames (0: none); the rest are binary frames
// of `samples` samples.
Bytes make_stream(std::uint32_t text_every, std::uint16_t samples) {
  Bytes out;
  out.reserve(kStreamSize + 4096);
  for (std::uint32_t i = 0; out.size() < kStreamSize; ++i) {
    if (text_every != 0 && i % text_every == 0)
      append_text_line(out, i);
    else
      append_bin_frame(out, i, samples);
  }
  return out;
}

void run(benchmark::State& state, const Bytes& stream, std::size_t read_size = kReadSize) {
  SensorDataLineReader reader;
  std::vector<KyFrame> frames;
  frames.reserve(256);
  const tavo::sensors::ky::wire::SensorLabel label = [] { return std::string("KY-WOK-00001"); };
  std::size_t cut = 0;
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < stream.size(); pos += read_size) {
      const auto read = std::span(stream).subspan(pos, std::min(read_size, stream.size() - pos));
      reader.read_frames(read, label, frames);
      cut += frames.size();
      frames.clear();
    }
  }
  benchmark::DoNotOptimize(cut);
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size()) * state.iterations());
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(cut), benchmark::Counter::kIsRate);
}

void BM_TextSampleLines(benchmark::State& state) {
  static const Bytes stream = make_stream(1, 0);
  run(state, stream);
}

void BM_BinarySampleFrames(benchmark::State& state) {
  static const Bytes stream = make_stream(0, 32);
  run(state, stream);
}

void BM_MixedLinesAndFrames(benchmark::State& state) {
  static const Bytes stream = make_stream(2, 32);
  run(state, stream);
}

// Frames as long as the ring, their sample count fixed or changing each time.
Bytes ring_sized_frames(bool changing) {
  Bytes out;
  for (std::uint32_t i = 0; i < 16; ++i)
    append_bin_frame(out, i, static_cast<std::uint16_t>(changing ? 16381 - i % 2 : 16381));
  return out;
}

void BM_RingSizedFramesByteByByte(benchmark::State& state) {
  static const Bytes same = ring_sized_frames(false);
  static const Bytes changing = ring_sized_frames(true);
  run(state, state.range(0) != 0 ? changing : same, 1);
}

}  // namespace

BENCHMARK(BM_RingSizedFramesByteByByte)->Arg(0)->Arg(1);
BENCHMARK(BM_TextSampleLines);
BENCHMARK(BM_BinarySampleFrames);
BENCHMARK(BM_MixedLinesAndFrames);

BENCHMARK_MAIN();
