// Throughput of the event writer and the command reader.
//
// Counters: bytes_per_second (output for the writer, input for the reader) and
// allocs_per_iter, counted by the global operator new of this program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "protocol/client_event.h"
#include "protocol/command.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tavo::protocol::ClientEvent;
using tavo::protocol::Command;
using tavo::protocol::I16Samples;
using tavo::protocol::OkEvent;
using tavo::protocol::Samples;

void report(benchmark::State& state, std::size_t bytes, std::uint64_t allocations) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["allocs_per_iter"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// A TimeSeriesData event of 1,000 values: one channel of 1,000 sample bytes.
void BM_WriteTimeSeriesData(benchmark::State& state) {
  OkEvent::TimeSeriesData data{"KY123456", "Ky Sensor", {}};
  Samples channel{0, {}};
  for (int i = 0; i < 1000; ++i) channel.values.push_back(static_cast<std::uint8_t>(i * 37));
  data.samples.push_back(channel);
  const ClientEvent event = ClientEvent::ok(std::move(data));
  std::size_t bytes = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    std::string out;  // a fresh buffer per event, as the event pump writes them
    event.serialize(out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, bytes, g_allocations.load() - before);
}
BENCHMARK(BM_WriteTimeSeriesData);

// A BinTimeSeriesData event of 64 KiB.
void BM_WriteBinTimeSeriesData(benchmark::State& state) {
  OkEvent::BinTimeSeriesData data{"KY123456", "Ky Sensor", {}};
  I16Samples channel{1, {}};
  for (int i = 0; i < 65536; ++i) channel.bytes.push_back(static_cast<std::uint8_t>(i * 131));
  data.samples.push_back(channel);
  const ClientEvent event = ClientEvent::ok(std::move(data));
  std::size_t bytes = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    std::string out;  // a fresh buffer per event, as the event pump writes them
    event.serialize(out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, bytes, g_allocations.load() - before);
}
BENCHMARK(BM_WriteBinTimeSeriesData);

// An AnalogOutSamples command of 1,000,000 samples (about 7 MB of text).
void BM_ReadAnalogOutSamples(benchmark::State& state) {
  std::string text =
      R"({"type":"AnalogOutSamples","serial_number":"KY123456","channel":1,"samples":[)";
  for (int i = 0; i < 1'000'000; ++i) {
    if (i) text.push_back(',');
    text += std::to_string(static_cast<int>((std::int64_t{i} * 7919) % 65536) - 32768);
  }
  text += R"(],"samples_generation":3})";
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto command = Command::deserialize(text);
    if (!command) state.SkipWithError(command.error().message.c_str());
    benchmark::DoNotOptimize(command);
  }
  report(state, text.size(), g_allocations.load() - before);
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadAnalogOutSamples)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
