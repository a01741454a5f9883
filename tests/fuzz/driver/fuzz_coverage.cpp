/*
 * Counts jumps between basic blocks in a fixed table of byte counters, and keeps per slot the
 * count ranges that earlier inputs reached. reset() belongs before an input and merge_new() after
 * it, because merge_new() folds whatever the table then holds into the lasting record. Two
 * different jumps may share a slot, so edges() counts slots.
 */
#include "fuzz_coverage.h"

#include <cstdint>
#include <cstring>

namespace fuzz::coverage {
namespace {

constexpr std::size_t kMapSize = std::size_t{1} << 16;
alignas(64) std::uint8_t g_counts[kMapSize];
alignas(64) std::uint8_t g_seen[kMapSize];  // bucket bits seen per edge
std::uintptr_t g_previous = 0;
bool g_hit = false;
std::size_t g_edges = 0;

std::uint8_t bucket(std::uint8_t count) {
  if (count <= 3) return static_cast<std::uint8_t>(count == 3 ? 4 : count);
  if (count < 8) return 8;
  if (count < 16) return 16;
  if (count < 32) return 32;
  if (count < 128) return 64;
  return 128;
}

}  // namespace

bool available() { return g_hit; }

void reset() {
  std::memset(g_counts, 0, sizeof g_counts);
  g_previous = 0;
}

__attribute__((no_sanitize("address", "undefined"))) bool merge_new() {
  bool fresh = false;
  const auto* words = reinterpret_cast<const std::uint64_t*>(g_counts);
  for (std::size_t w = 0; w < kMapSize / 8; ++w) {
    if (!words[w]) continue;
    for (std::size_t i = w * 8; i < w * 8 + 8; ++i) {
      if (!g_counts[i]) continue;
      const std::uint8_t b = bucket(g_counts[i]);
      if (g_seen[i] & b) continue;
      if (!g_seen[i]) ++g_edges;
      g_seen[i] |= b;
      fresh = true;
    }
  }
  return fresh;
}

std::size_t edges() { return g_edges; }

}  // namespace fuzz::coverage

// Called by every instrumented basic block.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  using namespace fuzz::coverage;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t here = (pc ^ (pc >> 16)) * 0x9E3779B1u;
  g_counts[(here ^ g_previous) & (kMapSize - 1)]++;
  // The shift tells a jump from A to B apart from one from B to A, and keeps a block that jumps to
  // itself out of slot 0.
  g_previous = here >> 1;
  g_hit = true;
}
