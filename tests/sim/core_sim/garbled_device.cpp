/*
 * Replaces what a simulated device sends with seeded pseudo-random bytes during set time spans.
 * Both wrappers pass each call to the wrapped model first and garble only the data it returns, so
 * the model's own state and timing advance as usual. The generator's state moves on only when
 * bytes are overwritten, so the garbage depends on the seed and on the sizes and order of the
 * garbled reads.
 */
#include "sim/core_sim/garbled_device.h"

#include <algorithm>

namespace sim::core_sim {
namespace {

// FNV-1a of the seed text.
std::uint64_t seed_of(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Read as unsigned: a negative char would sign-extend and flip the upper bits of `h` as well.
  for (const unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// splitmix64.
std::uint64_t next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

Garbler::Garbler(std::string_view seed, std::vector<GarbageSpan> spans,
                 tavo::util::Clock::TimePoint start)
    : state_(seed_of(seed)), spans_(std::move(spans)), start_(start) {}

// Spans are half-open and relative to `start_`: one from 2 s to 5 s covers 2 s but not 5 s, and
// one without an end never stops.
bool Garbler::active(tavo::util::Clock::TimePoint now) const {
  return std::any_of(spans_.begin(), spans_.end(), [&](const GarbageSpan& span) {
    return now >= start_ + span.from && (!span.to || now < start_ + *span.to);
  });
}

void Garbler::garble(std::span<std::uint8_t> bytes) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each word serves eight bytes, lowest first. A 10-byte call draws two words and drops the
    // last six bytes, as the next call starts with a new word.
    if (i % 8 == 0) word = next(state_);
    bytes[i] = static_cast<std::uint8_t>(word >> (8 * (i % 8)));
  }
}

void GarbledBulkModel::on_bulk_out(std::span<const std::uint8_t> bytes,
                                   tavo::util::Clock::TimePoint now) {
  device_->on_bulk_out(bytes, now);
}

std::vector<std::uint8_t> GarbledBulkModel::read_bulk_in(std::size_t max,
                                                         tavo::util::Clock::TimePoint now) {
  auto bytes = device_->read_bulk_in(max, now);
  if (garbler_.active(now)) garbler_.garble(bytes);
  return bytes;
}

std::optional<tavo::util::Clock::TimePoint> GarbledBulkModel::next_bulk_at(
    tavo::util::Clock::TimePoint now) const {
  return device_->next_bulk_at(now);
}

std::array<std::uint8_t, 18> GarbledBulkModel::device_descriptor() const {
  return device_->device_descriptor();
}

std::optional<std::u16string> GarbledBulkModel::string_descriptor(std::uint8_t index) const {
  return device_->string_descriptor(index);
}

void GarbledHidModel::on_output_report(std::span<const std::uint8_t> report,
                                       tavo::util::Clock::TimePoint now) {
  device_->on_output_report(report, now);
}

std::optional<std::array<std::uint8_t, 64>> GarbledHidModel::next_input_report(
    tavo::util::Clock::TimePoint now) {
  auto report = device_->next_input_report(now);
  // With no report due, nothing is made up and the generator does not advance.
  if (report && garbler_.active(now)) garbler_.garble(*report);
  return report;
}

std::optional<tavo::util::Clock::TimePoint> GarbledHidModel::next_report_at(
    tavo::util::Clock::TimePoint now) const {
  return device_->next_report_at(now);
}

}  // namespace sim::core_sim
