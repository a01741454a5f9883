// Ky frames as bytes, for the Ky simulator and tests: text lines and binary
// sample frames. Pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace sim {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// A binary sample frame (format version 1) of `samples` on `channel`.
inline std::vector<std::uint8_t> bin_frame(std::uint8_t channel,
                                           std::initializer_list<std::int16_t> samples,
                                           std::uint8_t version = 1) {
  std::vector<std::uint8_t> out = {'~',
                                   version,
                                   channel,
                                   0,
                                   static_cast<std::uint8_t>(samples.size() & 0xFF),
                                   static_cast<std::uint8_t>(samples.size() >> 8)};
  for (const std::int16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(s & 0xFF));
    out.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xFF));
  }
  return out;
}

// A binary frame header announcing `count` samples, without the samples.
inline std::vector<std::uint8_t> bin_header(std::uint16_t count, std::uint8_t channel = 0) {
  return {'~',
          1,
          channel,
          0,
          static_cast<std::uint8_t>(count & 0xFF),
          static_cast<std::uint8_t>(count >> 8)};
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace sim
