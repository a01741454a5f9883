// The flash of a simulated Ky sensor's boot loader: what it makes of the
// 216-byte update packets and of the end-of-upload line "*f <bytes> <crc>".
//
// Every packet is checked whole: the "*u" head and its zero bytes, a size of
// at most 200, the CRC-16/CCITT-FALSE of its data, the '\n' and zero tail, and
// its load address, which must follow the previous packet's data (the first
// packet sets the start; the previous packet sent again rewrites it). An
// accepted packet is answered "*OK\n", a refused one "*ERR <reason>\n". The
// first accepted packet erases the application; "*f" validates it again when
// the byte count and the CRC-32/MPEG-2 of everything flashed match.
//
// Not thread-safe: the Ky sensor simulator calls it under its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class KyBootLoaderFlash {
 public:
  // The reply line to one packet.
  std::string on_packet(std::span<const std::uint8_t> packet);
  // The reply line to "*f <bytes> <crc>\n" (the whole line).
  std::string on_finish(std::string_view line);

  // False from the first accepted packet until a matching "*f".
  bool application_valid() const { return valid_; }
  // Whether an upload was completed since the flash was made.
  bool updated() const { return updated_; }
  std::uint32_t start_address() const { return start_.value_or(0); }
  const std::vector<std::uint8_t>& contents() const { return contents_; }
  std::size_t accepted_packets() const { return accepted_; }

 private:
  std::optional<std::uint32_t> start_;
  std::vector<std::uint8_t> contents_;
  std::size_t last_offset_ = 0;  // where the previous packet's data began
  std::size_t accepted_ = 0;
  bool uploading_ = false;
  bool valid_ = true;
  bool updated_ = false;
};

}  // namespace sim
