// The seeds a seeded test runs: 1 to `count`, or those the environment variable `name` names as
// "first:count" (or "first" alone for one seed), so that a failing seed can be run again; and the
// sizes (steps, rounds) it takes from the environment.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sheet::data_handler::testing {

inline std::vector<uint32_t> SeedList(const char* name, uint32_t count) {
  uint32_t first = 1;
  if (const char* text = std::getenv(name); text != nullptr && *text != 0) {
    first = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    const char* colon = std::strchr(text, ':');
    count = colon != nullptr ? static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 10)) : 1;
  }
  std::vector<uint32_t> seeds;
  for (uint32_t i = 0; i < count; ++i) seeds.push_back(first + i);
  return seeds;
}

// The number the environment variable `name` holds, `fallback` when it is unset or empty.
inline int32_t EnvCount(const char* name, int32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? std::atoi(text) : fallback;
}

}  // namespace sheet::data_handler::testing
