// What line noise costs the Ky line reader: a sensor's stream read as the
// sensor thread reads it (one read per 10 ms sample period, then an empty poll:
// the sensor pauses), with a burst of 30 ms of noise every 10 s. The bursts
// of the `/header` runs begin like a binary frame header of format 1 with a
// random length; those of the `/random` runs are random bytes throughout.
//
// Counters, per burst: lost_units (units sent outside the noise and never
// taken), fake_units (units taken that the sensor never sent), held_bytes (the
// most bytes held back at once), held_ms (the longest a unit waited from its
// arrival until it was taken, mean and max over bursts). The time is that of
// reading the whole stream (200 bursts, 2,000 s of samples).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "sensors/ky/protocol/line_reader.h"

namespace {

using tavo::sensors::ky::wire::KyFrame;
using tavo::sensors::ky::wire::SensorDataLineReader;
using tavo::sensors::ky::wire::SensorLabel;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBursts = 200;
constexpr std::size_t kReadsBetween = 1000;  // 10 s
constexpr std::size_t kNoiseReads = 3;       // 30 ms
constexpr double kReadMs = 10;

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

enum class Shape { BinarySmall, BinaryLarge, Text };

// The units the sensor sends in the sample period `k`.
std::vector<Bytes> period(Shape shape, std::size_t k) {
  std::vector<Bytes> out;
  const auto frame = [](std::uint8_t channel, std::size_t samples, std::size_t k) {
    Bytes f = {'~',
               1,
               channel,
               0,
               static_cast<std::uint8_t>(samples & 0xFF),
               static_cast<std::uint8_t>(samples >> 8)};
    for (std::size_t i = 0; i < samples; ++i) {
      const auto v = static_cast<std::uint16_t>(samples * k + i + channel);
      f.push_back(static_cast<std::uint8_t>(v & 0xFF));
      f.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return f;
  };
  switch (shape) {
    case Shape::BinarySmall:
      out.push_back(frame(0, 8, k));
      out.push_back(frame(1, 8, k));
      break;
    case Shape::BinaryLarge:
      out.push_back(frame(0, 200, k));
      break;
    case Shape::Text: {
      for (const std::string line :
           {"+0," + std::to_string(k % 100000) + "\n", "+1," + std::to_string(2 * k) + "\n"})
        out.emplace_back(line.begin(), line.end());
      break;
    }
  }
  return out;
}

struct Cost {
  double lost = 0, fake = 0, held_bytes_mean = 0, held_bytes_max = 0, held_ms_mean = 0,
         held_ms_max = 0;
};

Cost run_once(Shape shape, bool header) {
  std::uint64_t seed = 82;
  SensorDataLineReader reader;
  std::vector<KyFrame> frames;
  const SensorLabel label = [] { return std::string("KY-WOK-00001"); };
  // A sampler that has started: among binary frames and text lines alike.
  {
    const std::string start = "&tInStart 1000\n";
    reader.read_frames(Bytes(start.begin(), start.end()), label, frames);
    frames.clear();
  }
  // Every unit sent outside the noise: the read it arrived in, and its burst.
  std::map<Bytes, std::pair<std::size_t, std::size_t>> sent;
  std::vector<double> lost(kBursts), held_bytes(kBursts), held_ms(kBursts);
  double fake = 0;
  const std::size_t reads = kBursts * kReadsBetween;
  for (std::size_t r = 0; r < reads; ++r) {
    const std::size_t burst = r / kReadsBetween;
    const std::size_t phase = r % kReadsBetween;
    Bytes read;
    if (phase >= 100 && phase < 100 + kNoiseReads) {
      std::size_t length = 0;
      for (const auto& u : period(shape, r)) length += u.size();
      if (phase == 100 && header) {
        const std::uint64_t z = splitmix(seed);
        read = {'~',
                1,
                static_cast<std::uint8_t>(z % 4),
                0,
                static_cast<std::uint8_t>(z >> 8),
                static_cast<std::uint8_t>(z >> 16)};
      }
      while (read.size() < length) read.push_back(static_cast<std::uint8_t>(splitmix(seed)));
    } else {
      for (auto& u : period(shape, r)) {
        read.insert(read.end(), u.begin(), u.end());
        sent.emplace(std::move(u), std::pair{r, burst});
      }
    }
    reader.read_frames(read, label, frames);
    held_bytes[burst] = std::max(held_bytes[burst], static_cast<double>(reader.unread()));
    reader.note_idle(label, frames);
    for (const auto& frame : frames) {
      const Bytes& bytes = std::visit([](const auto& l) -> const Bytes& { return l.bytes; }, frame);
      const auto at = sent.find(bytes);
      if (at == sent.end()) {
        ++fake;
        continue;
      }
      const auto [arrived, from] = at->second;
      held_ms[from] = std::max(held_ms[from], static_cast<double>(r - arrived) * kReadMs);
      sent.erase(at);
    }
    frames.clear();
    // Units sent more than one ring's worth of reads ago and never taken are lost.
    if (phase == kReadsBetween - 1) {
      for (auto it = sent.begin(); it != sent.end();) {
        if (it->second.first + 900 < r) {
          ++lost[it->second.second];
          it = sent.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (const auto& [bytes, where] : sent) ++lost[where.second];
  Cost cost;
  for (std::size_t b = 0; b < kBursts; ++b) {
    cost.lost += lost[b];
    cost.held_bytes_mean += held_bytes[b];
    cost.held_bytes_max = std::max(cost.held_bytes_max, held_bytes[b]);
    cost.held_ms_mean += held_ms[b];
    cost.held_ms_max = std::max(cost.held_ms_max, held_ms[b]);
  }
  cost.lost /= kBursts;
  cost.fake = fake / kBursts;
  cost.held_bytes_mean /= kBursts;
  cost.held_ms_mean /= kBursts;
  return cost;
}

void run(benchmark::State& state, Shape shape) {
  Cost cost;
  for (auto _ : state) cost = run_once(shape, state.range(0) != 0);
  state.counters["lost_units"] = cost.lost;
  state.counters["fake_units"] = cost.fake;
  state.counters["held_bytes"] = cost.held_bytes_mean;
  state.counters["held_bytes_max"] = cost.held_bytes_max;
  state.counters["held_ms"] = cost.held_ms_mean;
  state.counters["held_ms_max"] = cost.held_ms_max;
}

void BM_NoiseInBinaryFramesOf8(benchmark::State& state) { run(state, Shape::BinarySmall); }
void BM_NoiseInBinaryFramesOf200(benchmark::State& state) { run(state, Shape::BinaryLarge); }
void BM_NoiseInTextSampleLines(benchmark::State& state) { run(state, Shape::Text); }

}  // namespace

// Argument 0: random bursts; 1: bursts that begin like a header.
BENCHMARK(BM_NoiseInBinaryFramesOf8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NoiseInBinaryFramesOf200)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_NoiseInTextSampleLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
