/*
 * Rebuilds a firmware image from update packets and judges it at the end. on_packet checks form,
 * size and CRC before the address, and changes the upload only once all have passed, so a refused
 * packet leaves the image as it was. on_finish compares the collected bytes with the host's count
 * and CRC and closes the upload; until it succeeds, later packets extend the same one.
 */
#include "sim/ky_boot_loader_sim.h"

#include <algorithm>
#include <charconv>

#include "sensors/ky/protocol/firmware_crc.h"

namespace sim {

namespace {

constexpr std::size_t kPacketSize = 216;
constexpr std::size_t kDataOffset = 12;
constexpr std::size_t kDataCapacity = 200;

std::uint32_t big_endian_u32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::string_view skip_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

}  // namespace

std::string KyBootLoaderFlash::on_packet(std::span<const std::uint8_t> p) {
  if (p.size() != kPacketSize || p[0] != '*' || p[1] != 'u' || p[2] != 0 || p[3] != 0 ||
      p[9] != 0 || p[212] != '\n' || p[213] != 0 || p[214] != 0 || p[215] != 0)
    return "*ERR format\n";
  const std::size_t size = p[8];
  if (size > kDataCapacity) return "*ERR size\n";
  const auto data = p.subspan(kDataOffset, size);
  const std::uint16_t crc = static_cast<std::uint16_t>((p[10] << 8) | p[11]);
  if (tavo::sensors::ky::wire::crc16_ccitt_false(data) != crc) return "*ERR crc\n";

  const std::uint32_t address = big_endian_u32(p.subspan(4, 4));
  std::size_t offset = 0;
  if (!uploading_) {
    uploading_ = true;
    start_ = address;
    contents_.clear();
  } else {
    // An address below the start wraps here and is refused by the next test. With a start of
    // 0x1000 and 200 bytes held, 0x10C8 appends and 0x1000 rewrites the first packet.
    offset = address - *start_;
    if (address < *start_ || (offset != contents_.size() && offset != last_offset_))
      return "*ERR address\n";
  }
  // Cutting back to the offset drops the earlier copy of a repeated packet; for new data it
  // changes nothing.
  contents_.resize(offset);
  contents_.insert(contents_.end(), data.begin(), data.end());
  last_offset_ = offset;
  ++accepted_;
  valid_ = false;
  return "*OK\n";
}

std::string KyBootLoaderFlash::on_finish(std::string_view line) {
  std::string_view rest = line;
  if (!rest.starts_with("*f ")) return "*ERR format\n";
  rest = skip_spaces(rest.substr(3));
  std::uint64_t total = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), total);
  if (ec != std::errc()) return "*ERR format\n";
  rest = skip_spaces(rest.substr(static_cast<std::size_t>(end - rest.data())));
  if (!rest.starts_with("0x")) return "*ERR format\n";
  // from_chars does not accept a 0x prefix in base 16, so it is removed first.
  rest.remove_prefix(2);
  std::uint32_t crc = 0;
  auto [crc_end, crc_ec] = std::from_chars(rest.data(), rest.data() + rest.size(), crc, 16);
  if (crc_ec != std::errc() || std::string_view(crc_end, rest.data() + rest.size()) != "\n")
    return "*ERR format\n";
  if (!uploading_ || total != contents_.size()) return "*ERR length\n";
  if (tavo::sensors::ky::wire::crc32_mpeg2(contents_) != crc) return "*ERR crc\n";
  valid_ = true;
  updated_ = true;
  uploading_ = false;  // the next packet starts a new upload
  return "*OK\n";
}

}  // namespace sim
