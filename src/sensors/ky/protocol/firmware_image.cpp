/*
 * Turns the raw bytes of an image file into a FirmwareUpdate, or into an error that says which
 * kind of check failed. The parser decodes the header, tests its form, then its CRC, then the CRC
 * of the body, and cuts the body into packets only after all of these have passed.
 * FirmwareUpdate::make then derives the totals from the finished packets, so they describe what
 * the packets hold, padding included. The header's decoder and its encoder are written field by
 * field and must keep the same layout.
 */
#include "sensors/ky/protocol/firmware_image.h"

#include <algorithm>

#include "sensors/ky/protocol/firmware_crc.h"
#include "util/debug_text.h"
#include "util/log.h"

namespace tavo::sensors::ky::wire {

namespace {

using protocol::BridgeError;
using protocol::FirmwareUpdateError;

// Walks a span with a cursor that each read moves on, so the order of the calls is the file
// layout. It checks no bounds: the caller must supply enough bytes for every read.
class LittleEndianReader {
 public:
  explicit LittleEndianReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <typename T>
  T next() {
    T value = 0;
    // The first byte is the lowest: 00 AD BB DA gives 0xDABBAD00. Each byte is widened to T before
    // the shift, so that a shift by 24 stays within an unsigned 32-bit value.
    for (std::size_t i = 0; i < sizeof(T); ++i)
      value = static_cast<T>(value | (static_cast<T>(bytes_[at_ + i]) << (8 * i)));
    at_ += sizeof(T);
    return value;
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> next_bytes() {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), N, out.begin());
    at_ += N;
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

template <typename T>
void put_le(std::uint8_t* at, T value) {
  // Writes exactly sizeof(T) bytes, so the field's declared type sets its width in the file.
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::unexpected<BridgeError> open_error(FirmwareUpdateError kind) {
  return std::unexpected(BridgeError::SensorOpenError(kind));
}

}  // namespace

std::optional<FirmwareFileHeader> FirmwareFileHeader::read(std::span<const std::uint8_t> bytes) {
  // This is the only length check for the reads below, whose widths add up to exactly 44 bytes.
  if (bytes.size() < kSize) return std::nullopt;
  LittleEndianReader reader(bytes.first(kSize));
  FirmwareFileHeader h;
  // These statements must stay in file order; swapping two of them would shift the fields between
  // them.
  h.header_start = reader.next<std::uint32_t>();
  h.file_format = reader.next<std::uint8_t>();
  h.fw_ver_maj = reader.next<std::uint8_t>();
  h.fw_ver_min = reader.next<std::uint8_t>();
  h.fw_ver_release = reader.next<std::uint16_t>();
  h.fw_pack_time = reader.next_bytes<20>();
  h.variant_ver = reader.next<std::uint8_t>();
  h.fw_crc = reader.next<std::uint32_t>();
  h.fw_start_address = reader.next<std::uint32_t>();
  h.fw_length = reader.next<std::uint32_t>();
  h.header_crc = reader.next<std::uint16_t>();
  return h;
}

std::array<std::uint8_t, FirmwareFileHeader::kSize> FirmwareFileHeader::bytes() const {
  std::array<std::uint8_t, kSize> out{};
  // Explicit offsets, because the packed layout leaves fields such as the u16 at 7 and the u32 at
  // 30 unaligned, unlike the struct in memory.
  put_le(out.data() + 0, header_start);
  out[4] = file_format;
  out[5] = fw_ver_maj;
  out[6] = fw_ver_min;
  put_le(out.data() + 7, fw_ver_release);
  std::copy(fw_pack_time.begin(), fw_pack_time.end(), out.begin() + 9);
  out[29] = variant_ver;
  put_le(out.data() + 30, fw_crc);
  put_le(out.data() + 34, fw_start_address);
  put_le(out.data() + 38, fw_length);
  put_le(out.data() + 42, header_crc);
  return out;
}

void FirmwareFileHeader::fmt_debug(std::string& out) const {
  util::DebugRecord(out, "FirmwareFileHeader")
      .field("header_start", header_start)
      .field("file_format", file_format)
      .field("fw_ver_maj", fw_ver_maj)
      .field("fw_ver_min", fw_ver_min)
      .field("fw_ver_release", fw_ver_release)
      .field("fw_pack_time", fw_pack_time)
      .field("variant_ver", variant_ver)
      .field("fw_crc", fw_crc)
      .field("fw_start_address", fw_start_address)
      .field("fw_length", fw_length)
      .field("header_crc", header_crc);
}

FirmwareUpdate FirmwareUpdate::make(FirmwareFileHeader header,
                                    std::vector<FirmwareUpdatePacket> packets) {
  // The packets are moved in first, so the loop must read update.packets and not the parameter.
  FirmwareUpdate update{.header = header, .packets = std::move(packets)};
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const auto& packet : update.packets) {
    update.total_bytes += packet.size();
    // Padding counts here: a body of 203 bytes yields 206 total bytes, and a CRC taken over those
    // 206 rather than over the body.
    crc = crc32_mpeg2_update(crc, packet.data());
  }
  update.crc32 = crc;
  return update;
}

std::vector<FirmwareUpdatePacket> cut_into_packets(std::uint32_t start_address,
                                                   std::span<const std::uint8_t> body) {
  constexpr std::size_t kChunk = FirmwareUpdatePacket::kDataCapacity;
  std::vector<FirmwareUpdatePacket> packets;
  // This is the exact packet count, as the final packet is made even when nothing remains.
  packets.reserve(body.size() / kChunk + 1);
  std::size_t offset = 0;
  // The subtraction cannot wrap, since offset advances only while a full chunk remains.
  for (; body.size() - offset >= kChunk; offset += kChunk)
    packets.emplace_back(start_address + static_cast<std::uint32_t>(offset),
                         body.subspan(offset, kChunk));
  // The final chunk grows by (r mod 8) zero bytes; for r of 197 to 199 that
  // would overrun the data field, so the growth stops at its end.
  const std::size_t rest = body.size() - offset;
  // For example, 3 remaining bytes give a chunk of 6, and 197 give 200 instead of 202. The vector
  // starts zeroed, so whatever the copy leaves untouched is the padding.
  std::vector<std::uint8_t> last(std::min(rest + rest % 8, kChunk), 0);
  std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(offset), rest, last.begin());
  packets.emplace_back(start_address + static_cast<std::uint32_t>(offset), last);
  return packets;
}

std::expected<FirmwareUpdate, BridgeError> parse_firmware_file(std::span<const std::uint8_t> file) {
  const auto header = FirmwareFileHeader::read(file);
  if (!header) {
    TAVO_ERROR("Unable to parse Ky firmware header");
    return open_error(FirmwareUpdateError::InvalidHeader);
  }
  // Tested before the CRC, so a file of another kind is reported as InvalidHeader rather than Crc.
  // The length bound itself is allowed.
  if (header->header_start != FirmwareFileHeader::kMagic ||
      header->file_format != FirmwareFileHeader::kFormat ||
      header->fw_length > FirmwareFileHeader::kMaxLength) {
    TAVO_ERROR("Firmware header format error {}", util::debug_text(*header));
    return open_error(FirmwareUpdateError::InvalidHeader);
  }
  // Leaves out the last two header bytes, which hold this CRC. The successful read guarantees that
  // they exist.
  const std::uint16_t header_crc = crc16_ccitt_false(file.first(FirmwareFileHeader::kSize - 2));
  if (header_crc != header->header_crc) {
    TAVO_ERROR("Firmware crc failed. Actual {}. Expected {}.", header_crc, header->header_crc);
    return open_error(FirmwareUpdateError::Crc);
  }
  const auto body = file.subspan(FirmwareFileHeader::kSize);
  // An empty body is accepted when fw_crc is 0xFFFFFFFF, the start value that no byte has changed.
  const std::uint32_t body_crc = crc32_mpeg2(body);
  if (body_crc != header->fw_crc) {
    TAVO_ERROR("Firmware crc failed. Actual {}. Expected {}.", body_crc, header->fw_crc);
    return open_error(FirmwareUpdateError::Crc);
  }
  return FirmwareUpdate::make(*header, cut_into_packets(header->fw_start_address, body));
}

}  // namespace tavo::sensors::ky::wire
