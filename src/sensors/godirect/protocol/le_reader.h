// A bounds-checked reader of little-endian fixed-width fields, front to back.
//
// Every read past the end yields zero (or zero bytes) and marks the reader
// failed; `error()` then describes the first such read. The reader views the
// caller's bytes and must not outlive them.
#pragma once

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavo::sensors::godirect::wire {

class LeReader {
 public:
  explicit LeReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(unsigned_le(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(unsigned_le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_le(4)); }
  std::uint64_t u64() { return unsigned_le(8); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  float f32() { return std::bit_cast<float>(u32()); }
  double f64() { return std::bit_cast<double>(u64()); }

  template <std::size_t N>
  std::array<std::uint8_t, N> bytes() {
    std::array<std::uint8_t, N> out{};
    if (take(N))
      for (std::size_t i = 0; i < N; ++i) out[i] = bytes_[offset_ - N + i];
    return out;
  }

  bool ok() const { return !error_; }
  // "unexpected end of input: <field> bytes needed at offset <o>, <n> available".
  const std::optional<std::string>& error() const { return error_; }
  std::size_t offset() const { return offset_; }

 private:
  bool take(std::size_t width) {
    if (error_) return false;
    if (bytes_.size() - offset_ < width) {
      error_ = fmt::format("unexpected end of input: {} bytes needed at offset {}, {} available",
                           width, offset_, bytes_.size() - offset_);
      return false;
    }
    offset_ += width;
    return true;
  }

  std::uint64_t unsigned_le(std::size_t width) {
    if (!take(width)) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value |= std::uint64_t{bytes_[offset_ - width + i]} << (8 * i);
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  std::optional<std::string> error_;
};

}  // namespace tavo::sensors::godirect::wire
