/*
 * Builds a packet directly in its wire form and reads its fields back out of those same bytes, so
 * no second copy can drift from what is sent. The other constructors delegate to the one that
 * takes a CRC, which is the only place where the layout is written.
 */
#include "sensors/ky/protocol/firmware_update_packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace tavo::sensors::ky::wire {

// Stores CRC 0, whereas the constructor that computes the CRC gives 0xFFFF for empty data, so the
// two empty packets compare unequal.
FirmwareUpdatePacket::FirmwareUpdatePacket() : FirmwareUpdatePacket(0, {}, 0) {}

// The CRC covers only the bytes that will be kept, so it still matches data() when longer input is
// cut off.
FirmwareUpdatePacket::FirmwareUpdatePacket(std::uint32_t load_address,
                                           std::span<const std::uint8_t> data)
    : FirmwareUpdatePacket(load_address, data,
                           crc16_ccitt_false(data.first(std::min(data.size(), kDataCapacity)))) {}

FirmwareUpdatePacket::FirmwareUpdatePacket(std::uint32_t load_address,
                                           std::span<const std::uint8_t> data,
                                           std::uint16_t crc16) {
  // At most 200, so it fits both the data field and the single size byte.
  const std::size_t n = std::min(data.size(), kDataCapacity);
  bytes_[0] = '*';
  bytes_[1] = 'u';
  bytes_[4] = static_cast<std::uint8_t>(load_address >> 24);
  bytes_[5] = static_cast<std::uint8_t>(load_address >> 16);
  bytes_[6] = static_cast<std::uint8_t>(load_address >> 8);
  bytes_[7] = static_cast<std::uint8_t>(load_address);
  bytes_[8] = static_cast<std::uint8_t>(n);
  bytes_[10] = static_cast<std::uint8_t>(crc16 >> 8);
  bytes_[11] = static_cast<std::uint8_t>(crc16);
  // Bytes not written here keep the zeros from the member's initialiser, which supplies the
  // padding and the reserved bytes.
  std::copy_n(data.begin(), n, bytes_.begin() + 12);
  bytes_[212] = '\n';
}

std::uint32_t FirmwareUpdatePacket::load_address() const {
  // Each byte is widened to 32 unsigned bits first, as a top byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  return (std::uint32_t{bytes_[4]} << 24) | (std::uint32_t{bytes_[5]} << 16) |
         (std::uint32_t{bytes_[6]} << 8) | std::uint32_t{bytes_[7]};
}

std::uint16_t FirmwareUpdatePacket::crc16() const {
  return static_cast<std::uint16_t>((bytes_[10] << 8) | bytes_[11]);
}

void FirmwareUpdatePacket::append_to(std::vector<std::uint8_t>& out) const {
  out.insert(out.end(), bytes_.begin(), bytes_.end());
}

void FirmwareUpdatePacket::append_to(std::string& out) const {
  // The explicit length keeps the zero bytes, at which a C string would end.
  out.append(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
}

void FirmwareUpdatePacket::fmt_debug(std::string& out) const {
  out += fmt::format("FirmwareUpdatePacket {{ ADDR = {:08x}, SIZE = {}, CRC16 = 0x{:04X} }}",
                     load_address(), size(), crc16());
}

}  // namespace tavo::sensors::ky::wire
